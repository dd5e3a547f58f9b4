#!/usr/bin/env bash
# Builds the Release binaries of both platforms and writes the release packages into dist/:
# the .debs (quorrimplus-framegrabber, libqrm-reader1, libqrm-reader-dev, python3-qrm-grabber,
# and gstreamer1.0-qrm where GStreamer's development files are installed), the per-user Linux
# tarball, the Windows zip, and SHA256SUMS over all of them.
# The version of all of them is the project's VERSION in CMakeLists.txt.
# Two runs on one commit make the same files (tests/packages/reproducible.sh).
set -euo pipefail
cd "$(dirname "$0")/.."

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

scripts/install-deps.sh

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

for preset in linux-release windows-x64-release; do
	echo "==== package: ${preset} ===="
	rm -rf "build/${preset}/packages"
	relink_if_stamped_otherwise "build/${preset}"
	cmake --preset "${preset}"
	cmake --build --preset "${preset}"
	cpack --preset "${preset}"
done

rm -rf dist
mkdir dist
cp build/linux-release/packages/*.deb build/linux-release/packages/*.tar.gz \
	build/windows-x64-release/packages/*.zip dist/
(
	cd dist
	sha256sum -- *.deb *.tar.gz *.zip >SHA256SUMS
)
# The debs fit together: each file in its package, exact versions between them.
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' build/linux-release/CMakeCache.txt)
/usr/bin/python3 tests/packages/check-debs.py "${version}" dist/*.deb
echo "==== packages in dist/ ===="
ls -l dist
