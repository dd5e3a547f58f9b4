#!/usr/bin/env bash
# The main job in one command: installs what is missing (Debian 12, as root), builds the plug-in,
# runs it headless in libobs on an animated test pattern, and watches the frames arrive in the
# "qrm_grabber" shared memory region from outside with qrm-peek, saving one of them as a PNG.
# It also builds the Python module (build/demo/python) and, where GStreamer's development files
# are installed, the GStreamer element qrmsrc (build/demo/gst-qrm), which the examples find there.
#
#   scripts/demo.sh [--seconds N]      N whole seconds of capture, default 5
#
# Exits 0 only if frames arrived; 1 at once, before building, when another process publishes the
# section already (scripts/section-publisher.py), and when no frames arrived; 2 on a bad command line.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=5
while (($#)); do
	case "$1" in
	--seconds)
		seconds="${2:-}"
		shift 2 || true
		;;
	*)
		echo "usage: scripts/demo.sh [--seconds N]" >&2
		exit 2
		;;
	esac
done
if ! [[ "${seconds}" =~ ^[1-9][0-9]{0,4}$ ]]; then
	echo "demo: --seconds takes a whole number of seconds, at least 1" >&2
	exit 2
fi

# What the demo needs: the compiler, libobs with a headless OpenGL runtime (libobs0 pulls in
# neither Mesa's EGL nor its software rasteriser), libwayland for the in-process display, and
# stb for qrm-peek's PNG writer, and numpy for the Python module in build/demo/python.
scripts/install-deps.sh cmake make g++ pkg-config libobs-dev libwayland-dev libegl-mesa0 libgl1-mesa-dri libstb-dev python3-numpy

# Two publishers of one section take turns in it: the watch would count OBS's frames as the demo's.
if owner=$(scripts/section-publisher.py); then
	echo "demo: another process (${owner}) already publishes the shared memory qrm_grabber, OBS with the" \
		"QRM+ Frame grabber filter perhaps: close it, or remove the filter, and run the demo again" >&2
	exit 1
fi

build_dir=build/demo
cmake -S . -B "${build_dir}" -DCMAKE_BUILD_TYPE=Release -DQRM_BUILD_TESTS=OFF >/dev/null
targets=(qrm-demo-host qrm-peek qrm-grabber-python)
# gst-qrm/CMakeLists.txt makes the element's target only where GStreamer's development files are.
if cmake --build "${build_dir}" --target help | grep -w gstqrm >/dev/null; then
	targets+=(gstqrm)
fi
cmake --build "${build_dir}" -j2 --target "${targets[@]}"

host="${build_dir}/tools/headless-host/qrm-demo-host"
peek="${build_dir}/tools/qrm-peek/qrm-peek"
out_dir="$(pwd)/${build_dir}/demo-output"
png="${out_dir}/captured-frame.png"
host_log="${out_dir}/demo-host.log"
watch_log="${out_dir}/qrm-peek-watch.log"
mkdir -p "${out_dir}"
rm -f "${png}" "${host_log}" "${watch_log}"

# The host counts its seconds from its first captured frame, and runs one more than the watch,
# so that the watch's last second is a whole one.
"${host}" --seconds "$((seconds + 1))" >"${host_log}" 2>&1 &
host_pid=$!
watch_pid=
cleanup() {
	[[ -n "${watch_pid}" ]] && kill "${watch_pid}" 2>/dev/null
	kill "${host_pid}" 2>/dev/null
	return 0
}
trap cleanup EXIT

# libobs takes a moment to start on the software rasteriser.
echo "demo: starting libobs headless with the plug-in"
for ((i = 0; i < 600; i++)); do
	grep -q "capturing" "${host_log}" && break
	if ! kill -0 "${host_pid}" 2>/dev/null; then
		echo "demo: the demo host ended before capturing:" >&2
		cat "${host_log}" >&2
		exit 1
	fi
	sleep 0.1
done

echo "demo: qrm-peek --watch --seconds ${seconds}"
"${peek}" --watch --seconds "${seconds}" | tee "${watch_log}" &
watch_pid=$!

# Halfway through, one frame goes to a PNG while the watch goes on.
sleep "$(awk -v s="${seconds}" 'BEGIN { print s / 2 }')"
png_ok=0
"${peek}" --png "${png}" && png_ok=1

wait "${watch_pid}" || true
watch_pid=
host_status=0
wait "${host_pid}" || host_status=$?
trap - EXIT

# The watch prints "Ns: frame WxH stride S, F fps, K skipped" for each second it saw frames in.
read -r frames size fps < <(awk '
	/: frame / { n++; total += $6; size = $3 }
	END { printf "%d %s %.1f\n", total, (size == "" ? "-" : size), (n ? total / n : 0) }' "${watch_log}")

echo
echo "demo: what the reader saw"
echo "  frame size:        ${size}"
echo "  frames per second: ${fps} (${frames} new frames while watching)"
if ((png_ok)); then
	echo "  captured frame:    ${png}"
else
	echo "  captured frame:    none saved"
fi
echo "  demo host:         $(grep -m1 "frames rendered" "${host_log}" || echo "no report, see ${host_log}")"
echo "  from Python:       PYTHONPATH=${build_dir}/python /usr/bin/python3 (import qrm_grabber; see docs/readers.md)"
if [[ " ${targets[*]} " == *" gstqrm "* ]]; then
	echo "  GStreamer element: qrmsrc in ${build_dir}/gst-qrm (GST_PLUGIN_PATH; examples/ find it there)"
else
	echo "  GStreamer element: not built; install GStreamer's development files first:" \
		"scripts/install-deps.sh libgstreamer1.0-dev libgstreamer-plugins-base1.0-dev"
fi

if ((host_status != 0)); then
	echo "demo: the demo host failed (exit ${host_status}); its log is ${host_log}" >&2
	exit 1
fi
if ((frames == 0 || !png_ok)); then
	echo "demo: no frames arrived" >&2
	exit 1
fi
