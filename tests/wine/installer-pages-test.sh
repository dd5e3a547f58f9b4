#!/usr/bin/env bash
# The Windows installer's pages under Wine, on a virtual X server, gone through as a user would by
# installer-pages.exe, in a fresh prefix of its own; what the pages and message boxes say is
# compared, line by line, with what they must say:
#   1. OBS running is said on the first page; a folder that is no OBS folder is refused on the
#      folder page and leaves the field; the install into an OBS folder ends on a Finish page whose
#      command is in a read-only field, selected;
#   2. a /D= with forward slashes and a trailing one shows in the field as the folder it names; a
#      second install there goes through as an upgrade;
#   3. the refusal beside another install names it and the right way to remove it, for each kind:
#      registered in an OBS folder, registered for all users, a copy for all users it did not make;
#   4. a relative /D= is refused before any page, with exit code 2.
# usage: installer-pages-test.sh INSTALLER HOST_DIR PREFIX
#   HOST_DIR: installer-pages.exe and obs64.exe (running-obs.cpp); PREFIX: made anew, removed at
#   the end. Runs itself under xvfb-run when there is no X server.
set -euo pipefail

if (($# != 3)); then
	echo "usage: $0 INSTALLER HOST_DIR PREFIX" >&2
	exit 2
fi
if [[ -z ${QRM_PAGES_UNDER_XVFB:-} ]]; then
	QRM_PAGES_UNDER_XVFB=1 exec xvfb-run -a -s "-screen 0 1024x768x24" bash "$0" "$@"
fi
installer=$(realpath "$1") host_dir=$(realpath "$2") prefix=$(realpath -m "$3")

# shellcheck source=tests/wine/fresh-prefix.sh
source "$(dirname "$0")/fresh-prefix.sh"
fresh_prefix "${prefix}"
cp "${installer}" "${drive_c}/setup.exe"
cp "${host_dir}/installer-pages.exe" "${host_dir}/obs64.exe" "${drive_c}/"
plugin_win='C:\ProgramData\obs-studio\plugins\quorrimplus-framegrabber'
plugin=${drive_c}/ProgramData/obs-studio/plugins/quorrimplus-framegrabber
obs_data_win='C:\OBS\data\obs-plugins\quorrimplus-framegrabber'
mkdir -p "${drive_c}/OBS/bin/64bit" "${drive_c}/nope-parent"
echo "OBS" >"${drive_c}/OBS/bin/64bit/obs64.exe"

failed=0
# $1: what the run is; $2: the installer's command line; then the steps. The expected transcript
# comes on standard input.
pages() {
	local what=$1 command=$2 expected said
	shift 2
	expected=$(cat)
	said=$(wine 'C:\installer-pages.exe' "${command}" "$@" 2>&1 </dev/null | tr -d '\r') || true
	echo "==== installer pages: ${what} ===="
	if [[ ${said} != "${expected}" ]]; then
		echo "FAILED: ${what}:"
		diff <(echo "${expected}") <(echo "${said}") || true
		failed=$((failed + 1))
	fi
}

silent() {
	local status=0
	wine "$@" >/dev/null 2>&1 </dev/null || status=$?
	wineserver -w
	[[ ${status} == 0 ]] || {
		echo "FAILED: $* exited with ${status}"
		failed=$((failed + 1))
	}
}

welcome='This installs the OBS Studio filter'
folder_page='Plug-in folder, or the folder of an OBS Studio'
finish='QRM+ Frame grabber is installed'
abort_warning='box: Are you sure you want to quit QRM+ Frame grabber for OBS Studio Setup?'

# ---- 1
pages "OBS running, a refused folder, the Finish page" 'C:\setup.exe' \
	obs-start "page:${welcome}" next box obs-stop next "page:${folder_page}" 'folder:C:\nope-parent' next box \
	folder? 'folder:C:\OBS' next "page:${finish}" command? next exit <<EOF
obs-start
page: ${welcome}
next
box: OBS Studio is running (obs64.exe). |  | Close OBS Studio, then choose Next.
obs-stop
next
page: ${folder_page}
folder:C:\\nope-parent
next
box: C:\\nope-parent is not an OBS Studio folder: bin\\64bit\\obs64.exe is not there. |  | Choose the folder of an OBS Studio (C:\\Program Files\\obs-studio, or a portable one), or the plug-in folder that was proposed: | ${plugin_win}
folder: 
folder:C:\\OBS
next
page: ${finish}
command: "${obs_data_win}\\tools\\qrm-peek.exe" --watch (read-only, all selected)
next
exit: 0
EOF

# ---- 2
pages "/D= with forward slashes, the same OBS folder again" 'C:\setup.exe /D=C:/OBS/' \
	"page:${welcome}" next folder? next "page:${finish}" next exit <<EOF
page: ${welcome}
next
folder: C:\\OBS
next
page: ${finish}
next
exit: 0
EOF

# ---- 3
another() {
	pages "beside $1" 'C:\setup.exe' "page:${welcome}" next "page:${folder_page}" "folder:$2" next box folder? \
		cancel box exit <<EOF
page: ${welcome}
next
page: ${folder_page}
folder:$2
next
box: QRM+ Frame grabber is already installed in | $3 |  | OBS Studio would load both copies. $4
folder: 
cancel
${abort_warning}
exit: 1
EOF
}
another "an install in an OBS folder" "${plugin_win}" "${obs_data_win}" \
	"Uninstall it first, in Settings > Apps or with | ${obs_data_win}\\uninstall.exe | then run this installer again. Or install into the same place again."
silent "${obs_data_win}\\uninstall.exe" /S
silent 'C:\setup.exe' /S
another "an install for all users" 'C:\OBS' "${plugin_win}" \
	"Uninstall it first, in Settings > Apps or with | ${plugin_win}\\uninstall.exe | then run this installer again. Or install into the same place again."
silent "${plugin_win}\\uninstall.exe" /S
mkdir -p "${plugin}/bin/64bit"
echo "the zip's DLL" >"${plugin}/bin/64bit/quorrimplus-framegrabber.dll"
another "a copy for all users from the zip" 'C:\OBS' "${plugin_win}" \
	"It was not installed by this installer: close OBS Studio, delete that folder, then run this installer again."

# ---- 4
pages "a relative /D=" 'C:\setup.exe /D=OBS' box exit <<EOF
box: /D=OBS is not a full path: give the folder as C:\\Program Files\\obs-studio (the folder of an OBS Studio) or leave /D= out for the plug-in folder of all users. |  | Nothing was changed.
exit: 2
EOF

if ((failed)); then
	echo "installer pages: ${failed} run(s) FAILED"
	exit 1
fi
echo "installer pages: passed"
