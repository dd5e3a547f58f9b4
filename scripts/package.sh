#!/usr/bin/env bash
# Builds the Release binaries of both platforms and writes the release packages into dist/:
# the .debs (quorrimplus-framegrabber, libqrm-reader1, libqrm-reader-dev, python3-qrm-grabber,
# and gstreamer1.0-qrm where GStreamer's development files are installed), the per-user Linux
# tarball, the Windows zip and installer, and SHA256SUMS over all of them.
# The version of all of them is the project's VERSION in CMakeLists.txt.
# Two runs on one commit make the same files (tests/packages/reproducible.sh).
#
# usage: scripts/package.sh [--linux]
#   --linux: the Linux packages alone (the .debs, the tarball and SHA256SUMS over them), made the
#   same way, with only what they need installed (install-deps.sh --linux-packages: no Wine,
#   mingw-w64, NSIS or anything else of the Windows build and the tests), and Debian's lintian run
#   on the .debs, where scripts/test.sh otherwise runs it; any error or warning fails.
#   Without it, what all the packages need is installed (install-deps.sh --packages: that and the
#   mingw-w64 cross toolchain and NSIS), nothing that only the tests use (Wine, the test frameworks).
set -euo pipefail
cd "$(dirname "$0")/.."

linux_only=false
case "${1:-}" in
--linux) linux_only=true ;;
"") ;;
*)
	echo "usage: scripts/package.sh [--linux]" >&2
	exit 2
	;;
esac

# Every time stamp in the packages, of the archive entries and in the PE headers that strip writes,
# is the time of the last commit, not the time of packaging; a packager's own value is kept.
if [[ -z ${SOURCE_DATE_EPOCH:-} ]]; then
	SOURCE_DATE_EPOCH=$(git log -1 --format=%ct) || {
		echo "package: no git history to take the time stamp from; set SOURCE_DATE_EPOCH" >&2
		exit 1
	}
fi
export SOURCE_DATE_EPOCH
# The modes of the folders that the install rules make come from the umask.
umask 022

if ${linux_only}; then
	scripts/install-deps.sh --linux-packages
	presets=(linux-release)
else
	scripts/install-deps.sh --packages
	presets=(linux-release windows-x64-release)
fi

# The linker writes the time stamp into a Windows binary's export table, where strip leaves it: a
# binary linked under another commit's time would carry that time into this run's packages. So
# whatever was linked under another SOURCE_DATE_EPOCH is linked again.
relink_if_stamped_otherwise() {
	local dir=$1 stamp="$1/.qrm-source-date-epoch"
	if [[ -d "${dir}" && "$(cat "${stamp}" 2>/dev/null)" != "${SOURCE_DATE_EPOCH}" ]]; then
		find "${dir}" \( -path '*/_CPack_Packages' -o -path '*/CMakeFiles' \) -prune -o -type f \
			\( -name '*.so' -o -name '*.so.*' -o -name '*.dll' -o -name '*.dll.a' -o -name '*.exe' -o -name qrm-peek \) \
			-exec rm -- {} +
	fi
	mkdir -p "${dir}"
	echo "${SOURCE_DATE_EPOCH}" >"${stamp}"
}

# The Linux binaries get Debian's hardening, as in a Debian package build: fortified libc calls,
# the stack protector, relocations read-only and bound at load time (dpkg-buildflags). CMake reads
# no CPPFLAGS, so they go with the compiler flags, as debhelper's cmake step passes them. Given on
# the command line, they replace whatever an earlier configure cached. The file prefix map among
# them keeps the source folder's path out of the binaries.
deb_build_flag() {
	DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --get "$1"
}
cppflags=$(deb_build_flag CPPFLAGS)
ldflags=$(deb_build_flag LDFLAGS)
linux_release_flags=(
	"-DCMAKE_C_FLAGS=$(deb_build_flag CFLAGS) ${cppflags}"
	"-DCMAKE_CXX_FLAGS=$(deb_build_flag CXXFLAGS) ${cppflags}"
	"-DCMAKE_EXE_LINKER_FLAGS=${ldflags}"
	"-DCMAKE_SHARED_LINKER_FLAGS=${ldflags}"
	"-DCMAKE_MODULE_LINKER_FLAGS=${ldflags}"
)

for preset in "${presets[@]}"; do
	echo "==== package: ${preset} ===="
	rm -rf "build/${preset}/packages"
	relink_if_stamped_otherwise "build/${preset}"
	if [[ ${preset} == linux-release ]]; then
		cmake --preset "${preset}" "${linux_release_flags[@]}"
	else
		cmake --preset "${preset}"
	fi
	cmake --build --preset "${preset}"
	cpack --preset "${preset}"
done

rm -rf dist
mkdir dist
cp build/linux-release/packages/*.deb build/linux-release/packages/*.tar.gz dist/
if ! ${linux_only}; then
	# The installer is made by the build (cmake/windows-installer.cmake), not by CPack.
	cp build/windows-x64-release/packages/*.zip build/windows-x64-release/installer/*-setup.exe dist/
fi
(
	cd dist
	shopt -s nullglob
	sha256sum -- *.deb *.tar.gz *.zip *.exe >SHA256SUMS
)
# The debs fit together: each file in its package, exact versions between them.
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' build/linux-release/CMakeCache.txt)
/usr/bin/python3 tests/packages/check-debs.py "${version}" dist/*.deb
if ${linux_only}; then
	echo "==== package: lintian ===="
	lintian --fail-on error,warning dist/*.deb
fi
echo "==== packages in dist/ ===="
ls -l dist
