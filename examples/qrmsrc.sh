#!/usr/bin/env bash
# What the GStreamer examples share. Sourced by the shell examples; run as a program (as
# gst_opencv_capture.py does), it prints the GST_PLUGIN_PATH under which GStreamer finds qrmsrc:
#
#   examples/qrmsrc.sh [--wait-frame SECONDS]
#
# With --wait-frame it also waits up to SECONDS for a frame (qrmsrc_wait_frame), and fails with
# its line without one.
#
# qrmsrc_find: makes sure GStreamer finds the element. Installed (gstreamer1.0-qrm, or
# cmake --install ... --component gstreamer) or already on GST_PLUGIN_PATH, nothing changes;
# otherwise the element of this checkout's newest build (build/demo, made by scripts/demo.sh, or
# the presets linux and linux-release), or in the unpacked Linux tarball its own, goes in front
# of GST_PLUGIN_PATH. Neither: one line on
# standard error says what to do, and it returns 1.
#
# qrmsrc_sizes TEXT [AFTER]: a filter for the output of `gst-launch-1.0 -v` with a source named
# "source": prints "TEXT WxH at N fps" followed by AFTER each time the source's size changes (a
# renegotiation can set the same caps again), drops the rest of the -v property dump and passes
# every other line. Returns 1 when the source never set its caps: no frame came. A pipeline with an
# `identity name=frames silent=false` says, through -v, each frame that passes it: there, the
# filter returns 2 when frames came but none passed that element (a recording stopped before its
# first frame reached the file).
#
# qrmsrc_launch TEXT AFTER ARGS...: runs `gst-launch-1.0 -v ARGS` with its output through
# qrmsrc_sizes TEXT AFTER, and returns gst-launch-1.0's exit code once both have ended, so that
# nothing is printed after the script returns; qrmsrc_frames says what came: "none" (no frame),
# "unrecorded" (frames, but none passed the identity named frames) or "some".
# gst-launch-1.0 runs in a session of its own, and SIGINT or SIGTERM to the script reaches it once,
# as SIGINT: Ctrl+C in the terminal, or a kill of the script's process, ends the pipeline as
# Ctrl+C would (with -e, finishing the file), never twice.
#
# qrmsrc_wait_frame SECONDS: waits up to SECONDS for a frame from qrmsrc, in a pipeline of its own
# that ends with it. Without one, one line on standard error says so and it returns 1: a program
# that would stop on a pipeline without caps (OpenCV warns with GStreamer's assertions) asks first.

qrmsrc_find() {
	if ! command -v gst-inspect-1.0 >/dev/null; then
		echo "gst-inspect-1.0 not found: install gstreamer1.0-tools (scripts/install-deps.sh gstreamer1.0-tools)" >&2
		return 1
	fi
	# Not --exists: that also wants the element's version to be at least GStreamer's own.
	gst-inspect-1.0 qrmsrc >/dev/null 2>&1 && return 0

	local root newest="" dir
	root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
	# A checkout's builds (not build/linux-sanitize: its element needs AddressSanitizer in the
	# program that loads it), or the unpacked tarball's element beside this folder.
	for dir in "${root}"/build/{demo,linux,linux-release}/gst-qrm "${root}"/lib{/x86_64-linux-gnu,}/gstreamer-1.0; do
		if [[ -f "${dir}/libgstqrm.so" && (-z "${newest}" || "${dir}/libgstqrm.so" -nt "${newest}/libgstqrm.so") ]]; then
			newest=${dir}
		fi
	done
	if [[ -n "${newest}" ]]; then
		export GST_PLUGIN_PATH="${newest}${GST_PLUGIN_PATH:+:${GST_PLUGIN_PATH}}"
		gst-inspect-1.0 qrmsrc >/dev/null 2>&1 && return 0
	fi
	echo "GStreamer has no element qrmsrc: build it with scripts/demo.sh (with GStreamer's development files" \
		"installed), install gstreamer1.0-qrm, or set GST_PLUGIN_PATH to the folder that holds libgstqrm.so" >&2
	return 1
}

qrmsrc_no_frame() {
	echo "no frame came within $1 s: is OBS running, with the filter \"QRM+ Frame grabber\" on a source" \
		"that is shown? (qrm-peek says what the section holds)" >&2
}

