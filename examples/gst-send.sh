#!/usr/bin/env bash
# Sends the frames of the "QRM+ Frame grabber" to another machine as uncompressed RTP video over
# UDP: every pixel arrives as it was published. examples/gst-receive.sh receives them there.
#
#   examples/gst-send.sh HOST [PORT]        PORT defaults to 5000
#
# Raw video needs width x height x 4 x 30 x 8 bit/s: 640x360 about 220 Mbit/s, 1920x1080 about
# 2 Gbit/s. The receiver has to be told the frame size (printed here when the stream starts).
set -euo pipefail

if (($# < 1 || $# > 2)); then
	echo "usage: $0 HOST [PORT]" >&2
	exit 2
fi
host=$1
port=${2:-5000}

# -v prints the caps; the line of rtpvrawpay's source pad names the width and height to receive.
exec gst-launch-1.0 -v \
	qrmsrc ! rtpvrawpay ! udpsink host="${host}" port="${port}"
