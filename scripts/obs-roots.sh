#!/usr/bin/env bash
# Debian roots with a suite's OBS Studio, one per OBS generation the packages are proven in.
# Sourced by scripts/prove-packages.sh; `scripts/obs-roots.sh SUITE...` builds or checks roots alone.
#
# The roots are cached outside the clone, so that later runs (and later clones) reuse them. A root
# counts only when its completion mark matches the package list below and its obs still runs;
# anything else is thrown away and built again.
set -euo pipefail

QRM_ROOTS_DIR=${QRM_ROOTS_DIR:-/var/cache/quorrimplus-framegrabber/roots}
# shellcheck source=scripts/root-removal.sh
source "$(dirname "${BASH_SOURCE[0]}")/root-removal.sh"

# The suites whose roots this script builds. A suite name becomes part of paths that are removed
# as root, so no other name is taken.
qrm_suites=(bookworm trixie forky)

qrm_check_suite() {
	local known
	if [[ $1 =~ ^[a-z]+$ ]]; then
		for known in "${qrm_suites[@]}"; do
			[[ $1 == "${known}" ]] && return 0
		done
	fi
	echo "obs-roots: unknown suite '$1' (known: ${qrm_suites[*]})" >&2
	return 1
}

# What the proof needs inside a root: the OBS app with its bundled plug-ins (obs-websocket, the
# colour source), an X server and Mesa's software GL for it, the websocket client, and the
# toolchain and headers to build the headless end-to-end test against the suite's libobs.
qrm_root_packages=(
	obs-studio obs-plugins xvfb xauth libgl1-mesa-dri libegl-mesa0 libglx-mesa0
	python3 python3-websockets python3-numpy
	cmake make g++ pkg-config libobs-dev libsimde-dev libwayland-dev libgtest-dev libstb-dev libbenchmark-dev
)

# What proves gstreamer1.0-qrm: GStreamer's tools and base plug-ins, its Python bindings, and
# OpenCV; and GStreamer's development files, without which the tree's tests do not configure.
# Fetched into the root, not installed in it: the proof first sees that the OBS package alone
# brings nothing of GStreamer, then installs these from here (it has no network).
qrm_root_extras=(gstreamer1.0-tools gstreamer1.0-plugins-base python3-gi gir1.2-gstreamer-1.0 python3-opencv
	libgstreamer1.0-dev libgstreamer-plugins-base1.0-dev)
qrm_root_extras_dir=/var/cache/qrm-extras

# Bumped when the way a root is made changes in a way the package lists do not show.
qrm_root_recipe=2

# The mirror this machine's own apt uses; no host name is written into the repo.
qrm_mirror_uri() {
	local uri
	uri=$(awk '/^URIs:/ { print $2; exit }' /etc/apt/sources.list.d/debian.sources 2>/dev/null || true)
	if [[ -z ${uri} ]]; then
		echo "obs-roots: no URIs: field in /etc/apt/sources.list.d/debian.sources" >&2
		return 1
	fi
	echo "${uri}"
}

# apt options a suite needs. forky's Release file on the mirror is past its Valid-Until date.
qrm_suite_aptopts() {
	case $1 in
	forky) echo 'Acquire::Check-Valid-Until "false"' ;;
	esac
}

qrm_root_mark() {
	printf 'suite=%s\nrecipe=%s\npackages=%s\nextras=%s\n' "$1" "${qrm_root_recipe}" "${qrm_root_packages[*]}" \
		"${qrm_root_extras[*]}"
}

# Mounts a throw-away overlay over ROOT at STATE/merged (STATE/upper and STATE/work beside it) with
# what programs in it need: /dev, /proc and /sys, and a /dev/shm and a /tmp of its own (the section
# qrm_grabber is one name machine-wide, and Xvfb keeps its lock and socket in /tmp). For a shell in
# a mount namespace of its own, which gets it as text: "$(declare -f qrm_mount_overlay)".
# usage: qrm_mount_overlay ROOT STATE
qrm_mount_overlay() {
	local merged=$2/merged
	mount -t overlay overlay -o "lowerdir=$1,upperdir=$2/upper,workdir=$2/work" "${merged}"
	mount --rbind /dev "${merged}/dev"
	mount -t tmpfs -o mode=1777 tmpfs "${merged}/dev/shm"
	mount -t proc proc "${merged}/proc"
	mount --rbind /sys "${merged}/sys"
	mount -t tmpfs -o mode=1777 tmpfs "${merged}/tmp"
}