qrmsrc_wait_frame() {
	local said
	said=$(gst-launch-1.0 -v qrmsrc name=source timeout=$(($1 * 1000)) num-buffers=1 ! fakesink 2>/dev/null) || true
	if [[ "${said}" != */GstPipeline:*:source.GstPad:src:\ caps\ =\ * ]]; then
		qrmsrc_no_frame "$1"
		return 1
	fi
}

qrmsrc_launch() {
	local text=$1 after=$2 pipe filter status=0 filtered=0
	shift 2
	# Trapped before gst-launch-1.0 starts, so that a signal at any time ends the pipeline, never
	# the script alone; one that comes before its process id is known is passed on once it is.
	qrmsrc_gst="" qrmsrc_signalled=false
	trap 'qrmsrc_signalled=true; [[ -z ${qrmsrc_gst} ]] || kill -INT "${qrmsrc_gst}" 2>/dev/null' INT TERM
	pipe=$(mktemp -d)
	mkfifo "${pipe}/output"
	qrmsrc_sizes "${text}" "${after}" <"${pipe}/output" &
	filter=$!
	setsid gst-launch-1.0 -v "$@" >"${pipe}/output" &
	qrmsrc_gst=$!
	! ${qrmsrc_signalled} || kill -INT "${qrmsrc_gst}" 2>/dev/null
	# Not `wait` alone: a trapped signal ends it early, with no way to tell that from an exit code
	# of gst-launch-1.0's. The shell reaps the process as it ends and keeps its status for the wait.
	while kill -0 "${qrmsrc_gst}" 2>/dev/null; do
		sleep 0.1
	done
	wait "${qrmsrc_gst}" || status=$?
	trap - INT TERM
	wait "${filter}" || filtered=$?
	rm -rf "${pipe}"
	# shellcheck disable=SC2034 # read by the examples that source this
	case ${filtered} in
	0) qrmsrc_frames=some ;;
	2) qrmsrc_frames=unrecorded ;;
	*) qrmsrc_frames=none ;;
	esac
	return "${status}"
}

qrmsrc_sizes() {
	local text=$1 after=${2:-} line width height fps said="" saying counting=false passed=false
	# Ctrl+C in the terminal reaches this filter too; it must outlive gst-launch-1.0, which still
	# writes while it finishes the stream.
	trap '' INT
	while IFS= read -r line; do
		if [[ "${line}" == /GstPipeline:*:source.GstPad:src:\ caps\ =\ * ]]; then
			width='?' height='?' fps='?'
			[[ "${line}" =~ width=\(int\)([0-9]+) ]] && width=${BASH_REMATCH[1]}
			[[ "${line}" =~ height=\(int\)([0-9]+) ]] && height=${BASH_REMATCH[1]}
			if [[ "${line}" =~ framerate=\(fraction\)([0-9]+)/([0-9]+) ]]; then
				fps=$(awk -v n="${BASH_REMATCH[1]}" -v d="${BASH_REMATCH[2]}" 'BEGIN { printf "%.4g", d ? n / d : 0 }')
			fi
			saying="${text} ${width}x${height} at ${fps} fps${after}"
			[[ "${saying}" == "${said}" ]] || echo "${saying}"
			said=${saying}
		elif [[ "${line}" == /GstPipeline:*/GstIdentity:frames:\ last-message\ =\ * ]]; then
			counting=true
			[[ "${line}" == *"last-message = chain "* ]] && passed=true
		elif [[ "${line}" != /GstPipeline:* ]]; then
			printf '%s\n' "${line}"
		fi
	done
	[[ -n "${said}" ]] || return 1
	! ${counting} || ${passed} || return 2
}

if [[ "${BASH_SOURCE[0]}" == "$0" ]]; then
	set -euo pipefail
	if (($# == 2)) && [[ "$1" == --wait-frame && "$2" =~ ^[1-9][0-9]*$ ]]; then
		qrmsrc_find
		qrmsrc_wait_frame "$2"
	elif (($#)); then
		echo "usage: $0 [--wait-frame SECONDS]" >&2
		exit 2
	else
		qrmsrc_find
	fi
	printf '%s\n' "${GST_PLUGIN_PATH:-}"
fi
