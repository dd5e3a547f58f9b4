#!/usr/bin/env bash
# Records the frames of the "QRM+ Frame grabber" into an H.264 MP4 file, until Ctrl+C, until the
# publisher sent nothing for 10 s, or for a number of frames.
#
#   examples/gst-record.sh FILE.mp4 [FRAMES]
#
# -e turns Ctrl+C into an end of stream, so that mp4mux finishes the file.
set -euo pipefail

if (($# < 1 || $# > 2)); then
	echo "usage: $0 FILE.mp4 [FRAMES]" >&2
	exit 2
fi
file=$1
frames=${2:--1}

exec gst-launch-1.0 -e \
	qrmsrc timeout=10000 num-buffers="${frames}" \
	! videoconvert ! x264enc speed-preset=veryfast tune=zerolatency ! mp4mux \
	! filesink location="${file}"
