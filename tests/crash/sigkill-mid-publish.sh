#!/usr/bin/env bash
# A host killed with SIGKILL in the middle of publishing, while readers hold the region; then a new
# host. The readers must survive and see the frame number stand still; the new host must take
# the leftover object over (reuse one that is large enough, replace a smaller one), and a reader
# that follows the contract must get frames again, from the new host (the time that took is
# reported: on a loaded machine it says more about the scheduler than about the code).
#
#   sigkill-mid-publish.sh SOAK_HOST SOAK_READER QRM_PEEK
set -euo pipefail

host="$1"
reader="$2"
peek="$3"
out="$(mktemp -d "${TMPDIR:-/tmp}/qrm-crash.XXXXXX")"
pids=()
cleanup() {
	for pid in "${pids[@]}"; do
		kill -KILL "${pid}" 2>/dev/null || true
	done
	rm -rf "${out}"
}
trap cleanup EXIT

fail() {
	echo "crash test: FAILED: $*" >&2
	for log in "${out}"/*; do
		echo "---- ${log##*/}" >&2
		tail -n 30 "${log}" >&2
	done
	exit 1
}

now_ms() { date +%s%3N; }

# Waits until the awk program finds its line in the file. Each step of the test waits for what it
# needs to have happened, not for a time in which it usually does: a loaded machine (a sanitizer
# build beside busy processes) can take many times longer. The bound only keeps a broken run from
# hanging.
wait_for_line() {
	local file="$1" program="$2"
	shift 2
	for ((i = 0; i < 1200; i++)); do
		awk "$@" "${program}" "${file}" 2>/dev/null && return 0
		sleep 0.1
	done
	return 1
}

# Waits for the host's first frame and prints the time of it.
wait_ready() {
	local pid="$1" log="$2"
	for ((i = 0; i < 1200; i++)); do
		if grep -q "soak-host: ready at" "${log}"; then
			sed -n 's/.*ready at \([0-9]*\).*/\1/p' "${log}"
			return 0
		fi
		kill -0 "${pid}" 2>/dev/null || return 1
		sleep 0.1
	done
	return 1
}

inode_of_region() { stat -c %i /dev/shm/qrm_grabber; }

run_case() {
	local name="$1" first_size="$2" second_size="$3" takeover="$4"
	echo "crash test: ${name}: a ${first_size} host killed, a ${second_size} host after it"
	rm -f /dev/shm/qrm_grabber /dev/shm/qrm_grabber.done "${out}"/*

	"${host}" --seconds 600 --no-ops --size "${first_size}" >"${out}/first-host.log" 2>&1 &
	local first_pid=$!
	pids+=("${first_pid}")
	wait_ready "${first_pid}" "${out}/first-host.log" >/dev/null || fail "${name}: the first host did not start"
	# Both run until they are told to stop, after the new host's frames reached them.
	"${reader}" --seconds 3600 --restarts --events --stall-ms 200 >"${out}/reader.log" 2>"${out}/reader.err" &
	local reader_pid=$!
	"${peek}" --watch >"${out}/watch.log" 2>&1 &
	local watch_pid=$!
	pids+=("${reader_pid}" "${watch_pid}")

	# Killed only once both readers hold the region and have read its frames.
	wait_for_line "${out}/reader.log" '$2 == "frame" { found = 1 } END { exit !found }' ||
		fail "${name}: the reader got no frame from the first host"
	wait_for_line "${out}/watch.log" '/: frame / { found = 1 } END { exit !found }' ||
		fail "${name}: qrm-peek --watch saw no frame of the first host"
	local old_inode killed_at
	old_inode="$(inode_of_region)"
	kill -KILL "${first_pid}"
	killed_at="$(now_ms)"
	wait "${first_pid}" 2>/dev/null || true

	wait_for_line "${out}/reader.log" '$1 >= t && $2 == "stall" { found = 1 } END { exit !found }' -v t="${killed_at}" ||
		fail "${name}: the reader did not see the frame number stand still"
	kill -0 "${reader_pid}" 2>/dev/null || fail "${name}: the validating reader died with the host"
	kill -0 "${watch_pid}" 2>/dev/null || fail "${name}: qrm-peek --watch died with the host"

	"${host}" --seconds 600 --no-ops --size "${second_size}" >"${out}/second-host.log" 2>&1 &
	local second_pid=$!
	pids+=("${second_pid}")
	local second_ready
	second_ready="$(wait_ready "${second_pid}" "${out}/second-host.log")" || fail "${name}: the second host did not start"
	local new_inode
	new_inode="$(inode_of_region)"
	if [[ "${takeover}" == reuse && "${new_inode}" != "${old_inode}" ]]; then
		fail "${name}: the large enough object was replaced"
	elif [[ "${takeover}" == replace && "${new_inode}" == "${old_inode}" ]]; then
		fail "${name}: the too small object was kept"
	fi

	# The killed host's completion mark is taken over, not believed nor left contested: its owner
	# is gone.
	local owner contested
	read -r contested owner < <(od -An -tu4 -j8 -N8 /dev/shm/qrm_grabber.done)
	[[ "${owner}" == "${second_pid}" ]] || fail "${name}: the completion mark's owner is ${owner}, not the new host"
	[[ "${contested}" == 0 ]] || fail "${name}: the completion mark was left contested"

	# The first frame of the new host's size that the reader accepted after that host's first one.
	local new_frame='$1 >= t - 50 && $2 == "frame" && $4 == size { print $1; found = 1; exit } END { exit !found }'
	wait_for_line "${out}/reader.log" "${new_frame}" -v t="${second_ready}" -v size="${second_size}" >/dev/null ||
		fail "${name}: the reader got no frame from the new host"
	wait_for_line "${out}/watch.log" '$0 ~ ": frame " size " " { found = 1 } END { exit !found }' \
		-v size="${second_size}" || fail "${name}: qrm-peek --watch saw no frame of the new host"
	local resumed
	resumed="$(awk -v t="${second_ready}" -v size="${second_size}" "${new_frame}" "${out}/reader.log")"

	local reader_status=0 watch_status=0
	kill -TERM "${reader_pid}" "${watch_pid}"
	wait "${reader_pid}" || reader_status=$?
	wait "${watch_pid}" || watch_status=$?
	((reader_status < 128)) || fail "${name}: the validating reader died of signal $((reader_status - 128))"
	((watch_status < 128)) || fail "${name}: qrm-peek --watch died of signal $((watch_status - 128))"
	((reader_status == 0)) || fail "${name}: the validating reader found violations"
	local delay=$((resumed - second_ready))

	kill -TERM "${second_pid}"
	local host_status=0
	wait "${second_pid}" || host_status=$?
	((host_status == 0)) || fail "${name}: the new host did not shut down cleanly (exit ${host_status})"
	[[ ! -e /dev/shm/qrm_grabber ]] || fail "${name}: /dev/shm/qrm_grabber was left behind"
	[[ ! -e /dev/shm/qrm_grabber.done ]] || fail "${name}: /dev/shm/qrm_grabber.done was left behind"
	echo "crash test: ${name}: readers survived, frames again ${delay} ms after the new host's first frame"
}

run_case "reuse" 640x360 320x180 reuse
run_case "replace" 320x180 640x360 replace
echo "crash test: passed"
