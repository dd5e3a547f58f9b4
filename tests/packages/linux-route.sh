#!/usr/bin/env bash
# The Linux package route, `scripts/package.sh --linux`, in a root that has nothing of the Windows
# build or of the tests: a throw-away overlay over the cached bookworm root (scripts/obs-roots.sh),
# which holds OBS and a toolchain but no Wine, mingw-w64, NSIS, clang or mmdebstrap. The route
# installs what it lacks from this machine's mirror, makes the .debs and the tarball with the
# hardening flags, check-debs and lintian, and must do so without installing anything of those.
# A copy of the working tree is packaged (without build/, dist/ and .git), at the last commit's
# time. Needs root and the network.
# With --full, the full route, `scripts/package.sh`, the release workflow's command, the same way:
# it may install the cross toolchain and NSIS, and must make the Windows zip and installer too,
# still without Wine or anything else of the tests.
# usage: tests/packages/linux-route.sh [--full]
set -euo pipefail
cd "$(dirname "$0")/../.."
source scripts/obs-roots.sh

full=false
case "${1:-}" in
--full) full=true ;;
"") ;;
*)
	echo "usage: tests/packages/linux-route.sh [--full]" >&2
	exit 2
	;;
esac

suite=bookworm
# Not in the root, and not to be installed by the route: the Windows build's, the fuzzing's and the
# roots' own tools. The root's test frameworks (for the package proof) are there already: the
# route must not be what installs such packages either (checked against what it added).
windows_only=(wine wine64 clang-14 libfuzzer-14-dev mmdebstrap python3-pefile)
${full} || windows_only+=(nsis g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 mingw-w64-tools)
route="scripts/package.sh --linux"
${full} && route=scripts/package.sh
tests_only=(libgtest-dev googletest libbenchmark-dev gnuplot-nox imagemagick xvfb python3-opencv)

if ((EUID != 0)); then
	echo "linux-route: needs root (the Debian root, chroot, mount namespaces)" >&2
	exit 1
fi
mkdir -p build/roots
qrm_ensure_root "${suite}" >"build/roots/${suite}-root.log" 2>&1 || {
	tail -n 20 "build/roots/${suite}-root.log" >&2
	exit 1
}
mirror=$(qrm_mirror_uri)
epoch=${SOURCE_DATE_EPOCH:-$(git log -1 --format=%ct)}

state=${PWD}/build/linux-route
rm -rf --one-file-system "${state}"
mkdir -p "${state}/upper" "${state}/work" "${state}/merged"
trap 'rm -rf --one-file-system "${state}"' EXIT
# What the root is given: the tree, the mirror in place of the one it was built with (which is the
# same, written the way this machine's apt reaches it), and the name servers.
mkdir -p "${state}/upper/src" "${state}/upper/etc/apt"
tar -c --exclude=./build --exclude=./dist --exclude=./.git . | tar -x -C "${state}/upper/src"
echo "deb ${mirror} ${suite} main" >"${state}/upper/etc/apt/sources.list"
cp -L /etc/resolv.conf "${state}/upper/etc/resolv.conf"

status=0
# shellcheck disable=SC2016 # expanded by the shell in the mount namespace
unshare --mount --propagation private bash -euo pipefail -c "$(declare -f qrm_mount_overlay)"'
	root=$1 state=$2 epoch=$3 route=$4 full=$5
	shift 5
	merged=${state}/merged
	qrm_mount_overlay "${root}" "${state}"
	installed() { chroot "${merged}" dpkg-query -W -f="\${db:Status-Abbrev} \${Package}\n" | awk "\$1 == \"ii\" { print \$2 }" | sort; }
	before=$(installed)
	chroot "${merged}" env SOURCE_DATE_EPOCH="${epoch}" bash -c "cd /src && ${route}"
	added=$(comm -13 <(echo "${before}") <(installed))
	echo "linux-route: the route installed: ${added//$'\''\n'\''/ }"
	failed=0
	windows_only=(${1}) tests_only=(${2})
	for package in "${windows_only[@]}"; do
		if grep -qx -- "${package}" <<<"$(installed)"; then
			echo "linux-route: FAILED: ${package} is installed, which the Linux packages do not need" >&2
			failed=1
		fi
	done
	for package in "${tests_only[@]}"; do
		if grep -qx -- "${package}" <<<"${added}"; then
			echo "linux-route: FAILED: the route installed ${package}, which the Linux packages do not need" >&2
			failed=1
		fi
	done
	cd "${merged}/src/dist"
	ls -l
	for wanted in quorrimplus-framegrabber_*_amd64.deb libqrm-reader1_*_amd64.deb libqrm-reader-dev_*_amd64.deb \
		python3-qrm-grabber_*_all.deb gstreamer1.0-qrm_*_amd64.deb quorrimplus-framegrabber-*-linux-x86_64.tar.gz; do
		compgen -G "${wanted}" >/dev/null || { echo "linux-route: FAILED: no ${wanted} in dist/" >&2; failed=1; }
	done
	if ${full}; then
		for wanted in quorrimplus-framegrabber-*-windows-x64.zip quorrimplus-framegrabber-*-windows-x64-setup.exe; do
			compgen -G "${wanted}" >/dev/null || { echo "linux-route: FAILED: no ${wanted} in dist/" >&2; failed=1; }
		done
	elif compgen -G "*windows*" >/dev/null; then
		echo "linux-route: FAILED: the Linux route made Windows packages: $(echo *windows*)" >&2
		failed=1
	fi
	sha256sum --check --quiet SHA256SUMS || failed=1
	exit "${failed}"
' linux-route "${QRM_ROOTS_DIR}/${suite}" "${state}" "${epoch}" "${route}" "${full}" "${windows_only[*]}" "${tests_only[*]}" ||
	status=$?
if ((status)); then
	echo "linux-route: FAILED" >&2
	exit 1
fi
echo "linux-route: passed"
