#!/usr/bin/python3
"""Reads the frames of the "QRM+ Frame grabber" into OpenCV through GStreamer: Debian's
python3-opencv is built with GStreamer, so cv2.VideoCapture takes a pipeline that starts with
qrmsrc. OpenCV receives BGR frames (numpy arrays of shape (height, width, 3)).

    python3 examples/gst_opencv_capture.py [--frames N] [--save DIR]

Prints each frame's size; with --save, writes each frame to DIR as a PNG. Ends after N frames, or
when no frame came for 10 s. A frame that cannot be saved (DIR not there, a full disk) ends it with
the cause and exit code 1, and leaves no part of that file.

OpenCV does not report a pipeline it cannot build: without qrmsrc it waits for ever, and without a
frame it prints GStreamer's assertions. So GStreamer is asked first, through examples/qrmsrc.sh,
which also takes the element from this checkout's build tree when it is not installed, and waits
for a first frame.
"""

import argparse
import os
import subprocess
import sys

import cv2

# videoconvert turns BGRA into the BGR that OpenCV asks appsink for.
PIPELINE = "qrmsrc timeout=10000 ! videoconvert ! appsink"


def save_png(path, frame):
    """Writes the frame as a PNG, or says why it could not and leaves no part of it. Not
    cv2.imwrite: its False names no cause, and it can even miss a full disk."""
    encoded, png = cv2.imencode(".png", frame)
    if not encoded:
        print(f"cannot write {path}: OpenCV could not encode the frame as a PNG", file=sys.stderr)
        return False
    try:
        with open(path, "wb") as file:
            file.write(png.tobytes())
    except OSError as error:
        try:
            os.remove(path)
        except OSError:
            pass
        print(f"cannot write {path}: {error.strerror}", file=sys.stderr)
        return False
    return True


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--frames", type=int, default=0, help="stop after this many frames (0: no limit)")
    parser.add_argument("--save", metavar="DIR", help="write each frame as DIR/frame-NNNNN.png")
    args = parser.parse_args()
    if args.save and not os.path.isdir(args.save):
        print(f"cannot save into {args.save}: " + ("Not a directory" if os.path.exists(args.save)
                                                   else "No such file or directory"), file=sys.stderr)
        return 1

    # Before OpenCV starts GStreamer, which reads GST_PLUGIN_PATH once. The helper says why not.
    found = subprocess.run([os.path.join(os.path.dirname(os.path.abspath(__file__)), "qrmsrc.sh"), "--wait-frame", "10"],
                           stdout=subprocess.PIPE, text=True)
    if found.returncode != 0:
        return 1
    if found.stdout.strip():
        os.environ["GST_PLUGIN_PATH"] = found.stdout.strip()

    capture = cv2.VideoCapture(PIPELINE, cv2.CAP_GSTREAMER)
    if not capture.isOpened():
        print("cannot open the pipeline " + PIPELINE, file=sys.stderr)
        return 1
    count = 0
    while args.frames == 0 or count < args.frames:
        ok, frame = capture.read()
        if not ok:
            break
        print(f"frame {count}: {frame.shape[1]}x{frame.shape[0]}", flush=True)
        if args.save and not save_png(os.path.join(args.save, f"frame-{count:05d}.png"), frame):
            capture.release()
            return 1
        count += 1
    capture.release()
    if not count:
        print("no frame came within 10 s: is the filter on a source that is shown?", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
