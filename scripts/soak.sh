#!/usr/bin/env bash
# Soak: the plug-in in a real headless libobs for N seconds while, drawn from a seed, the source is
# resized (odd widths, 1 x 1, one 3840 x 2160 stretch), hidden, its filter removed and added again
# and a second, inert instance added and removed, every few frames. Readers follow the region all
# the time: a validating reader (tools/soak/qrm-soak-reader.cpp), qrm-peek --watch, a reader
# through the reader library that must never be handed a torn frame (tools/soak/qrm-whole-frames),
# and for comparison a second validating reader that copies a frame only 2 ms after its number
# appeared.
#
#   scripts/soak.sh --seconds N [--seed S] [--build-dir DIR]
#
# Passes when no reader died, the validating reader found no violation (torn copies are counted,
# not failed), every object a reader held showed the closed mark before the name moved on, the
# host's libobs allocator held nothing after shutdown and no /dev/shm/qrm_grabber nor its completion
# mark qrm_grabber.done was left. The
# last line sums the run up. Without --build-dir it builds what it needs in build/soak.
set -euo pipefail
cd "$(dirname "$0")/.."

usage() {
	echo "usage: scripts/soak.sh --seconds N [--seed S] [--build-dir DIR]" >&2
	exit 2
}

seconds=
seed=
build_dir=
while (($#)); do
	case "$1" in
	--seconds) seconds="${2:-}" && shift 2 || usage ;;
	--seed) seed="${2:-}" && shift 2 || usage ;;
	--build-dir) build_dir="${2:-}" && shift 2 || usage ;;
	*) usage ;;
	esac
done
[[ "${seconds}" =~ ^[1-9][0-9]{0,5}$ ]] || usage
if [[ -z "${seed}" ]]; then
	seed="$(od -An -N4 -tu4 /dev/urandom | tr -d ' ')"
fi
[[ "${seed}" =~ ^[0-9]{1,19}$ ]] || usage
echo "soak: seed ${seed}, ${seconds} s (rerun with scripts/soak.sh --seconds ${seconds} --seed ${seed})"

if [[ -z "${build_dir}" ]]; then
	scripts/install-deps.sh cmake make g++ pkg-config libobs-dev libwayland-dev libegl-mesa0 libgl1-mesa-dri libstb-dev
	build_dir=build/soak
	cmake -S . -B "${build_dir}" -DCMAKE_BUILD_TYPE=Release -DQRM_BUILD_TESTS=OFF >/dev/null
fi
cmake --build "${build_dir}" -j2 --target qrm-soak-host qrm-soak-reader qrm-peek qrm-whole-frames >/dev/null

host="${build_dir}/tools/soak/qrm-soak-host"
reader="${build_dir}/tools/soak/qrm-soak-reader"
peek="${build_dir}/tools/qrm-peek/qrm-peek"
whole="${build_dir}/tools/soak/qrm-whole-frames"
out="$(mktemp -d "${TMPDIR:-/tmp}/qrm-soak.XXXXXX")"

"${host}" --seconds "${seconds}" --seed "${seed}" >"${out}/host.log" 2>"${out}/host.err" &
host_pid=$!
reader_pid=
settled_pid=
watch_pid=
whole_pid=
cleanup() {
	for pid in ${reader_pid} ${settled_pid} ${watch_pid} ${whole_pid} ${host_pid}; do
		kill "${pid}" 2>/dev/null || true
	done
	return 0
}
trap cleanup EXIT

# libobs takes a few seconds to start on the software rasteriser.
for ((i = 0; i < 600; i++)); do
	grep -q "soak-host: ready" "${out}/host.log" && break
	if ! kill -0 "${host_pid}" 2>/dev/null; then
		echo "soak: the host ended before its first frame:" >&2
		cat "${out}/host.log" "${out}/host.err" >&2
		exit 1
	fi
	sleep 0.1
done

"${reader}" --seconds "${seconds}" >"${out}/reader.log" 2>"${out}/reader.err" &
reader_pid=$!
"${reader}" --seconds "${seconds}" --settle-ms 2 >"${out}/settled.log" 2>"${out}/settled.err" &
settled_pid=$!
"${peek}" --watch --seconds "${seconds}" >"${out}/watch.log" 2>&1 &
watch_pid=$!
"${whole}" --seconds "${seconds}" --require-whole >"${out}/whole.log" 2>"${out}/whole.err" &
whole_pid=$!

