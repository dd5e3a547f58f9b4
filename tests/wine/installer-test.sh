#!/usr/bin/env bash
# The Windows installer under Wine, in a fresh prefix of its own, step by step:
#   1. a silent install into OBS's plug-in folder for all users;
#   2. the installed DLL loaded by the test host (fake obs.dll), its frames read by the host and by
#      a second process through the installed qrm-reader.dll, and the installed qrm-peek.exe run;
#   3. the uninstall key's values;
#   4. refusal while a process named obs64.exe runs, by the installer and by the uninstaller, with
#      every file left as it was; then, OBS closed, the same installer goes through;
#   5. an install over an earlier one whose files differ, beside files of the user's: ours are
#      replaced, the user's kept;
#   6. the silent uninstall the key names: none of our files or keys left, the user's files and
#      the folders that hold them kept;
#   7. a portable OBS: refused for a folder without bin\64bit\obs64.exe, then installed into the
#      portable layout and uninstalled, OBS's own files kept.
# usage: installer-test.sh INSTALLER REFERENCE HOST_DIR PREFIX VERSION PUBLISHER
#   REFERENCE: the files the installer must install, laid out as in the zip (with the README and
#   reader-contract.md); HOST_DIR: fake-host.exe, obs.dll, frame-reader.exe,
#   whole-frame-reader.exe and obs64.exe (running-obs.cpp); PREFIX: made anew, removed at the end.
set -euo pipefail

