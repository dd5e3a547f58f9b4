#!/usr/bin/env bash
# Two runs of scripts/package.sh on one commit make the same packages, byte for byte: the same
# SHA256SUMS. Before the second run every binary is removed from the release trees, so that it is
# linked and stripped again: the linker and strip are where time stamps get in (compiled objects
# carry none: the sources use no __DATE__ or __TIME__). Then no package holds a path twice.
# Leaves the second run's packages in dist/.
# usage: tests/packages/reproducible.sh
set -euo pipefail
cd "$(dirname "$0")/../.."

remove_binaries() {
	local trees=()
	for tree in build/linux-release build/windows-x64-release; do
		[[ -d "${tree}" ]] && trees+=("${tree}")
	done
	((${#trees[@]})) || return 0
	find "${trees[@]}" \( -path '*/_CPack_Packages' -o -path '*/CMakeFiles' \) -prune -o -type f \
		\( -name '*.so' -o -name '*.so.*' -o -name '*.dll' -o -name '*.dll.a' -o -name '*.exe' -o -name qrm-peek \) \
		-exec rm -v -- {} +
}

# Binaries linked under another commit's time first: the run that counts must not carry that time
# over in what it does not link again.
epoch=$(git log -1 --format=%ct)
remove_binaries
SOURCE_DATE_EPOCH=$((epoch - 86400)) scripts/package.sh
SOURCE_DATE_EPOCH=${epoch} scripts/package.sh
first=$(mktemp)
trap 'rm -f "${first}"' EXIT
cp dist/SHA256SUMS "${first}"

echo "==== reproducible: linking again, then the second package run ===="
remove_binaries
SOURCE_DATE_EPOCH=${epoch} scripts/package.sh

status=0
if ! diff -u "${first}" dist/SHA256SUMS; then
	echo "reproducible: FAILED: the two package runs made different files (above: first, second)"
	status=1
fi
/usr/bin/python3 tests/packages/check-unique-entries.py dist/*.deb dist/*.tar.gz dist/*.zip || status=1
if ((status == 0)); then
	echo "reproducible: passed: the same SHA256SUMS twice, no path twice in a package"
fi
exit "${status}"
