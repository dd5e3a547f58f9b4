#!/usr/bin/env bash
# Receives what examples/gst-send.sh sends: uncompressed RTP video over UDP, of the size the
# sender publishes, shown in a window, or handed to the GStreamer elements given after the port.
#
#   examples/gst-receive.sh WIDTHxHEIGHT [PORT [ELEMENT...]]
#   examples/gst-receive.sh 1280x720                       # shown in a window
#   examples/gst-receive.sh 1280x720 5000 videoconvert ! x264enc ! mp4mux ! filesink location=in.mp4
#
# The frames arrive as BGRA, exactly as published. A frame of several thousand packets needs a
# large socket buffer: raise net.core.rmem_max (sysctl) for frames of 720p and more.
set -euo pipefail

if (($# < 1)) || ! [[ "$1" =~ ^([0-9]+)x([0-9]+)$ ]]; then
	echo "usage: $0 WIDTHxHEIGHT [PORT [ELEMENT...]]" >&2
	exit 2
fi
width=${BASH_REMATCH[1]}
height=${BASH_REMATCH[2]}
port=${2:-5000}
shift $(($# > 1 ? 2 : 1))
if (($#)); then
	sink=("$@")
else
	sink=(videoconvert ! autovideosink)
fi

caps="application/x-rtp, media=(string)video, clock-rate=(int)90000, encoding-name=(string)RAW"
caps+=", sampling=(string)BGRA, depth=(string)8, width=(string)${width}, height=(string)${height}"
caps+=", colorimetry=(string)SMPTE240M, payload=(int)96"

exec gst-launch-1.0 -e \
	udpsrc port="${port}" buffer-size=67108864 caps="${caps}" \
	! rtpjitterbuffer latency=100 ! rtpvrawdepay ! "${sink[@]}"
