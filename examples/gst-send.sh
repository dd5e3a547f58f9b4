#!/usr/bin/env bash
# Sends the frames of the "QRM+ Frame grabber" to another machine as uncompressed RTP video over
# UDP: every pixel arrives as it was published. examples/gst-receive.sh receives them there.
#
#   examples/gst-send.sh HOST [PORT]        PORT defaults to 5000
#
# Raw video needs width x height x 4 x 30 x 8 bit/s: 640x360 about 220 Mbit/s, 1920x1080 about
# 2 Gbit/s. The receiver has to be told the frame size: "sending WxH at N fps to HOST:PORT" is
# printed when the stream starts, and again whenever the size changes.
set -euo pipefail
# shellcheck source=examples/qrmsrc.sh
source "$(dirname "$0")/qrmsrc.sh"

if (($# < 1 || $# > 2)); then
	echo "usage: $0 HOST [PORT]" >&2
	exit 2
fi
host=$1
port=${2:-5000}

qrmsrc_find
# -v reports caps as they are set; qrmsrc_sizes makes the source's into the one line above.
status=0
qrmsrc_launch sending " to ${host}:${port}" \
	qrmsrc name=source ! rtpvrawpay ! udpsink host="${host}" port="${port}" || status=$?
exit "${status}"
