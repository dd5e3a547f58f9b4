#!/usr/bin/env python3
"""Shows the frames of the "QRM+ Frame grabber" OBS filter in a window, with the frames per
second and the frame number drawn over the picture.

    python3 examples/live_view.py [--seconds N] [--timeout S]

Needs the qrm_grabber module and OpenCV, both for Debian's python3 (/usr/bin/python3):
python3-qrm-grabber, or in a checkout the module of its newest build (build/demo, made by
scripts/demo.sh, or the presets linux and linux-release), or in the unpacked Linux tarball its
python/ folder, and python3-opencv. Press q or Esc in
the window to quit. The window opens with the first frame; until then, and when no new frame came
for the timeout, it says on standard error what the section holds, and at the timeout it exits 1.
"""

import argparse
import collections
import glob
import os
import sys
import time

WINDOW = "QRM+ live view"


def import_modules():
    """cv2 and qrm_grabber, the latter from the checkout's newest build when it is not installed;
    a missing one ends the program with one line that says what to do."""
    try:
        import cv2
    except ImportError:
        sys.exit("live_view.py: OpenCV (cv2) is missing: install python3-opencv and run this with Debian's "
                 "python3, /usr/bin/python3")
    try:
        import qrm_grabber
        return cv2, qrm_grabber
    except ImportError:
        pass
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    # A checkout's builds, or the unpacked tarball's module beside this folder.
    builds = [os.path.join(root, "build", name, "python") for name in ("demo", "linux", "linux-release")]
    builds.append(os.path.join(root, "python"))
    builds = [path for path in builds if glob.glob(os.path.join(path, "qrm_grabber", "__init__.py"))]
    if builds:
        sys.path.insert(0, max(builds, key=lambda path: os.path.getmtime(os.path.join(path, "qrm_grabber"))))
        try:
            import qrm_grabber
            return cv2, qrm_grabber
        except (ImportError, OSError):
            pass
    sys.exit("live_view.py: the module qrm_grabber is missing: install python3-qrm-grabber, build it with "
             "scripts/demo.sh, or set PYTHONPATH to the python folder of a build (PYTHONPATH=build/demo/python)")


def describe(reader):
    reason = reader.reason if reader.state() != "frame" else ""
    return f"the section is {reader.state()}" + (f" ({reason})" if reason else "")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--seconds", type=float, default=0,
                        help="quit after this many seconds (default: run until closed)")
    parser.add_argument("--timeout", type=float, default=30,
                        help="quit with exit code 1 when no new frame came for this many seconds (default 30)")
    args = parser.parse_args()
    cv2, qrm_grabber = import_modules()

    started = time.monotonic()
    # Arrival times of the frames of the last second.
    arrivals = collections.deque()
    window = False
    timed_out = True
    with qrm_grabber.Reader(timeout=args.timeout) as reader:
        if reader.state() != "frame":
            print(f"live_view.py: waiting up to {args.timeout:g} s for a frame: {describe(reader)}",
                  file=sys.stderr, flush=True)
        for frame in reader:
            now = time.monotonic()
            arrivals.append(now)
            while arrivals[0] < now - 1.0:
                arrivals.popleft()

            image = cv2.cvtColor(frame.pixels, cv2.COLOR_BGRA2BGR)
            text = f"{len(arrivals)} fps   frame #{frame.number}"
            for color, thickness in (((0, 0, 0), 4), ((255, 255, 255), 1)):
                cv2.putText(image, text, (10, 30), cv2.FONT_HERSHEY_SIMPLEX, 0.8, color, thickness, cv2.LINE_AA)
            if not window:
                cv2.namedWindow(WINDOW, cv2.WINDOW_AUTOSIZE | cv2.WINDOW_GUI_NORMAL)
                window = True
            cv2.imshow(WINDOW, image)

            if cv2.waitKey(1) & 0xFF in (ord("q"), 27):
                timed_out = False
                break
            if args.seconds and now - started >= args.seconds:
                timed_out = False
                break
        if timed_out:
            print(f"live_view.py: no new frame came for {args.timeout:g} s: {describe(reader)}. Is OBS running, "
                  "with the filter \"QRM+ Frame grabber\" on a source that is shown?", file=sys.stderr)
    if window:
        cv2.destroyAllWindows()
    return 1 if timed_out else 0


if __name__ == "__main__":
    sys.exit(main())
