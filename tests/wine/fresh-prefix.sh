# Sourced by the installer's Wine tests. fresh_prefix PREFIX [PATH...]: a fresh Wine prefix at
# PREFIX, ours alone, removed with the PATHs when the test ends; the test then runs in its drive C:
# (drive_c), so that Windows' loader, which also looks in the current folder, finds no DLL of the
# build tree there.
# shellcheck shell=bash
fresh_prefix() {
	export WINEPREFIX=$1 WINEDEBUG=-all WINEDLLOVERRIDES=mscoree,mshtml=
	# Our prefix's server only: the installer and the uninstaller's copy of itself run there.
	wineserver -k >/dev/null 2>&1 || true
	rm -rf "$1"
	mkdir -p "$1"
	# shellcheck disable=SC2064 # the paths as they are now
	trap "wineserver -k >/dev/null 2>&1 || true; rm -rf $(printf '%q ' "$@")" EXIT
	wine wineboot --init >/dev/null 2>&1 </dev/null
	drive_c=$1/drive_c
	cd "${drive_c}" || return 1
}
