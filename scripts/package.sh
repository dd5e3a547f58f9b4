#!/usr/bin/env bash
# Builds the Release binaries of both platforms and writes the release packages into dist/:
# the .deb, the per-user Linux tarball, the Windows zip, and SHA256SUMS over the three.
# The version of all of them is the project's VERSION in CMakeLists.txt.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh

for preset in linux-release windows-x64-release; do
	echo "==== package: ${preset} ===="
	rm -rf "build/${preset}/packages"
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
echo "==== packages in dist/ ===="
ls -l dist