# True when the cached root of SUITE is complete and sound.
qrm_root_ok() {
	local suite=$1 root=${QRM_ROOTS_DIR}/$1
	[[ -f ${root}/.qrm-root-complete ]] || return 1
	[[ $(cat "${root}/.qrm-root-complete") == "$(qrm_root_mark "${suite}")" ]] || return 1
	[[ -x ${root}/usr/bin/obs && -e ${root}/usr/include/obs/obs-module.h ]] || return 1
	compgen -G "${root}${qrm_root_extras_dir}/python3-opencv_*.deb" >/dev/null || return 1
	# dpkg's own view: every package fully installed, and obs's libraries all resolvable.
	[[ -z $(chroot "${root}" dpkg --audit 2>&1) ]] || return 1
	chroot "${root}" dpkg-query -W -f='${Status}\n' "${qrm_root_packages[@]}" 2>/dev/null |
		grep -qv '^install ok installed$' && return 1
	! chroot "${root}" ldd /usr/bin/obs 2>/dev/null | grep -q 'not found'
}

# Builds the root of SUITE unless a sound one is cached. Fails loudly: a root that cannot be
# built is a failed proof, not a skipped one. Each step checks for itself: this also runs as an
# if's condition, where set -e does not act.
qrm_ensure_root() {
	local suite=$1 root=${QRM_ROOTS_DIR}/$1 mirror opt
	qrm_check_suite "${suite}" || return 1
	if qrm_root_ok "${suite}"; then
		echo "obs-roots: ${suite}: cached root ${root}"
		return 0
	fi
	if [[ -e ${root} ]]; then
		echo "obs-roots: ${suite}: cached root is incomplete or broken, building it again"
	fi
	mirror=$(qrm_mirror_uri) || return 1
	# A root that is cut off half-way is thrown away whole, so dpkg need not sync every file.
	local args=(--variant=apt --dpkgopt=force-unsafe-io --include="$(
		IFS=,
		echo "${qrm_root_packages[*]}"
	)")
	# The extras with what they need beyond the root, kept where apt's clean-up leaves them.
	args+=(--customize-hook="rm -f \"\$1\"/var/cache/apt/archives/*.deb")
	args+=(--customize-hook="chroot \"\$1\" apt-get install --download-only -y --no-install-recommends ${qrm_root_extras[*]}")
	args+=(--customize-hook="mkdir -p \"\$1${qrm_root_extras_dir}\" && mv \"\$1\"/var/cache/apt/archives/*.deb \"\$1${qrm_root_extras_dir}/\"")
	opt=$(qrm_suite_aptopts "${suite}")
	if [[ -n ${opt} ]]; then
		args+=(--aptopt="${opt}")
	fi
	mkdir -p "${QRM_ROOTS_DIR}" || return 1
	qrm_remove_root "${root}" || return 1
	qrm_remove_root "${root}.new" || return 1
	# The mark goes in first and stays in the finished root: it is what allows removing either.
	# mmdebstrap wants an empty directory, hence --skip=check/empty.
	qrm_start_root_dir "${root}.new" || return 1
	echo "obs-roots: ${suite}: building ${root} from ${mirror}"
	# In a mount namespace of its own: mmdebstrap mounts /proc, /sys, /dev/pts and a bind of the
	# host's /dev/shm in the root, which a killed build would otherwise leave in the host's.
	if ! unshare --mount --propagation private \
		mmdebstrap --skip=check/empty "${args[@]}" "${suite}" "${root}.new" "deb ${mirror} ${suite} main" \
		>"${QRM_ROOTS_DIR}/${suite}.log" 2>&1; then
		tail -n 30 "${QRM_ROOTS_DIR}/${suite}.log" >&2
		echo "obs-roots: ${suite}: FAILED to build the Debian root (mmdebstrap; full log in ${QRM_ROOTS_DIR}/${suite}.log)" >&2
		qrm_remove_root "${root}.new"
		return 1
	fi
	if [[ -n ${opt} ]]; then
		# apt inside the root needs the same option as mmdebstrap did.
		echo "${opt};" >"${root}.new/etc/apt/apt.conf.d/90qrm-suite" || return 1
	fi
	qrm_root_mark "${suite}" >"${root}.new/.qrm-root-complete" || return 1
	mv "${root}.new" "${root}" || return 1
	if ! qrm_root_ok "${suite}"; then
		echo "obs-roots: ${suite}: FAILED: the freshly built root ${root} does not pass its own check" >&2
		return 1
	fi
	echo "obs-roots: ${suite}: built"
}

if [[ ${BASH_SOURCE[0]} == "$0" ]]; then
	if ((EUID != 0)); then
		echo "obs-roots: building Debian roots needs root" >&2
		exit 1
	fi
	cd "$(dirname "$0")/.."
	command -v mmdebstrap >/dev/null || scripts/install-deps.sh mmdebstrap
	suites=("$@")
	((${#suites[@]})) || suites=("${qrm_suites[@]}")
	for suite in "${suites[@]}"; do
		qrm_check_suite "${suite}"
	done
	for suite in "${suites[@]}"; do
		qrm_ensure_root "${suite}"
	done
fi