if (($# != 6)); then
	echo "usage: $0 INSTALLER REFERENCE HOST_DIR PREFIX VERSION PUBLISHER" >&2
	exit 2
fi
installer=$(realpath "$1") reference=$(realpath "$2") host_dir=$(realpath "$3")
prefix=$(realpath -m "$4") version=$5 publisher=$6

export WINEPREFIX=${prefix} WINEDEBUG=-all WINEDLLOVERRIDES=mscoree,mshtml=
# Our prefix's server only: the installer and the uninstaller's copy of itself run there.
wineserver -k >/dev/null 2>&1 || true
rm -rf "${prefix}"
mkdir -p "${prefix}"
trap 'wineserver -k >/dev/null 2>&1 || true; rm -rf "${prefix}"' EXIT
wine wineboot --init >/dev/null 2>&1 </dev/null

drive_c=${prefix}/drive_c
# Windows' loader also looks in the current folder: the build tree's qrm-reader.dll must not be
# found there.
cd "${drive_c}"
key='HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall\quorrimplus-framegrabber'
plugin_win='C:\ProgramData\obs-studio\plugins\quorrimplus-framegrabber'
plugin=${drive_c}/ProgramData/obs-studio/plugins/quorrimplus-framegrabber
cp "${installer}" "${drive_c}/setup.exe"

# Ours: where each file goes, below the plug-in folder (the DLL's folder first), and where it is in
# REFERENCE.
ours=(
	"bin/64bit/quorrimplus-framegrabber.dll:bin/64bit/quorrimplus-framegrabber.dll"
	"tools/qrm-peek.exe:tools/qrm-peek.exe"
	"tools/qrm-reader.dll:tools/qrm-reader.dll"
	"include/qrm_reader.h:include/qrm_reader.h"
	"lib/libqrm-reader.dll.a:lib/libqrm-reader.dll.a"
	"README.md:README.md"
	"reader-contract.md:reader-contract.md"
)

failures=0
fail() {
	echo "FAILED: $*"
	failures=$((failures + 1))
}
step() {
	echo "==== installer: $* ===="
}

# Runs a Windows program of the prefix; prints its exit code.
run_status() {
	local status=0
	wine "$@" >/dev/null 2>&1 </dev/null || status=$?
	echo "${status}"
}

# The uninstaller runs as a copy of itself that outlives the process started: the prefix's server
# ends only once every process of the prefix has.
wait_for_prefix() {
	wineserver -w
}

# Each file of ours in the layout rooted at $1 (the DLL's folder at $2) is REFERENCE's.
check_installed() {
	local root=$1 bin=$2 entry dest ref path
	for entry in "${ours[@]}"; do
		dest=${entry%%:*} ref=${entry#*:}
		path=${root}/${dest}
		[[ ${dest} == bin/64bit/* ]] && path=${bin}/${dest#bin/64bit/}
		cmp -s "${path}" "${reference}/${ref}" || fail "$3: ${path#"${drive_c}"/} is not the installer's ${ref}"
	done
	[[ -f ${root}/uninstall.exe ]] || fail "$3: no uninstall.exe in ${root#"${drive_c}"/}"
	if find "${root}" "${bin}" -name '*.qrm-new' | grep -q .; then
		fail "$3: files being written were left behind: $(find "${root}" "${bin}" -name '*.qrm-new')"
	fi
}

# The files below $1, one relative path a line, sorted.
tree_of() {
	(cd "$1" && find . -mindepth 1 | sed 's|^\./||' | LC_ALL=C sort)
}

# A value of the uninstall key, as reg.exe prints it: "TYPE VALUE". A query that fails is reported
# with what reg.exe said, rather than ending the script unexplained.
reg_value() {
	local output status=0
	output=$(wine reg query "${key}" /v "$1" 2>&1 </dev/null) || status=$?
	if ((status != 0)); then
		fail "reg query ${key} /v $1 exited with ${status}: $(tr -d '\r' <<<"${output}")" >&2
		return 0
	fi
	tr -d '\r' <<<"${output}" | sed -n "s/^ *$1 \+\(REG_[A-Z_]*\) \+\(.*\)$/\1 \2/p"
}

key_exists() {
	wine reg query "${key}" >/dev/null 2>&1 </dev/null
}

# ---- 1
step "1 silent install"
status=$(run_status 'C:\setup.exe' /S)
[[ ${status} == 0 ]] || fail "the silent install exited with ${status}"
check_installed "${plugin}" "${plugin}/bin/64bit" "install"

# ---- 2
step "2 the installed DLL in the test host, read through the installed qrm-reader.dll"
# The host's folder has no qrm-reader.dll: the loader finds the installed one through PATH, for
# the host and for its second process alike.
host=${drive_c}/host
mkdir -p "${host}"
for exe in fake-host.exe obs.dll frame-reader.exe whole-frame-reader.exe; do
	cp "${host_dir}/${exe}" "${host}/"
done
status=0
WINEPATH="${plugin_win}\\tools" wine 'C:\host\fake-host.exe' --gtest_brief=1 \
	'--gtest_filter=loaded_plugin.*:reader_library.*' "${plugin_win}\\bin\\64bit\\quorrimplus-framegrabber.dll" \
	</dev/null || status=$?
[[ ${status} == 0 ]] || fail "the test host with the installed DLL and reader library exited with ${status}"
# No publisher is left: the installed qrm-peek.exe, with the qrm-reader.dll beside it, finds none.
peek=$(wine "${plugin_win}\\tools\\qrm-peek.exe" 2>&1 </dev/null | tr -d '\r') || true
grep -q absent <<<"${peek}" || fail "the installed qrm-peek.exe did not report an absent section: ${peek}"

# ---- 3
step "3 the uninstall key"
size=$(stat -c %s "${plugin}/uninstall.exe")
for entry in "${ours[@]}"; do
	size=$((size + $(stat -c %s "${reference}/${entry#*:}")))
done
expected_values=(
	"DisplayName=REG_SZ QRM+ Frame grabber for OBS Studio"
	"DisplayVersion=REG_SZ ${version}"
	"Publisher=REG_SZ ${publisher}"
	"InstallLocation=REG_SZ ${plugin_win}"
	"UninstallString=REG_SZ \"${plugin_win}\\uninstall.exe\""
	"QuietUninstallString=REG_SZ \"${plugin_win}\\uninstall.exe\" /S"
	"EstimatedSize=REG_DWORD $(printf '0x%x' $(((size + 1023) / 1024)))"
	"NoModify=REG_DWORD 0x1"
	"NoRepair=REG_DWORD 0x1"
)
for expected in "${expected_values[@]}"; do
	found=$(reg_value "${expected%%=*}")
	[[ ${found} == "${expected#*=}" ]] || fail "${expected%%=*} is '${found}', expected '${expected#*=}'"
done

# ---- 4
step "4 refusal while obs64.exe runs"
# obs64.exe runs until its stdin, this shell's descriptor 3, is closed.
fifo=$(mktemp -u)
mkfifo "${fifo}"
cp "${host_dir}/obs64.exe" "${drive_c}/obs64.exe"
wine 'C:\obs64.exe' 'C:\obs-running' <"${fifo}" >/dev/null 2>&1 &
obs_pid=$!
exec 3>"${fifo}"
rm -f "${fifo}"
for ((i = 0; i < 1200; i++)); do
	[[ -e ${drive_c}/obs-running ]] && break
	kill -0 "${obs_pid}" 2>/dev/null || break
	sleep 0.1
done
if [[ ! -e ${drive_c}/obs-running ]]; then
	fail "obs64.exe did not start"
else
	before=$(cd "${plugin}" && find . -type f -exec sha256sum {} + | LC_ALL=C sort -k2)
	status=$(run_status 'C:\setup.exe' /S)
	[[ ${status} == 2 ]] || fail "the installer exited with ${status} while obs64.exe ran, not 2"
	# In place (_?=), so that its exit code is the uninstaller's.
	status=$(run_status "${plugin_win}\\uninstall.exe" /S "_?=${plugin_win}")
	[[ ${status} == 2 ]] || fail "the uninstaller exited with ${status} while obs64.exe ran, not 2"
	after=$(cd "${plugin}" && find . -type f -exec sha256sum {} + | LC_ALL=C sort -k2)
	[[ ${before} == "${after}" ]] || fail "files changed while obs64.exe ran: $(diff <(echo "${before}") <(echo "${after}"))"
	key_exists || fail "the uninstall key went while obs64.exe ran"
fi
exec 3>&-
wait "${obs_pid}" || fail "obs64.exe ended with $?"
status=$(run_status 'C:\setup.exe' /S)
[[ ${status} == 0 ]] || fail "the installer exited with ${status} once obs64.exe had ended"

# ---- 5
step "5 install over an earlier install, beside the user's files"
for entry in "${ours[@]}"; do
	path=${plugin}/${entry%%:*}
	echo "an earlier ${entry%%:*}" >"${path}"
	touch -d '2024-01-01 00:00' "${path}"
done
mkdir -p "${plugin}/my-scripts"
user_files=(notes.txt tools/my-reader.py bin/64bit/readme-first.txt my-scripts/capture.bat)
for file in "${user_files[@]}"; do
	echo "the user's ${file}" >"${plugin}/${file}"
done
status=$(run_status 'C:\setup.exe' /S)
[[ ${status} == 0 ]] || fail "the install over the earlier one exited with ${status}"
check_installed "${plugin}" "${plugin}/bin/64bit" "install over an earlier one"
for file in "${user_files[@]}"; do
	[[ $(cat "${plugin}/${file}" 2>/dev/null) == "the user's ${file}" ]] || fail "the user's ${file} was not kept"
done

# ---- 6
step "6 silent uninstall"
quiet=$(reg_value QuietUninstallString)
quiet=${quiet#REG_SZ }
uninstaller=${quiet% /S}
uninstaller=${uninstaller//\"/}
status=$(run_status "${uninstaller}" /S)
wait_for_prefix
[[ ${status} == 0 ]] || fail "the uninstaller exited with ${status}"
expected_tree=$(printf '%s\n' bin bin/64bit bin/64bit/readme-first.txt my-scripts my-scripts/capture.bat \
	notes.txt tools tools/my-reader.py | LC_ALL=C sort)
found_tree=$(tree_of "${plugin}")
[[ ${found_tree} == "${expected_tree}" ]] ||
	fail "after the uninstall the plug-in folder holds $(diff <(echo "${expected_tree}") <(echo "${found_tree}"))"
for file in "${user_files[@]}"; do
	[[ $(cat "${plugin}/${file}" 2>/dev/null) == "the user's ${file}" ]] || fail "the uninstall did not keep the user's ${file}"
done
! key_exists || fail "the uninstall key is still there"

# ---- 7
step "7 a portable OBS"
obs=${drive_c}/OBS
obs_win='C:\OBS'
mkdir -p "${drive_c}/not-obs" "${obs}/bin/64bit" "${obs}/obs-plugins/64bit" "${obs}/data/obs-plugins/obs-filters"
status=$(run_status 'C:\setup.exe' /S '/D=C:\not-obs')
[[ ${status} == 2 ]] || fail "the install into a folder without bin\\64bit\\obs64.exe exited with ${status}, not 2"
[[ -z $(tree_of "${drive_c}/not-obs") ]] || fail "the refused install wrote into C:\\not-obs: $(tree_of "${drive_c}/not-obs")"
! key_exists || fail "the refused install registered an uninstaller"

# OBS's own files, which must stay as they are.
echo "OBS" >"${obs}/bin/64bit/obs64.exe"
echo "an OBS plug-in" >"${obs}/obs-plugins/64bit/obs-filters.dll"
echo "its data" >"${obs}/data/obs-plugins/obs-filters/locale.ini"
obs_tree=$(tree_of "${obs}")
status=$(run_status 'C:\setup.exe' /S "/D=${obs_win}")
[[ ${status} == 0 ]] || fail "the install into the portable OBS exited with ${status}"
portable_data=${obs}/data/obs-plugins/quorrimplus-framegrabber
check_installed "${portable_data}" "${obs}/obs-plugins/64bit" "portable install"
found=$(reg_value InstallLocation)
[[ ${found} == "REG_SZ ${obs_win}\\data\\obs-plugins\\quorrimplus-framegrabber" ]] ||
	fail "the portable install's InstallLocation is '${found}'"
status=$(run_status "${obs_win}\\data\\obs-plugins\\quorrimplus-framegrabber\\uninstall.exe" /S)
wait_for_prefix
[[ ${status} == 0 ]] || fail "the portable uninstall exited with ${status}"
found_tree=$(tree_of "${obs}")
[[ ${found_tree} == "${obs_tree}" ]] ||
	fail "after the portable uninstall the OBS folder holds $(diff <(echo "${obs_tree}") <(echo "${found_tree}"))"
! key_exists || fail "the portable uninstall left the uninstall key"

if ((failures)); then
	echo "installer: ${failures} check(s) FAILED"
	exit 1
fi
echo "installer: passed"
