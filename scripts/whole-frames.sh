#!/usr/bin/env bash
# Whole frames, measured: a headless host publishes the soak's counter pattern at a steady size
# while qrm-whole-frames reads it through the reader library and counts the torn frames it was
# handed. At each size, under each load, and for two publishers:
#
# - mark:     this tree's plug-in, which writes the completion mark; any torn frame fails the run,
#             and so does a run that was handed no frame;
# - fallback: the 1.0.0 plug-in, which writes none, so the reader falls back to settling and
#             verifying its copies; its rate is reported, not judged (but a frame proven by a
#             mark means the revision is not 1.0.0, and fails). Its revision: --old-rev, else the
#             commit in packaging/1.0.0-commit, else the tag v1.0.0; left out, with a note, where
#             none of them is in the checkout.
#
# Loads:
# - idle:    nothing else of ours runs;
# - busy2, busy4: two or four busy processes compete for the processor;
# - starved: libobs's graphics thread, which renders and runs the filter that writes the frame
#            and its mark, at SCHED_IDLE on CPU 0 beside a busy loop pinned there, the reader
#            pinned to CPU 1. The loop spins 20 ms and rests 5 ms: the publisher runs only in
#            those rests and is stopped for 20 ms wherever it is, in the middle of a frame too, as
#            in a container whose CPU share is used up. (Beside a loop that never rests, a
#            SCHED_IDLE graphics thread makes a frame or two a second at 720p and 1080p.) The
#            script checks that the thread the host starved is libobs's graphics thread, at
#            SCHED_IDLE on CPU 0 alone. Needs two CPUs. The reader reads on past the run's time
#            until it was handed ten frames, for a minute at most.
#
# Places, where the publisher and the reader run (idle and busy loads only; the starved load's
# checks need the host in the script's own pid namespace):
# - host:      both in the script's namespaces;
# - sandbox:   the publisher in a Flatpak-like sandbox (bwrap: a root and a pid namespace of its
#              own, the host's /dev/shm granted), where it is pid 2;
# - container: the reader in a pid namespace of its own with its own /proc (unshare).
#
#   scripts/whole-frames.sh [--seconds N] [--sizes "WxH ..."] [--loads "LOAD ..."]
#                           [--places "PLACE ..."] [--old-rev REV] [--build-dir DIR] [--markdown FILE]
#
# Prints one line per run and a Markdown table (also written to FILE).
set -euo pipefail
cd "$(dirname "$0")/.."

usage() {
	echo 'usage: scripts/whole-frames.sh [--seconds N] [--sizes "WxH ..."] [--loads "idle busy2 busy4 starved"]' >&2
	echo '                               [--places "host sandbox container"] [--old-rev REV] [--build-dir DIR]' >&2
	echo '                               [--markdown FILE]' >&2
	exit 2
}

seconds=10
sizes="640x360 1280x720 1920x1080 3840x2160"
loads="idle busy2 busy4 starved"
places="host"
old_rev=
build_dir=build/linux
markdown=
while (($#)); do
	case "$1" in
	--seconds) seconds="${2:-}" && shift 2 || usage ;;
	--sizes) sizes="${2:-}" && shift 2 || usage ;;
	--loads) loads="${2:-}" && shift 2 || usage ;;
	--places) places="${2:-}" && shift 2 || usage ;;
	--old-rev) old_rev="${2:-}" && shift 2 || usage ;;
	--build-dir) build_dir="${2:-}" && shift 2 || usage ;;
	--markdown) markdown="${2:-}" && shift 2 || usage ;;
	*) usage ;;
	esac
done
[[ "${seconds}" =~ ^[1-9][0-9]{0,4}$ ]] || usage
for size in ${sizes}; do [[ "${size}" =~ ^[1-9][0-9]{0,4}x[1-9][0-9]{0,4}$ ]] || usage; done
for load in ${loads}; do [[ "${load}" =~ ^(idle|busy2|busy4|starved)$ ]] || usage; done
for place in ${places}; do [[ "${place}" =~ ^(host|sandbox|container)$ ]] || usage; done
if [[ " ${loads} " == *" starved "* ]] && (($(nproc) < 2)); then
	echo "whole-frames: one CPU only; the starved case needs two and is left out"
	loads="${loads//starved/}"
fi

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

# The 1.0.0 plug-in, built from its revision into a folder of its own.
if [[ -z "${old_rev}" && -f packaging/1.0.0-commit ]]; then
	old_rev="$(grep -v '^#' packaging/1.0.0-commit | head -n 1)"
