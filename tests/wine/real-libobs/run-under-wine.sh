#!/usr/bin/env bash
# Runs a Windows program of the real-libobs tests under Wine on an X server of its own (Xvfb),
# in the tests' own prefix, and returns its exit code once the prefix's wineserver has ended, so
# that nothing of the run outlives its X server.
#   run-under-wine.sh PREFIX --init          make the prefix (a Windows 10 one, as OBS 29 wants)
#   run-under-wine.sh PREFIX --remove        end its wineserver and remove it (about 700 MB)
#   run-under-wine.sh PREFIX PROGRAM ARGS... run PROGRAM from the current folder
set -euo pipefail
prefix=$1
shift
export WINEPREFIX=${prefix} WINEDEBUG=-all
# No Mono or Gecko installer prompts; and the d3dcompiler_47.dll beside libobs-d3d11.dll (on
# vkd3d-shader), not Wine's own, which compiles none of libobs's effects.
export WINEDLLOVERRIDES="mscoree,mshtml=;d3dcompiler_47=n"

in_xvfb() {
	xvfb-run -a -s '-screen 0 1280x720x24' bash -c '"$@"; rc=$?; wineserver -w; exit $rc' run "$@"
}

if [[ ${1:-} == --init ]]; then
	# Whatever a broken earlier run left is thrown away: the prefix is made in seconds.
	wineserver -k 2>/dev/null || true
	rm -rf "${prefix}"
	mkdir -p "${prefix}"
	in_xvfb wine wineboot --init
	in_xvfb wine reg add 'HKCU\Software\Wine' /v Version /d win10 /f
	exit 0
fi
if [[ ${1:-} == --remove ]]; then
	wineserver -k 2>/dev/null || true
	rm -rf "${prefix}"
	exit 0
fi
[[ -f ${prefix}/system.reg ]] || {
	echo "run-under-wine: no prefix in ${prefix} (the real-libobs-prefix test makes it)" >&2
	exit 1
}
in_xvfb wine "$@"
