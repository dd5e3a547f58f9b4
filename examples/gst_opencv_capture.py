#!/usr/bin/python3
"""Reads the frames of the "QRM+ Frame grabber" into OpenCV through GStreamer: Debian's
python3-opencv is built with GStreamer, so cv2.VideoCapture takes a pipeline that starts with
qrmsrc. OpenCV receives BGR frames (numpy arrays of shape (height, width, 3)).

    python3 examples/gst_opencv_capture.py [--frames N] [--save DIR]

Prints each frame's size; with --save, writes each frame to DIR as a PNG. Ends after N frames, or
when no frame came for 10 s.
"""

import argparse
import os
import sys

import cv2

# videoconvert turns BGRA into the BGR that OpenCV asks appsink for.
PIPELINE = "qrmsrc timeout=10000 ! videoconvert ! appsink"


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--frames", type=int, default=0, help="stop after this many frames (0: no limit)")
    parser.add_argument("--save", metavar="DIR", help="write each frame as DIR/frame-NNNNN.png")
    args = parser.parse_args()

    capture = cv2.VideoCapture(PIPELINE, cv2.CAP_GSTREAMER)
    if not capture.isOpened():
        print("cannot open the pipeline: is qrmsrc on GST_PLUGIN_PATH?", file=sys.stderr)
        return 1
    count = 0
    while args.frames == 0 or count < args.frames:
        ok, frame = capture.read()
        if not ok:
            break
        print(f"frame {count}: {frame.shape[1]}x{frame.shape[0]}", flush=True)
        if args.save:
            cv2.imwrite(os.path.join(args.save, f"frame-{count:05d}.png"), frame)
        count += 1
    capture.release()
    return 0 if count else 1


if __name__ == "__main__":
    sys.exit(main())
