#!/usr/bin/env bash
# Whole frames, measured: a headless host publishes the soak's counter pattern at a steady size
# while qrm-whole-frames reads it through the reader library and counts the torn frames it was
# handed. At 640 x 360, 1280 x 720, 1920 x 1080 and 3840 x 2160, with the machine otherwise idle
# and with two busy processes competing for the processor, and for two publishers:
#
# - mark:     this tree's plug-in, which writes the completion mark; any torn frame fails the run;
# - fallback: the 1.0.0 plug-in (tag v1.0.0), which writes none, so the reader falls back to
#             settling and verifying its copies; its rate is reported, not judged. Left out, with a
#             note, where the tag is not in the checkout.
#
#   scripts/whole-frames.sh [--seconds N] [--sizes "WxH ..."] [--build-dir DIR] [--markdown FILE]
#
# Prints one line per run and a Markdown table (also written to FILE).
set -euo pipefail
cd "$(dirname "$0")/.."

usage() {
	echo 'usage: scripts/whole-frames.sh [--seconds N] [--sizes "WxH ..."] [--build-dir DIR] [--markdown FILE]' >&2
	exit 2
}

seconds=10
sizes="640x360 1280x720 1920x1080 3840x2160"
build_dir=build/linux
markdown=
while (($#)); do
	case "$1" in
	--seconds) seconds="${2:-}" && shift 2 || usage ;;
	--sizes) sizes="${2:-}" && shift 2 || usage ;;
	--build-dir) build_dir="${2:-}" && shift 2 || usage ;;
	--markdown) markdown="${2:-}" && shift 2 || usage ;;
	*) usage ;;
	esac
done
[[ "${seconds}" =~ ^[1-9][0-9]{0,4}$ ]] || usage
for size in ${sizes}; do [[ "${size}" =~ ^[1-9][0-9]{0,4}x[1-9][0-9]{0,4}$ ]] || usage; done

cmake --build "${build_dir}" -j2 --target qrm-soak-host qrm-whole-frames quorrimplus-framegrabber >/dev/null
host="${build_dir}/tools/soak/qrm-soak-host"
tool="${build_dir}/tools/soak/qrm-whole-frames"
work="$(mktemp -d "${TMPDIR:-/tmp}/qrm-whole-frames.XXXXXX")"

busy_pids=()
host_pid=
cleanup() {
	for pid in ${host_pid} "${busy_pids[@]}"; do
		[[ -n "${pid}" ]] && kill "${pid}" 2>/dev/null || true
	done
	rm -rf "${work}"
	return 0
}
trap cleanup EXIT

# The 1.0.0 plug-in, built from its tag into a folder of its own.
old_plugin=
if git rev-parse -q --verify 'v1.0.0^{commit}' >/dev/null; then
	old_build="${build_dir}/plugin-1.0.0"
	if [[ ! -f "${old_build}/obs-plugin/quorrimplus-framegrabber.so" ]]; then
		rm -rf "${old_build}/src"
		mkdir -p "${old_build}/src"
		git archive v1.0.0 | tar -x -C "${old_build}/src"
		cmake -S "${old_build}/src" -B "${old_build}" -DCMAKE_BUILD_TYPE=Release -DQRM_BUILD_TESTS=OFF >/dev/null
		cmake --build "${old_build}" -j2 --target quorrimplus-framegrabber >/dev/null
	fi
	old_plugin="${old_build}/obs-plugin/quorrimplus-framegrabber.so"
else
	echo "whole-frames: tag v1.0.0 is not in this checkout; the fallback is not measured"
fi

start_busy() {
	for _ in 1 2; do
		bash -c 'while :; do :; done' &
		busy_pids+=($!)
	done
}

stop_busy() {
	for pid in "${busy_pids[@]}"; do kill "${pid}" 2>/dev/null || true; done
	for pid in "${busy_pids[@]}"; do wait "${pid}" 2>/dev/null || true; done
	busy_pids=()
}

failures=()
rows=()
# Microseconds as milliseconds; the tool gives -1 when no frame came.
ms() { awk -v us="$1" 'BEGIN { if (us < 0) printf "–"; else printf "%.2f", us / 1000 }'; }
run_one() {
	local mode="$1" plugin="$2" load="$3" size="$4"
	rm -f /dev/shm/qrm_grabber /dev/shm/qrm_grabber.done
	local plugin_args=()
	[[ -n "${plugin}" ]] && plugin_args=(--plugin "${plugin}")
	"${host}" --seconds $((seconds + 30)) --no-ops --size "${size}" "${plugin_args[@]}" >"${work}/host.log" 2>&1 &
	host_pid=$!
	local i
	# libobs starts slowly on the software rasteriser, the more so next to two busy processes.
	[[ "${load}" == busy ]] && start_busy
	for ((i = 0; i < 1800; i++)); do
		grep -q "soak-host: ready" "${work}/host.log" && break
		kill -0 "${host_pid}" 2>/dev/null || break
		sleep 0.1
	done
	if ! grep -q "soak-host: ready" "${work}/host.log"; then
		failures+=("${mode} ${load} ${size}: the host did not start: $(tail -n 3 "${work}/host.log" | tr '\n' ' ')")
		stop_busy
		kill "${host_pid}" 2>/dev/null || true
		host_pid=
		return
	fi
	local line status=0
	line="$("${tool}" --seconds "${seconds}" 2>"${work}/tool.err")" || status=$?
	stop_busy
	kill -TERM "${host_pid}" 2>/dev/null || true
	wait "${host_pid}" 2>/dev/null || true
	host_pid=
	echo "${mode} ${load} ${size}: ${line}"
	# whole-frames: frames F torn T proven P verified V rejected R latency-us median M p99 Q
	read -r _ _ frames _ torn _ proven _ verified _ rejected _ _ median _ p99 <<<"${line}"
	if ((status != 0)) || [[ -z "${frames:-}" ]]; then
		failures+=("${mode} ${load} ${size}: the reader failed (exit ${status})")
		return
	fi
	if [[ "${mode}" == mark ]]; then
		((frames > 0)) || failures+=("${mode} ${load} ${size}: no frame was handed out")
		((torn == 0)) || failures+=("${mode} ${load} ${size}: ${torn} torn frames handed out")
	fi
	local rate
	rate="$(awk -v t="${torn}" -v f="${frames}" 'BEGIN { if (f) printf "%.2f %%", 100 * t / f; else printf "–" }')"
	rows+=("| ${mode} | ${size/x/ × } | ${load} | ${frames} | ${torn} (${rate}) | ${proven} | ${verified} | ${rejected} | $(ms "${median}") | $(ms "${p99}") |")
}

for load in idle busy; do
	for size in ${sizes}; do
		run_one mark "" "${load}" "${size}"
		[[ -n "${old_plugin}" ]] && run_one fallback "${old_plugin}" "${load}" "${size}"
	done
done
[[ ! -e /dev/shm/qrm_grabber && ! -e /dev/shm/qrm_grabber.done ]] ||
	failures+=("an object was left in /dev/shm")

table="| publisher | size | load | frames handed out | torn handed out | proven by the mark | verified by the fallback | torn copies rejected | latency median (ms) | latency p99 (ms) |
|---|---|---|---|---|---|---|---|---|---|
$(printf '%s\n' "${rows[@]}")"
echo
echo "${table}"
[[ -z "${markdown}" ]] || echo "${table}" >"${markdown}"

if ((${#failures[@]})); then
	printf 'whole-frames: FAILED: %s\n' "${failures[@]}" >&2
	exit 1
fi
echo "whole-frames: passed, ${seconds} s per run"
