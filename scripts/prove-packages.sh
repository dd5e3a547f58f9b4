#!/usr/bin/env bash
# Proves the release packages in dist/ (made by scripts/package.sh) as users get them:
#   - the Windows zip: its DLL and qrm-peek.exe, unpacked, run through the Wine tests;
#   - the .debs in three OBS generations, each in a Debian root with that suite's obs-studio
#     (bookworm: OBS 29, trixie: OBS 30, forky: OBS 32): the OBS package installed with apt
#     alone, bringing nothing of Python or GStreamer, then the others; the headless end-to-end
#     test built against the suite's libobs; where gstreamer1.0-qrm was made, its element and
#     OpenCV's capture through it; then the real OBS app under Xvfb (tests/packages/in-root.sh).
# usage: scripts/prove-packages.sh [SUITE...]    (default: bookworm trixie forky)
# Needs root (mmdebstrap, chroot, mount namespaces). A root that cannot be built fails the proof.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/obs-roots.sh

suites=("$@")
((${#suites[@]})) || suites=("${qrm_suites[@]}")
# Paths below build/roots and QRM_ROOTS_DIR are made of these names and removed as root.
for suite in "${suites[@]}"; do
	qrm_check_suite "${suite}"
done

if ((EUID != 0)); then
	echo "prove-packages: needs root (Debian roots, chroot, mount namespaces)" >&2
	exit 1
fi
if [[ ! -f dist/SHA256SUMS ]]; then
	echo "prove-packages: no packages in dist/; run scripts/package.sh first" >&2
	exit 1
fi
(cd dist && sha256sum --check --quiet SHA256SUMS)
scripts/install-deps.sh

prove_windows_zip() {
	local zips=(dist/quorrimplus-framegrabber-*-windows-x64.zip)
	local unpacked=${PWD}/build/zip-proof/unpacked tree=build/windows-x64-zip
	# Called as an if's condition, where set -e does not act: every step checks for itself.
	rm -rf "${unpacked}" && mkdir -p "${unpacked}" || return 1
	python3 -m zipfile -e "${zips[0]}" "${unpacked}" || return 1
	cmake --preset windows-x64 -B "${tree}" \
		-DQRM_WINE_TEST_DLL="${unpacked}/quorrimplus-framegrabber/bin/64bit/quorrimplus-framegrabber.dll" \
		-DQRM_WINE_TEST_PEEK="${unpacked}/quorrimplus-framegrabber/tools/qrm-peek.exe" >/dev/null || return 1
	cmake --build "${tree}" -j2 --target dll-identity-test fake-host >/dev/null || return 1
	ctest --test-dir "${tree}" -R '^dll-' --output-on-failure
}

# Runs tests/packages/in-root.sh in a throw-away overlay over the cached root of SUITE, in mount
# and network namespaces of its own: the cached root stays as built, and OBS's X display and
# websocket port cannot meet anything else on the machine.
prove_in_root() {
	local suite=$1 state=${PWD}/build/roots/$1 status=0
	rm -rf --one-file-system "${state}/overlay"
	mkdir -p "${state}/overlay/upper" "${state}/overlay/work" "${state}/overlay/merged" "${state}/work" || return 1
	unshare --mount --propagation private --net bash -euo pipefail -c '
		root=$1 overlay=$2 work=$3 src=$4 suite=$5
		merged=${overlay}/merged
		ip link set lo up
		mount -t overlay overlay -o "lowerdir=${root},upperdir=${overlay}/upper,workdir=${overlay}/work" "${merged}"
		mount --rbind /dev "${merged}/dev"
		# A /dev/shm of its own: the section qrm_grabber is one name machine-wide, and another
		# proof or test publishing there meanwhile would mix its frames into this one.
		mount -t tmpfs -o mode=1777 tmpfs "${merged}/dev/shm"
		mount -t proc proc "${merged}/proc"
		mount --rbind /sys "${merged}/sys"
		# A /tmp of its own: Xvfb keeps its lock and socket there.
		mount -t tmpfs -o mode=1777 tmpfs "${merged}/tmp"
		mkdir -p "${merged}/src" "${merged}/dist" "${merged}/build"
		mount --bind "${src}" "${merged}/src"
		mount -o remount,bind,ro "${merged}/src"
		mount --bind "${src}/dist" "${merged}/dist"
		mount --bind "${work}" "${merged}/build"
		exec chroot "${merged}" /src/tests/packages/in-root.sh "${suite}"
	' prove-in-root "${QRM_ROOTS_DIR}/${suite}" "${state}/overlay" "${state}/work" "${PWD}" "${suite}" || status=$?
	rm -rf --one-file-system "${state}/overlay"
	return "${status}"
}

# The roots that are missing are built side by side, and meanwhile the zip is tested: a root's
# build waits mostly on the mirror and on dpkg's unpacking, not on the processor.
mkdir -p build/roots
declare -A root_jobs
for suite in "${suites[@]}"; do
	qrm_ensure_root "${suite}" >"build/roots/${suite}-root.log" 2>&1 &
	root_jobs[${suite}]=$!
done

failed=()
echo "==== packages: the Windows zip's DLL under Wine ===="
if prove_windows_zip; then
	echo "==== packages: Windows zip: passed ===="
else
	echo "==== packages: Windows zip: FAILED ===="
	failed+=(windows-zip)
fi

for suite in "${suites[@]}"; do
	echo "==== packages: ${suite} ===="
	root_status=0
	wait "${root_jobs[${suite}]}" || root_status=$?
	cat "build/roots/${suite}-root.log"
	if ((root_status != 0)); then
		echo "==== packages: ${suite}: FAILED: no Debian root with ${suite}'s OBS could be built ===="
		failed+=("${suite}")
	elif prove_in_root "${suite}"; then
		echo "==== packages: ${suite}: passed ===="
	else
		echo "==== packages: ${suite}: FAILED (logs in build/roots/${suite}/work) ===="
		failed+=("${suite}")
	fi
done

if ((${#failed[@]})); then
	echo "Package proof failed: ${failed[*]}"
	exit 1
fi
echo "Package proof passed: Windows zip, ${suites[*]}"