fi
old_rev="${old_rev:-v1.0.0}"
old_plugin=
if old_commit="$(git rev-parse -q --verify "${old_rev}^{commit}")"; then
	old_build="${build_dir}/plugin-1.0.0"
	if [[ ! -f "${old_build}/obs-plugin/quorrimplus-framegrabber.so" ||
		"$(cat "${old_build}/commit" 2>/dev/null)" != "${old_commit}" ]]; then
		rm -rf "${old_build}"
		mkdir -p "${old_build}/src"
		git archive "${old_commit}" | tar -x -C "${old_build}/src"
		cmake -S "${old_build}/src" -B "${old_build}" -DCMAKE_BUILD_TYPE=Release -DQRM_BUILD_TESTS=OFF >/dev/null
		cmake --build "${old_build}" -j2 --target quorrimplus-framegrabber >/dev/null
		echo "${old_commit}" >"${old_build}/commit"
	fi
	old_plugin="${old_build}/obs-plugin/quorrimplus-framegrabber.so"
else
	echo "whole-frames: ${old_rev} is not in this checkout; the fallback is not measured"
fi


# Busy processes for the load: any number of them anywhere, or one pinned to CPU 0 for the
# starved graphics thread.
start_busy() {
	local load="$1" count=0 i
	case "${load}" in
	busy2) count=2 ;;
	busy4) count=4 ;;
	starved)
		# Spins 20 ms, rests 5 ms; bash's own clock, so that the spin starts no process.
		taskset -c 0 bash -c 'while :; do
			end=$((${EPOCHREALTIME//[.,]/} + 20000))
			while ((${EPOCHREALTIME//[.,]/} < end)); do :; done
			sleep 0.005
		done' &
		busy_pids+=($!)
		;;
	esac
	for ((i = 0; i < count; i++)); do
		bash -c 'while :; do :; done' &
		busy_pids+=($!)
	done
}

stop_busy() {
	for pid in "${busy_pids[@]}"; do kill "${pid}" 2>/dev/null || true; done
	for pid in "${busy_pids[@]}"; do wait "${pid}" 2>/dev/null || true; done
	busy_pids=()
}

# Empty unless the host starved libobs's graphics thread as asked: SCHED_IDLE, CPU 0 alone.
starved_wrongly() {
	local tid comm policy cpus
	tid="$(sed -n 's/^soak-host: starved thread \([0-9]*\) .*/\1/p' "${work}/host.log")"
	[[ -n "${tid}" ]] || {
		echo "the host starved no thread"
		return
	}
	comm="$(cat "/proc/${host_pid}/task/${tid}/comm" 2>/dev/null || true)"
	policy="$(chrt -p "${tid}" 2>/dev/null | sed -n 's/.*scheduling policy: //p')"
	cpus="$(taskset -c -p "${tid}" 2>/dev/null | sed -n 's/.*affinity list: //p')"
	# The kernel keeps 15 bytes of libobs's "libobs: graphics thread".
	[[ "${comm}" == "libobs: graphic" && "${policy}" == SCHED_IDLE && "${cpus}" == 0 ]] ||
		echo "thread ${tid} is '${comm}' at ${policy:-?} on cpus ${cpus:-?}"
}

# What the publisher and the reader are started through, by place.
publisher_wrap=()
reader_wrap=()
wrap_for() {
	publisher_wrap=()
	reader_wrap=()
	case "$1" in
	sandbox) publisher_wrap=(bwrap --bind / / --unshare-pid --die-with-parent --proc /proc --dev /dev
		--bind /dev/shm /dev/shm --) ;;
	container) reader_wrap=(unshare --pid --fork --mount-proc) ;;
	esac
}

# The process a wrapper runs at the end of its chain (bwrap's own first process starts it), so
# that the host can be asked to stop, and closes its section, rather than be killed with it.
innermost() {
	local pid="$1" child
	while child="$(cat "/proc/${pid}/task/${pid}/children" 2>/dev/null)" && [[ -n "${child}" ]]; do
		pid="${child%% *}"
	done
	echo "${pid}"
}

failures=()
rows=()
# Microseconds as milliseconds; the tool gives -1 when no frame came.
ms() { awk -v us="$1" 'BEGIN { if (us < 0) printf "–"; else printf "%.2f", us / 1000 }'; }
run_one() {
	local mode="$1" plugin="$2" load="$3" size="$4" place="${5:-host}"
	rm -f /dev/shm/qrm_grabber /dev/shm/qrm_grabber.done
	wrap_for "${place}"
	# The reader may read on for up to a minute (below); the host outlives it.
	local host_args=(--seconds $((seconds + 90)) --no-ops --size "${size}") reader=("${tool}" --seconds "${seconds}")
	[[ -n "${plugin}" ]] && host_args+=(--plugin "${plugin}")
	if [[ "${load}" == starved ]]; then
		host_args+=(--starve-render 0)
		# A starved publisher may finish a frame a second or fewer: read on until ten came.
		reader=(taskset -c 1 "${tool}" --seconds "${seconds}" --min-frames 10)
	fi
	reader=("${reader_wrap[@]}" "${reader[@]}")
	local i attempt ended=""
	# libobs starts slowly on the software rasteriser, the more so next to busy processes.
	[[ "${load}" == busy* ]] && start_busy "${load}"
	# A host that ends before it is ready, without a word, is started once more; what it ended
	# with is kept for the report if the second one does the same.
	for attempt in 1 2; do
		"${publisher_wrap[@]}" "${host}" "${host_args[@]}" >"${work}/host.log" 2>&1 &
		host_pid=$!
		for ((i = 0; i < 1800; i++)); do
			grep -qs "soak-host: ready" "${work}/host.log" && break
			kill -0 "${host_pid}" 2>/dev/null || break
			sleep 0.1
		done
		grep -qs "soak-host: ready" "${work}/host.log" && break
		kill -0 "${host_pid}" 2>/dev/null && break
		local code=0
		wait "${host_pid}" 2>/dev/null || code=$?
		ended+="attempt ${attempt} ended with status ${code}; "
		echo "whole-frames: ${mode} ${load} ${size}: the host ended before it was ready (status ${code})" >&2
	done
	local wrong=
	if grep -q "soak-host: ready" "${work}/host.log" && [[ "${load}" == starved ]]; then
		start_busy starved
		wrong="$(starved_wrongly)"
	fi
	if ! grep -q "soak-host: ready" "${work}/host.log" || [[ -n "${wrong}" ]]; then
		failures+=("${mode} ${load} ${size}: the host did not start as asked: ${wrong:-${ended}$(tail -n 3 "${work}/host.log" | tr '\n' ' ')}")
		stop_busy
		kill "${host_pid}" 2>/dev/null || true
		wait "${host_pid}" 2>/dev/null || true
		host_pid=
		return
	fi
	local line status=0
	line="$("${reader[@]}" 2>"${work}/tool.err")" || status=$?
	stop_busy
	kill -TERM "$(innermost "${host_pid}")" 2>/dev/null || true
	wait "${host_pid}" 2>/dev/null || true
	host_pid=
	echo "${mode} ${place} ${load} ${size}: ${line}"
	# whole-frames: frames F torn T proven P verified V rejected R latency-us median M p99 Q timeouts W
	read -r _ _ frames _ torn _ proven _ verified _ rejected _ _ median _ p99 _ timeouts <<<"${line}"
	if ((status != 0)) || [[ -z "${timeouts:-}" ]]; then
		failures+=("${mode} ${load} ${size}: the reader failed (exit ${status})")
		return
	fi
	if [[ "${mode}" == mark ]]; then
		((frames > 0)) || failures+=("${mode} ${load} ${size}: no frame was handed out")
		((torn == 0)) || failures+=("${mode} ${load} ${size}: ${torn} torn frames handed out")
	elif ((proven > 0)); then
		failures+=("${mode} ${load} ${size}: ${old_rev} wrote a completion mark; it is not the 1.0.0 publisher")
	fi
	local rate
	rate="$(awk -v t="${torn}" -v f="${frames}" 'BEGIN { if (f) printf "%.2f %%", 100 * t / f; else printf "–" }')"
	rows+=("| ${mode} | ${place} | ${size/x/ × } | ${load} | ${frames} | ${torn} (${rate}) | ${proven} | ${verified} | ${rejected} | ${timeouts} | $(ms "${median}") | $(ms "${p99}") |")
}

for place in ${places}; do
	for load in ${loads}; do
		[[ "${place}" != host && "${load}" == starved ]] && continue
		for size in ${sizes}; do
			run_one mark "" "${load}" "${size}" "${place}"
			[[ -n "${old_plugin}" ]] && run_one fallback "${old_plugin}" "${load}" "${size}" "${place}"
		done
	done
done
[[ ! -e /dev/shm/qrm_grabber && ! -e /dev/shm/qrm_grabber.done ]] ||
	failures+=("an object was left in /dev/shm")

table="| publisher | place | size | load | frames handed out | torn handed out | proven by the mark | verified by the fallback | torn copies rejected | waits of 1 s without a frame | latency p50 (ms) | latency p99 (ms) |
|---|---|---|---|---|---|---|---|---|---|---|---|
$(printf '%s\n' "${rows[@]}")"
echo
echo "${table}"
[[ -z "${markdown}" ]] || echo "${table}" >"${markdown}"

if ((${#failures[@]})); then
	printf 'whole-frames: FAILED: %s\n' "${failures[@]}" >&2
	exit 1
fi
echo "whole-frames: passed, ${seconds} s per run"
