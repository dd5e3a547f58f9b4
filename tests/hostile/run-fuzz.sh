#!/usr/bin/env bash
# A bounded run of the reader fuzz target: replays the checked-in corpus and regression inputs,
# then explores from them for at most RUNS inputs or SECONDS seconds. New inputs and any crash
# input stay in the build tree; a crash input belongs in tests/hostile/fuzz-regressions.
#
#   run-fuzz.sh FUZZER SOURCE_DIR WORK_DIR RUNS SECONDS
set -euo pipefail

fuzzer="$1"
source_dir="$2"
work_dir="$3"
runs="$4"
seconds="$5"

rm -rf "${work_dir}"
mkdir -p "${work_dir}/corpus" "${work_dir}/artifacts"

# The first directory takes the new inputs, so the checked-in ones stay as they are.
status=0
"${fuzzer}" -runs="${runs}" -max_total_time="${seconds}" -timeout=10 -rss_limit_mb=2048 -max_len=4096 \
	-print_final_stats=1 -artifact_prefix="${work_dir}/artifacts/" \
	"${work_dir}/corpus" "${source_dir}/fuzz-corpus" "${source_dir}/fuzz-regressions" \
	>"${work_dir}/fuzz.log" 2>&1 || status=$?

executed="$(awk '/stat::number_of_executed_units/ { print $2 }' "${work_dir}/fuzz.log")"
seed="$(sed -n 's/.*Seed: \([0-9]*\).*/\1/p' "${work_dir}/fuzz.log" | head -n1)"
if ((status != 0)); then
	tail -n 40 "${work_dir}/fuzz.log"
	echo "fuzz: FAILED after ${executed:-?} runs (libFuzzer seed ${seed:-?}); crash input in ${work_dir}/artifacts"
	exit 1
fi
echo "fuzz: ${executed} runs without a crash (libFuzzer seed ${seed}), $(ls "${work_dir}/corpus" | wc -l) new inputs"