# A process killed by a signal shows as 128 + its number.
reader_status=0 settled_status=0 watch_status=0 whole_status=0 host_status=0
wait "${reader_pid}" || reader_status=$?
wait "${settled_pid}" || settled_status=$?
wait "${watch_pid}" || watch_status=$?
wait "${whole_pid}" || whole_status=$?
wait "${host_pid}" || host_status=$?
reader_pid= settled_pid= watch_pid= whole_pid= host_pid=
trap - EXIT

failures=()
((reader_status < 128)) || failures+=("the validating reader died of signal $((reader_status - 128))")
((settled_status < 128)) || failures+=("the settling reader died of signal $((settled_status - 128))")
((settled_status == 0)) || failures+=("the settling reader found violations (exit ${settled_status})")
((watch_status < 128)) || failures+=("qrm-peek --watch died of signal $((watch_status - 128))")
((watch_status == 0)) || failures+=("qrm-peek --watch saw no frame (exit ${watch_status})")
((whole_status == 0)) || failures+=("the reader library handed out torn frames or none (exit ${whole_status})")
[[ ! -e /dev/shm/qrm_grabber ]] || failures+=("/dev/shm/qrm_grabber was left behind")
[[ ! -e /dev/shm/qrm_grabber.done ]] || failures+=("the completion mark /dev/shm/qrm_grabber.done was left behind")

read -r frames size_changes leaked < <(awk '/soak-host: frames/ { print $3, $5, $11 }' "${out}/host.log") || true
read -r accepted caught slipped reopens closed_marks unmarked violations < <(
	awk '/^reader: accepted/ { print $3, $5, $7, $9, $11, $13, $15 }' "${out}/reader.log") || true
read -r s_accepted s_caught s_slipped < <(awk '/^reader: accepted/ { print $3, $5, $7 }' "${out}/settled.log") || true
[[ -n "${frames:-}" ]] || failures+=("the host gave no summary (exit ${host_status})")
[[ -n "${accepted:-}" ]] || failures+=("the validating reader gave no summary (exit ${reader_status})")
((host_status == 0)) || failures+=("the host failed (exit ${host_status}, ${leaked:-?} allocations leaked)")
((${violations:-0} == 0)) || failures+=("${violations} accepted copies violated an invariant")
((${unmarked:-0} == 0)) || failures+=("${unmarked} objects were left without the closed mark")
((${accepted:-0} > 0)) || failures+=("the validating reader accepted no frame")

if ((${#failures[@]})); then
	for f in "${failures[@]}"; do
		echo "soak: FAILED: ${f}" >&2
	done
	for log in host.err reader.err settled.err whole.err; do
		[[ -s "${out}/${log}" ]] && { echo "---- ${log}" >&2; head -n 40 "${out}/${log}" >&2; }
	done
	echo "soak: logs in ${out}" >&2
fi

echo "soak: accepted copies ${accepted:-?}, closed marks seen ${closed_marks:-?}," \
	"qrm-peek --watch: $(grep -c ': frame ' "${out}/watch.log" || true) seconds with frames"
read -r l_frames l_torn l_proven l_verified l_rejected < <(
	awk '/^whole-frames:/ { print $3, $5, $7, $9, $11 }' "${out}/whole.log") || true
echo "soak: through the reader library: frames ${l_frames:-?}, torn handed out ${l_torn:-?}," \
	"proven by the completion mark ${l_proven:-?}, verified by the fallback ${l_verified:-?}," \
	"torn copies rejected ${l_rejected:-?}"
echo "soak: copying 2 ms after a new frame number: accepted copies ${s_accepted:-?}," \
	"torn copies caught ${s_caught:-?}, slipped through ${s_slipped:-?}"
echo "soak: seed ${seed}, ${seconds} s: frames published ${frames:-?}, size changes ${size_changes:-?}," \
	"reader reopens ${reopens:-?}, torn copies caught ${caught:-?}, torn copies slipped through ${slipped:-?}," \
	"violations ${violations:-?}$( ((${#failures[@]})) && echo ", FAILED" || echo ", passed")"
((${#failures[@]} == 0)) || exit 1
rm -rf "${out}"
