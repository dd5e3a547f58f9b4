#!/usr/bin/env bash
# OBS from Flathub, simulated: the demo host with the plug-in in a sandbox that bubblewrap makes
# as flatpak does (a root of its own with the system read-only, /dev and /tmp bound, a new pid
# namespace, /.flatpak-info bound in, and a /dev/shm of its own unless the device "shm" is
# granted), and a reader outside it.
#   - without "shm": OBS's log says once that readers outside cannot see the section, with the
#     override command, and a reader outside finds no section;
#   - with "shm": nothing is said, and a reader outside sees frames arrive.
# usage: flatpak-sandbox.sh DEMO_HOST PLUGIN    (as root; exits 77, skipped, otherwise)
set -euo pipefail
if ((EUID != 0)); then
	echo "flatpak-sandbox: needs root, for the mount namespace and the sandbox" >&2
	exit 77
fi
demo_host=$(realpath "$1") plugin=$(realpath "$2")
if [[ -z ${QRM_IN_PRIVATE_SHM:-} ]]; then
	# The section's name is one for the machine: this test's frames stay in a /dev/shm of its own.
	exec unshare --mount --propagation private env QRM_IN_PRIVATE_SHM=1 bash -c \
		'mount -t tmpfs -o mode=1777 tmpfs /dev/shm && exec bash "$0" "$@"' "$0" "$@"
fi
command -v bwrap >/dev/null || {
	echo "flatpak-sandbox: bwrap missing (Debian's bubblewrap; scripts/install-deps.sh installs it)" >&2
	exit 1
}

work=$(mktemp -d)
host_pid=
cleanup() {
	[[ -n ${host_pid} ]] && kill -KILL "${host_pid}" 2>/dev/null
	rm -rf "${work}"
}
trap cleanup EXIT

notice="OBS runs in a Flatpak sandbox with a /dev/shm of its own: readers outside OBS cannot see the shared memory qrm_grabber. To share it, run 'flatpak override --user --device=shm com.obsproject.Studio' and restart OBS"

# The pid, in our namespace, of the demo host below the sandbox's process.
sandboxed_host_pid() {
	local pid=$1 child
	for child in $(ps -o pid= --ppid "${pid}"); do
		if [[ $(ps -o comm= -p "${child}") == qrm-demo-host ]]; then
			echo "${child}"
			return 0
		fi
		sandboxed_host_pid "${child}" && return 0
	done
	return 1
}

# Waits, for at most a minute, until the file holds the line.
wait_for_line() {
	local file=$1 line=$2 tries=600
	until grep -qF -- "${line}" "${file}" 2>/dev/null; do
		((--tries > 0)) || return 1
		sleep 0.1
	done
}

# Frames arrive in the section outside the sandbox: its header's frame number moves on.
frames_arrive_outside() {
	python3 - <<'PY'
import struct, sys, time
deadline = time.monotonic() + 60
def header():
    try:
        with open("/dev/shm/qrm_grabber", "rb") as f:
            return struct.unpack("<4I", f.read(16))
    except (OSError, struct.error):
        return None
# "capturing" follows the first drawing, which may not have been published yet.
first = header()
while first is None or first[:3] != (640, 360, 2560):
    if time.monotonic() > deadline:
        sys.exit(f"flatpak-sandbox: the section outside holds {first}, not a 640x360 frame")
    time.sleep(0.01)
    first = header()
while header()[3] == first[3]:
    if time.monotonic() > deadline:
        sys.exit("flatpak-sandbox: no new frame outside the sandbox within a minute")
    time.sleep(0.01)
PY
}

failed=0
for devices in "all;" "all;shm;"; do
	case_name="devices=${devices}"
	# A log of each case's own: the previous case's must not answer for this one.
	log=${work}/host-${devices//;/_}.log
	printf '[Application]\nname=com.obsproject.Studio\nruntime=runtime/org.kde.Platform/x86_64/6.8/stable\n\n' \
		>"${work}/flatpak-info"
	printf '[Context]\nshared=network;ipc;\nsockets=x11;wayland;pulseaudio;\ndevices=%s\n' "${devices}" \
		>>"${work}/flatpak-info"
	shm_args=(--tmpfs /dev/shm)
	[[ ${devices} == *shm* ]] && shm_args=()

	bwrap --ro-bind /usr /usr --symlink usr/lib /lib --symlink usr/lib64 /lib64 --symlink usr/bin /bin \
		--symlink usr/sbin /sbin --ro-bind /etc /etc --dev-bind /dev /dev "${shm_args[@]}" --bind /tmp /tmp \
		--proc /proc --unshare-pid --die-with-parent --ro-bind "${work}/flatpak-info" /.flatpak-info \
		--ro-bind "$(dirname "${demo_host}")" "$(dirname "${demo_host}")" \
		--ro-bind "$(dirname "${plugin}")" "$(dirname "${plugin}")" \
		"${demo_host}" --seconds 600 --plugin "${plugin}" >"${log}" 2>&1 &
	sandbox_pid=$!
	if ! wait_for_line "${log}" "qrm-demo-host: capturing"; then
		cat "${log}"
		echo "flatpak-sandbox: ${case_name}: the host never captured" >&2
		exit 1
	fi
	host_pid=$(sandboxed_host_pid "${sandbox_pid}")

	if [[ ${devices} == *shm* ]]; then
		frames_arrive_outside || failed=1
	elif [[ -e /dev/shm/qrm_grabber ]]; then
		echo "flatpak-sandbox: ${case_name}: the section is visible outside a sandbox without shm" >&2
		failed=1
	fi

	# The host stops on SIGTERM and then prints OBS's warnings.
	kill -TERM "${host_pid}"
	wait "${sandbox_pid}" || {
		cat "${log}"
		echo "flatpak-sandbox: ${case_name}: the host failed" >&2
		failed=1
	}
	host_pid=
	said=$(grep -cF -- "${notice}" "${log}" || true)
	expected=1
	[[ ${devices} == *shm* ]] && expected=0
	if ((said != expected)); then
		cat "${log}"
		echo "flatpak-sandbox: ${case_name}: the notice was said ${said} times, not ${expected}" >&2
		failed=1
	fi
	echo "flatpak-sandbox: ${case_name}: notice said ${said} time(s), $([[ ${devices} == *shm* ]] && echo "frames seen outside" || echo "no section outside")"
done
exit "${failed}"
