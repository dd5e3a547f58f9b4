#!/usr/bin/env bash
# The Windows installer under Wine, in a fresh prefix of its own, step by step:
#   1. a silent install into OBS's plug-in folder for all users;
#   2. the installed DLL loaded by the test host (fake obs.dll), its frames read by the host and by
#      a second process through the installed qrm-reader.dll, and the installed qrm-peek.exe run;
#   3. the uninstall key's values;
#   4. refusal while a process named obs64.exe runs, by the installer and by the uninstaller, with
#      every file left as it was; then, OBS closed, the same installer goes through;
#   5. an OBS started while the installer writes its new files (the pausing installer, which waits
#      there for the test): refused before any file is replaced, the new ones discarded;
#   6. an install over an earlier one whose files differ, beside files of the user's: ours are
#      replaced, the user's kept;
#   7. the silent uninstall the key names: none of our files or keys left, the user's files and
#      the folders that hold them kept;
#   8. a portable OBS: refused for a folder without bin\64bit\obs64.exe, then installed into the
#      OBS folder's layout and uninstalled, OBS's own files kept;
#   9. one install at a time, with OBS installed in C:\Program Files\obs-studio: an install there
#      refused while one for all users is registered, and the reverse, each uninstalled by the
#      command the key names with nothing of ours left; an unregistered copy for all users (the
#      zip's) refused too;
#   10. an uninstall whose key a later install elsewhere took over (as earlier installers let it):
#      our files go, the key stays;
#   11. a /D= however it is written: C:/nope and nope refused with nothing written, C:/OBS (a
#      real OBS folder, with forward slashes) installed there and not for all users;
#   12. a second install into the same OBS folder: an upgrade, not a refusal;
#   13. an install for all users whose folder was deleted by hand, its key left: no refusal of a
#      later install into an OBS folder.
# usage: installer-test.sh INSTALLER REFERENCE HOST_DIR PREFIX VERSION PUBLISHER [PAUSING_INSTALLER]
#   REFERENCE: the files the installer must install, laid out as in the zip (with USER-GUIDE.txt
#   and reader-contract.md); HOST_DIR: fake-host.exe, obs.dll, frame-reader.exe,
#   whole-frame-reader.exe and obs64.exe (running-obs.cpp); PREFIX: made anew, removed at the end;
#   PAUSING_INSTALLER: the same installer built with QRM_TEST_PAUSE, for step 5 (skipped without).
set -euo pipefail

