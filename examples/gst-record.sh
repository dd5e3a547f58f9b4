#!/usr/bin/env bash
# Records the frames of the "QRM+ Frame grabber" into an H.264 MP4 file, until Ctrl+C, until the
# publisher sent nothing for 10 s, or for a number of frames.
#
#   examples/gst-record.sh [--size WIDTHxHEIGHT] FILE.mp4 [FRAMES]
#
# The file has one size from start to end, 1280x720 unless --size says otherwise (two even
# numbers): every frame is scaled into it, with black borders where its shape differs, so that
# a publisher that changes size, or starts on a tiny one, still gives a file every player plays
# through. The pixels are 4:2:0 (I420), which every H.264 decoder takes. Prints
# "recording WxH at N fps as SIZE into FILE" at the start and whenever the publisher's size changes.
# When no frame came, it was stopped before the first one reached the file, the file's folder is
# not there, or gst-launch-1.0 failed, it writes no file, says which and exits 1 (or with
# gst-launch-1.0's own exit code, when that failed once frames had come).
#
# -e turns Ctrl+C into an end of stream, so that mp4mux finishes the file. It is written as
# FILE.part and takes its name once finished: a file of that name is always a whole recording.
set -euo pipefail
# shellcheck source=examples/qrmsrc.sh
source "$(dirname "$0")/qrmsrc.sh"

usage() {
	echo "usage: $0 [--size WIDTHxHEIGHT] FILE.mp4 [FRAMES]" >&2
	exit 2
}

size=1280x720
if [[ "${1:-}" == --size ]]; then
	(($# >= 2)) || usage
	size=$2
	shift 2
fi
if (($# < 1 || $# > 2)) || ! [[ "${size}" =~ ^([1-9][0-9]*)x([1-9][0-9]*)$ ]]; then
	usage
fi
width=${BASH_REMATCH[1]}
height=${BASH_REMATCH[2]}
if ((width % 2 || height % 2)); then
	echo "$0: --size takes even numbers: 4:2:0 pixels come in pairs of rows and columns" >&2
	exit 2
fi
file=$1
frames=${2:--1}
folder=$(dirname -- "${file}")
if [[ ! -d ${folder} ]]; then
	echo "$0: the folder ${folder} does not exist: nothing was recorded" >&2
	exit 1
fi
if [[ ! -w ${folder} ]]; then
	echo "$0: cannot write into ${folder}: nothing was recorded" >&2
	exit 1
fi

qrmsrc_find
partial=${file}.part
status=0
qrmsrc_launch recording " as ${size} into ${file}" -e \
	qrmsrc name=source timeout=10000 num-buffers="${frames}" \
	! videoscale add-borders=true ! videoconvert \
	! "video/x-raw, format=I420, width=${width}, height=${height}, pixel-aspect-ratio=1/1" \
	! x264enc speed-preset=veryfast tune=zerolatency ! identity name=frames silent=false ! mp4mux \
	! filesink location="${partial}" || status=$?
if [[ ${qrmsrc_frames} != some ]]; then
	rm -f "${partial}"
	if ((status != 0)); then
		# Its own ERROR line, on standard error, names the cause.
		echo "$0: gst-launch-1.0 failed (exit code ${status}) before the first frame: nothing was recorded" >&2
	elif ${qrmsrc_signalled}; then
		echo "$0: stopped before the first frame reached the file: nothing was recorded" >&2
	else
		[[ ${qrmsrc_frames} == none ]] && qrmsrc_no_frame 10
		echo "$0: nothing was recorded" >&2
	fi
	exit 1
fi
if ((status != 0)); then
	rm -f "${partial}"
	echo "$0: gst-launch-1.0 failed (exit code ${status}): nothing was recorded" >&2
	exit "${status}"
fi
mv -f "${partial}" "${file}"
