#!/usr/bin/env bash
# Runs the Windows installer's pages under Wine on a virtual X server and saves its first page as a
# small PNG, the picture of docs/install.md: docs/images/installer-welcome.png by default. Changes nothing on
# the machine: the Wine prefix is a throw-away one in /tmp, and the installer is not gone through.
# usage: scripts/installer-screenshot.sh [INSTALLER [PNG]]
#   INSTALLER: by default the one of the windows-x64 build, made first.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh xvfb x11-utils imagemagick wine wine64 nsis
installer=${1:-}
png=${2:-docs/images/installer-welcome.png}
if [[ -z ${installer} ]]; then
	cmake --preset windows-x64 >/dev/null
	cmake --build build/windows-x64 --target windows-installer -j2 >/dev/null
	installer=$(echo build/windows-x64/installer/*-setup.exe)
fi
installer=$(realpath "${installer}")
png=$(realpath -m "${png}")

work=$(mktemp -d)
export WINEPREFIX=${work}/prefix WINEDEBUG=-all WINEDLLOVERRIDES=mscoree,mshtml=
trap 'wineserver -k >/dev/null 2>&1 || true; rm -rf "${work}"' EXIT
mkdir -p "${WINEPREFIX}"
wine wineboot --init >/dev/null 2>&1 </dev/null
# The prefix's processes started without a display; Wine's desktop, one of them, would keep the
# installer's windows off the X server.
wineserver -w

# On the X server of xvfb-run: the installer's window is waited for by its title; Wine draws the
# page's text a moment after the window maps, which no event tells, hence the pause before the shot.
xvfb-run -a -s "-screen 0 800x600x24" bash -euo pipefail -c '
	installer=$1 shot=$2
	wine "${installer}" >/dev/null 2>&1 </dev/null &
	for ((i = 0; i < 1200; i++)); do
		xwininfo -root -tree 2>/dev/null | grep -q "Setup\"" && break
		sleep 0.1
	done
	xwininfo -root -tree | grep -q "Setup\"" || { xwininfo -root -tree >&2; echo "installer-screenshot: no installer window" >&2; exit 1; }
	sleep 3
	import -window root "${shot}"
' installer-screenshot "${installer}" "${work}/screen.png"

# The window alone on the black root, in few colours: a picture of some kilobytes.
mkdir -p "$(dirname "${png}")"
convert "${work}/screen.png" -trim +repage -colors 64 -strip "PNG8:${png}"
echo "installer-screenshot: ${png} ($(stat -c %s "${png}") bytes)"
