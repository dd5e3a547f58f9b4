#!/usr/bin/env bash
# reader-1.1.0.sh SOURCE_DIR WORK_DIR NAMESPACE_TEST: the cue reader built against the reader
# library of 1.1.0 (the commit in packaging/1.1.0-commit), which knows nothing of the owner lock
# and goes by the owner's id and start time, proves the present publisher's frames by its mark.
# Exits 77 (skipped) where the commit is not in the clone (a shallow one).
set -euo pipefail
source_dir=$1 work=$2 namespace_test=$3
commit=$(grep -v '^#' "${source_dir}/packaging/1.1.0-commit")
if ! git -C "${source_dir}" cat-file -e "${commit}^{commit}" 2>/dev/null; then
	echo "reader-1.1.0: commit ${commit} is not in this clone (run 'git fetch --unshallow'); skipped"
	exit 77
fi

rm -rf "${work}" && mkdir -p "${work}/src"
# The library's sources and the wire-format headers they share with the publisher, as they were.
git -C "${source_dir}" archive "${commit}" qrm-reader wire-format | tar -x -C "${work}/src"
old=${work}/src/qrm-reader
c++ -std=c++20 -O1 -o "${work}/cue-reader-1.1.0" -I"${old}/include" -I"${old}/src" -I"${work}/src/wire-format" \
	-DQRM_READER_BUILDING \
	"${source_dir}/tests/namespaces/cue-reader.cpp" "${old}/src/qrm-reader.cpp" "${old}/src/frame-header.cpp" \
	"${old}/src/whole-frame.cpp" "${old}/src/section-view-posix.cpp" -lpthread

QRM_CUE_READER=${work}/cue-reader-1.1.0 exec "${namespace_test}" --gtest_filter='*FramesAreProvenByTheMark/same_namespaces'
