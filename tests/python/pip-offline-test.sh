#!/usr/bin/env bash
# The pip route of docs/readers.md as written, without a package index (PIP_NO_INDEX): a virtual environment
# that sees Debian's numpy, and pip building qrm-reader/python with Debian's setuptools. Without
# --no-build-isolation pip would fetch setuptools first and fail here.
#
#   pip-offline-test.sh SOURCE_DIR WORK_DIR LIBRARY
set -euo pipefail
source_dir=$1
work=$2
library=$3

# A copy of the module's folder: pip builds in the tree it is given.
rm -rf "${work}"
mkdir -p "${work}/qrm-reader"
cp -r "${source_dir}/qrm-reader/python" "${work}/qrm-reader/"

# The page's block with the pip command, without the apt line (root's business, done by
# scripts/install-deps.sh here) and the run of the snippet; the environment goes into WORK_DIR.
block=$(awk '/^```sh$/ { block = ""; inside = 1; next }
	/^```$/ { if (block ~ /--no-build-isolation/) printf "%s", block; inside = 0; next }
	inside { block = block $0 "\n" }' "${source_dir}/docs/readers.md")
mapfile -t commands < <(grep -E -e '-m venv|pip install' <<<"${block}" | sed -e 's/ *#.*//' -e "s|~/qrm-venv|${work}/venv|g")
if ((${#commands[@]} != 2)); then
	echo "pip-offline-test: expected a venv and a pip command in docs/readers.md, found: ${commands[*]}" >&2
	exit 1
fi
# Debian's python3, as on a fresh machine, and pip with no index, no other place to look for
# packages and no configuration of this machine's.
cd "${work}"
for command in "${commands[@]}"; do
	echo "+ ${command}"
	env -u PIP_FIND_LINKS -u PIP_INDEX_URL -u PIP_EXTRA_INDEX_URL PATH="/usr/bin:/bin:${PATH}" PIP_NO_INDEX=1 \
		PIP_CONFIG_FILE=/dev/null bash -c "${command}"
done

# Installed into the environment, and loading the library it is pointed at.
QRM_READER_LIBRARY=${library} "${work}/venv/bin/python" -c '
import sys, qrm_grabber
assert qrm_grabber.__file__.startswith(sys.prefix + "/"), qrm_grabber.__file__
with qrm_grabber.Reader(timeout=0) as reader:
    print("qrm_grabber from", qrm_grabber.__file__, "sees a section that is", reader.state())
'
