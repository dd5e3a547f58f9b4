#!/usr/bin/env bash
# The README's picture: OBS's Filters dialog with QRM+ Frame grabber added to a colour source, in
# the real OBS app of Debian 12 (obs-studio 29 on Xvfb), with the plug-in from the Linux tarball in
# dist/ (scripts/package.sh --linux makes it) unpacked where OBS finds it. Runs OBS in a throw-away
# overlay over the cached bookworm root (scripts/obs-roots.sh), in mount and network namespaces of
# its own, drives it with scripts/obs-filters-screenshot.py, and takes the dialog's window from the
# X server with ImageMagick's import. Needs root.
# usage: scripts/obs-filters-screenshot.sh [PNG]     default docs/images/obs-filters.png
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/obs-roots.sh

png=$(realpath -m "${1:-docs/images/obs-filters.png}")
suite=bookworm
if ((EUID != 0)); then
	echo "obs-filters-screenshot: needs root (the Debian root, chroot, mount namespaces)" >&2
	exit 1
fi
tarballs=(dist/quorrimplus-framegrabber-*-linux-x86_64.tar.gz)
if [[ ! -f ${tarballs[0]} ]]; then
	echo "obs-filters-screenshot: no Linux tarball in dist/: run scripts/package.sh --linux first" >&2
	exit 1
fi
scripts/install-deps.sh x11-utils imagemagick iproute2
mkdir -p build/roots
qrm_ensure_root "${suite}" >"build/roots/${suite}-root.log" 2>&1 || {
	tail -n 20 "build/roots/${suite}-root.log" >&2
	exit 1
}

state=${PWD}/build/obs-filters-screenshot
rm -rf --one-file-system "${state}"
mkdir -p "${state}/upper/src" "${state}/work" "${state}/merged"
trap 'rm -rf --one-file-system "${state}"' EXIT
cp --parents scripts/obs-filters-screenshot.py tests/packages/obs-app-test.py tests/packages/obs_app_*.py "${state}/upper/src/"
cp "${tarballs[0]}" "${state}/upper/src/plugin.tar.gz"
# The panel's button texts start with emoji, which the root has no font for: Debian's colour emoji
# font, unpacked into the overlay (fontconfig finds it in /usr/share/fonts).
mkdir -p build/obs-filters-fonts
(cd build/obs-filters-fonts && { compgen -G 'fonts-noto-color-emoji_*.deb' >/dev/null || apt-get download fonts-noto-color-emoji; })
dpkg-deb -x build/obs-filters-fonts/fonts-noto-color-emoji_*.deb "${state}/upper"

# shellcheck disable=SC2016 # expanded by the shell in the namespaces
unshare --mount --propagation private --net bash -euo pipefail -c "$(declare -f qrm_mount_overlay)"'
	root=$1 state=$2 png=$3
	merged=${state}/merged
	ip link set lo up
	qrm_mount_overlay "${root}" "${state}"
	chroot "${merged}" python3 /src/scripts/obs-filters-screenshot.py /src/plugin.tar.gz /tmp/obs /tmp/ready /tmp/done \
		>"${state}/driver.log" 2>&1 &
	driver=$!
	# The X server is the one in the root; its abstract socket is reachable from this network namespace.
	for ((i = 0; i < 1800; i++)); do
		[[ -e ${merged}/tmp/ready ]] && break
		if ! kill -0 "${driver}" 2>/dev/null; then
			cat "${state}/driver.log" >&2
			exit 1
		fi
		sleep 0.1
	done
	[[ -e ${merged}/tmp/ready ]] || { echo "obs-filters-screenshot: no dialog in 180 s" >&2; exit 1; }
	window=$(DISPLAY=:42 xwininfo -root -tree | awk "/\"Filters for / { print \$1; exit }")
	[[ -n ${window} ]] || { DISPLAY=:42 xwininfo -root -tree >&2; echo "obs-filters-screenshot: no Filters window" >&2; exit 1; }
	mkdir -p "$(dirname "${png}")"
	DISPLAY=:42 import -window "${window}" -strip -define png:exclude-chunks=date,time "${png}"
	touch "${merged}/tmp/done"
	wait "${driver}"
' obs-filters-screenshot "${QRM_ROOTS_DIR}/${suite}" "${state}" "${png}"
echo "obs-filters-screenshot: ${png}"