if (($# != 6 && $# != 7)); then
	echo "usage: $0 INSTALLER REFERENCE HOST_DIR PREFIX VERSION PUBLISHER [PAUSING_INSTALLER]" >&2
	exit 2
fi
installer=$(realpath "$1") reference=$(realpath "$2") host_dir=$(realpath "$3")
prefix=$(realpath -m "$4") version=$5 publisher=$6
pausing_installer=
(($# == 7)) && pausing_installer=$(realpath "$7")

# shellcheck source=tests/wine/fresh-prefix.sh
source "$(dirname "$0")/fresh-prefix.sh"
fresh_prefix "${prefix}" "${prefix}.failures"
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
	"USER-GUIDE.txt:USER-GUIDE.txt"
	"reader-contract.md:reader-contract.md"
)

# One line per failure, so that a failure inside $(…), a subshell, is counted too.
failures_log=${prefix}.failures
rm -f "${failures_log}"
fail() {
	echo "FAILED: $*"
	echo "${*//$'\n'/ }" >>"${failures_log}"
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

# Runs a command line as cmd.exe would, for a /D= with a blank in it: NSIS takes the rest of its
# command line after /D= as the folder, and wine would put quotes around an argument with a blank.
# Prints the exit code.
run_line_status() {
	run_status cmd /c "$1"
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


# $1: the path of a file; waits until it is there, or until the process $2 has ended. Only a bound
# against a hang: each caller's verdict follows what it waited for.
wait_for_file() {
	local i
	for ((i = 0; i < 1200; i++)); do
		[[ -e $1 ]] && return 0
		kill -0 "$2" 2>/dev/null || break
		sleep 0.1
	done
	[[ -e $1 ]]
}

# obs64.exe (running-obs.cpp) runs until its stdin, this shell's descriptor 3, is closed; it is
# running once it has made C:\obs-running.
obs_pid=
start_obs() {
	local fifo
	fifo=$(mktemp -u)
	mkfifo "${fifo}"
	cp "${host_dir}/obs64.exe" "${drive_c}/obs64.exe"
	rm -f "${drive_c}/obs-running"
	wine 'C:\obs64.exe' 'C:\obs-running' <"${fifo}" >/dev/null 2>&1 &
	obs_pid=$!
	exec 3>"${fifo}"
	rm -f "${fifo}"
	wait_for_file "${drive_c}/obs-running" "${obs_pid}" && return 0
	fail "obs64.exe did not start"
	return 1
}
stop_obs() {
	exec 3>&-
	wait "${obs_pid}" || fail "obs64.exe ended with $?"
}

# Our files below the plug-in folder replaced by ones that differ from the installer's, as an
# earlier version's would.
make_earlier_files() {
	local entry path
	for entry in "${ours[@]}"; do
		path=${plugin}/${entry%%:*}
		echo "an earlier ${entry%%:*}" >"${path}"
		touch -d '2024-01-01 00:00' "${path}"
	done
}

# Every file below $1 with its SHA-256, sorted.
hashes_of() {
	(cd "$1" && find . -type f -exec sha256sum {} + | LC_ALL=C sort -k2)
}

# An OBS Studio folder at $1, with files of OBS's own that must stay as they are.
make_obs_folder() {
	mkdir -p "$1/bin/64bit" "$1/obs-plugins/64bit" "$1/data/obs-plugins/obs-filters"
	echo "OBS" >"$1/bin/64bit/obs64.exe"
	echo "an OBS plug-in" >"$1/obs-plugins/64bit/obs-filters.dll"
	echo "its data" >"$1/data/obs-plugins/obs-filters/locale.ini"
}

# Runs the QuietUninstallString of the key, as Apps would, and waits for the copy it hands over to;
# prints the exit code.
quiet_uninstall() {
	local quiet uninstaller
	quiet=$(reg_value QuietUninstallString)
	quiet=${quiet#REG_SZ }
	uninstaller=${quiet% /S}
	uninstaller=${uninstaller//\"/}
	run_status "${uninstaller}" /S
	wait_for_prefix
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
# Where the user's guide sends a user for the version.
peek=$(wine "${plugin_win}\\tools\\qrm-peek.exe" --version 2>&1 </dev/null | tr -d '\r') || true
[[ ${peek} == "qrm-peek ${version}" ]] || fail "the installed qrm-peek.exe --version says '${peek}', not 'qrm-peek ${version}'"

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
if start_obs; then
	before=$(hashes_of "${plugin}")
	status=$(run_status 'C:\setup.exe' /S)
	[[ ${status} == 2 ]] || fail "the installer exited with ${status} while obs64.exe ran, not 2"
	# In place (_?=), so that its exit code is the uninstaller's.
	status=$(run_status "${plugin_win}\\uninstall.exe" /S "_?=${plugin_win}")
	[[ ${status} == 2 ]] || fail "the uninstaller exited with ${status} while obs64.exe ran, not 2"
	after=$(hashes_of "${plugin}")
	[[ ${before} == "${after}" ]] || fail "files changed while obs64.exe ran: $(diff <(echo "${before}") <(echo "${after}"))"
	key_exists || fail "the uninstall key went while obs64.exe ran"
fi
stop_obs
status=$(run_status 'C:\setup.exe' /S)
[[ ${status} == 0 ]] || fail "the installer exited with ${status} once obs64.exe had ended"

# ---- 5
step "5 obs64.exe started while the installer writes its new files"
if [[ -z ${pausing_installer} ]]; then
	echo "(no pausing installer given: skipped)"
else
	make_earlier_files
	before=$(hashes_of "${plugin}")
	cp "${pausing_installer}" "${drive_c}/pausing-setup.exe"
	rm -f "${drive_c}/qrm-test-written" "${drive_c}/qrm-test-go-on"
	wine 'C:\pausing-setup.exe' /S >/dev/null 2>&1 </dev/null &
	setup_pid=$!
	wait_for_file "${drive_c}/qrm-test-written" "${setup_pid}" || fail "the pausing installer did not write its new files"
	if start_obs; then
		touch "${drive_c}/qrm-test-go-on"
		status=0
		wait "${setup_pid}" || status=$?
		[[ ${status} == 2 ]] || fail "the installer exited with ${status} when obs64.exe started during its writing, not 2"
		after=$(hashes_of "${plugin}")
		[[ ${before} == "${after}" ]] ||
			fail "files changed when obs64.exe started during the writing: $(diff <(echo "${before}") <(echo "${after}"))"
	else
		touch "${drive_c}/qrm-test-go-on"
		wait "${setup_pid}" || true
	fi
	stop_obs
fi

# ---- 6
step "6 install over an earlier install, beside the user's files"
make_earlier_files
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

# ---- 7
step "7 silent uninstall"
status=$(quiet_uninstall)
[[ ${status} == 0 ]] || fail "the uninstaller exited with ${status}"
users_tree=$(printf '%s\n' bin bin/64bit bin/64bit/readme-first.txt my-scripts my-scripts/capture.bat \
	notes.txt tools tools/my-reader.py | LC_ALL=C sort)
found_tree=$(tree_of "${plugin}")
[[ ${found_tree} == "${users_tree}" ]] ||
	fail "after the uninstall the plug-in folder holds $(diff <(echo "${users_tree}") <(echo "${found_tree}"))"
for file in "${user_files[@]}"; do
	[[ $(cat "${plugin}/${file}" 2>/dev/null) == "the user's ${file}" ]] || fail "the uninstall did not keep the user's ${file}"
done
! key_exists || fail "the uninstall key is still there"

# ---- 8
step "8 a portable OBS"
obs=${drive_c}/OBS
obs_win='C:\OBS'
mkdir -p "${drive_c}/not-obs"
status=$(run_status 'C:\setup.exe' /S '/D=C:\not-obs')
[[ ${status} == 2 ]] || fail "the install into a folder without bin\\64bit\\obs64.exe exited with ${status}, not 2"
[[ -z $(tree_of "${drive_c}/not-obs") ]] || fail "the refused install wrote into C:\\not-obs: $(tree_of "${drive_c}/not-obs")"
! key_exists || fail "the refused install registered an uninstaller"

make_obs_folder "${obs}"
obs_tree=$(tree_of "${obs}")
status=$(run_status 'C:\setup.exe' /S "/D=${obs_win}")
[[ ${status} == 0 ]] || fail "the install into the portable OBS exited with ${status}"
check_installed "${obs}/data/obs-plugins/quorrimplus-framegrabber" "${obs}/obs-plugins/64bit" "portable install"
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

# ---- 9
step "9 one install at a time, with OBS installed in C:\\Program Files\\obs-studio"
# What the issue that asked for this did: an install for all users, then one into OBS's folder,
# which took the key over and left the first where nothing would remove it.
pf=${drive_c}/Program\ Files/obs-studio
pf_win='C:\Program Files\obs-studio'
pf_data_win="${pf_win}\\data\\obs-plugins\\quorrimplus-framegrabber"
make_obs_folder "${pf}"
pf_tree=$(tree_of "${pf}")

status=$(run_status 'C:\setup.exe' /S)
[[ ${status} == 0 ]] || fail "the install for all users exited with ${status}"
status=$(run_line_status "C:\\setup.exe /S /D=${pf_win}")
[[ ${status} == 2 ]] || fail "the install into ${pf_win} beside the one for all users exited with ${status}, not 2"
[[ $(tree_of "${pf}") == "${pf_tree}" ]] || fail "the refused install wrote into ${pf_win}"
found=$(reg_value InstallLocation)
[[ ${found} == "REG_SZ ${plugin_win}" ]] || fail "after the refused install InstallLocation is '${found}'"
status=$(quiet_uninstall)
[[ ${status} == 0 ]] || fail "the uninstall for all users exited with ${status}"
[[ $(tree_of "${plugin}") == "${users_tree}" ]] || fail "the uninstall for all users left $(tree_of "${plugin}")"
! key_exists || fail "the uninstall for all users left the key"

status=$(run_line_status "C:\\setup.exe /S /D=${pf_win}")
[[ ${status} == 0 ]] || fail "the install into ${pf_win} exited with ${status}"
check_installed "${pf}/data/obs-plugins/quorrimplus-framegrabber" "${pf}/obs-plugins/64bit" "install into ${pf_win}"
found=$(reg_value InstallLocation)
[[ ${found} == "REG_SZ ${pf_data_win}" ]] || fail "the install into ${pf_win} has InstallLocation '${found}'"
status=$(run_status 'C:\setup.exe' /S)
[[ ${status} == 2 ]] || fail "the install for all users beside the one in ${pf_win} exited with ${status}, not 2"
[[ $(tree_of "${plugin}") == "${users_tree}" ]] || fail "the refused install for all users wrote $(tree_of "${plugin}")"
# The zip unpacked for all users registers nothing; OBS would load it beside the one in its folder.
cp "${reference}/bin/64bit/quorrimplus-framegrabber.dll" "${plugin}/bin/64bit/"
status=$(run_line_status "C:\\setup.exe /S /D=${pf_win}")
[[ ${status} == 2 ]] || fail "the install into ${pf_win} beside the zip's DLL for all users exited with ${status}, not 2"
rm "${plugin}/bin/64bit/quorrimplus-framegrabber.dll"
found=$(reg_value InstallLocation)
[[ ${found} == "REG_SZ ${pf_data_win}" ]] || fail "after the refused installs InstallLocation is '${found}'"
status=$(quiet_uninstall)
[[ ${status} == 0 ]] || fail "the uninstall from ${pf_win} exited with ${status}"
[[ $(tree_of "${pf}") == "${pf_tree}" ]] ||
	fail "after the uninstall ${pf_win} holds $(diff <(echo "${pf_tree}") <(tree_of "${pf}"))"
! key_exists || fail "the uninstall from ${pf_win} left the key"

# ---- 10
step "10 an uninstall whose key names another install"
status=$(run_status 'C:\setup.exe' /S)
[[ ${status} == 0 ]] || fail "the install for all users exited with ${status}"
elsewhere='C:\elsewhere\data\obs-plugins\quorrimplus-framegrabber'
wine reg add "${key}" /v InstallLocation /t REG_SZ /d "${elsewhere}" /f >/dev/null 2>&1 </dev/null ||
	fail "could not point the key elsewhere"
status=$(run_status "${plugin_win}\\uninstall.exe" /S)
wait_for_prefix
[[ ${status} == 0 ]] || fail "the uninstall for all users exited with ${status}"
[[ $(tree_of "${plugin}") == "${users_tree}" ]] || fail "the uninstall for all users left $(tree_of "${plugin}")"
found=$(reg_value InstallLocation)
[[ ${found} == "REG_SZ ${elsewhere}" ]] || fail "the key of the install elsewhere went with ours: InstallLocation '${found}'"

# ---- 11
step "11 a /D= however it is written"
# Cleared of the steps before: neither the key of 10 nor the user's files for all users.
wine reg delete "${key}" /f >/dev/null 2>&1 </dev/null || true
rm -rf "${drive_c}/nope" "${drive_c}/ProgramData/obs-studio" "${drive_c}/not-obs"
mkdir -p "${drive_c}/not-obs"
make_obs_folder "${obs}"
obs_tree=$(tree_of "${obs}")
# NSIS itself takes only an absolute path with backslashes and drops any other. A relative one is
# refused even where it would name an OBS folder: an installer run as administrator starts in
# C:\Windows\system32, not where the user typed the command.
for refused in 'C:/nope' 'nope' 'C:/not-obs' 'C:/not-obs/' 'not-obs' 'OBS' ''; do
	status=$(run_status 'C:\setup.exe' /S "/D=${refused}")
	[[ ${status} == 2 ]] || fail "the install with /D=${refused} exited with ${status}, not 2"
	[[ ! -e ${drive_c}/ProgramData/obs-studio ]] || fail "the install with /D=${refused} installed for all users"
	[[ ! -e ${drive_c}/nope && -z $(tree_of "${drive_c}/not-obs") ]] ||
		fail "the install with /D=${refused} wrote where it was refused"
	! key_exists || fail "the install with /D=${refused} registered an uninstaller"
done
status=$(run_status 'C:\setup.exe' /S '/D=C:/OBS')
[[ ${status} == 0 ]] || fail "the install with /D=C:/OBS into the OBS folder exited with ${status}"
check_installed "${obs}/data/obs-plugins/quorrimplus-framegrabber" "${obs}/obs-plugins/64bit" "install with /D=C:/OBS"
[[ ! -e ${drive_c}/ProgramData/obs-studio ]] || fail "the install with /D=C:/OBS installed for all users"
found=$(reg_value InstallLocation)
[[ ${found} == "REG_SZ ${obs_win}\\data\\obs-plugins\\quorrimplus-framegrabber" ]] ||
	fail "the install with /D=C:/OBS has InstallLocation '${found}'"

# ---- 12
step "12 a second install into the same OBS folder"
obs_data=${obs}/data/obs-plugins/quorrimplus-framegrabber
echo "an earlier qrm-peek.exe" >"${obs_data}/tools/qrm-peek.exe"
status=$(run_status 'C:\setup.exe' /S "/D=${obs_win}")
[[ ${status} == 0 ]] || fail "the second install into ${obs_win} exited with ${status}, not 0"
check_installed "${obs_data}" "${obs}/obs-plugins/64bit" "second install into ${obs_win}"
status=$(run_status "${obs_win}\\data\\obs-plugins\\quorrimplus-framegrabber\\uninstall.exe" /S)
wait_for_prefix
[[ ${status} == 0 ]] || fail "the uninstall from ${obs_win} exited with ${status}"
[[ $(tree_of "${obs}") == "${obs_tree}" ]] ||
	fail "after the uninstall ${obs_win} holds $(diff <(echo "${obs_tree}") <(tree_of "${obs}"))"

# ---- 13
step "13 an install for all users deleted by hand, its key left"
status=$(run_status 'C:\setup.exe' /S)
[[ ${status} == 0 ]] || fail "the install for all users exited with ${status}"
rm -rf "${plugin}"
status=$(run_status 'C:\setup.exe' /S "/D=${obs_win}")
[[ ${status} == 0 ]] || fail "the install into ${obs_win} after the one for all users was deleted exited with ${status}"
check_installed "${obs_data}" "${obs}/obs-plugins/64bit" "install into ${obs_win} after a deleted one"
found=$(reg_value InstallLocation)
[[ ${found} == "REG_SZ ${obs_win}\\data\\obs-plugins\\quorrimplus-framegrabber" ]] ||
	fail "the install into ${obs_win} after a deleted one has InstallLocation '${found}'"

failures=0
[[ -f ${failures_log} ]] && failures=$(wc -l <"${failures_log}")
if ((failures)); then
	echo "installer: ${failures} check(s) FAILED"
	exit 1
fi
echo "installer: passed"
