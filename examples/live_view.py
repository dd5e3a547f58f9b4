#!/usr/bin/env python3
"""Shows the frames of the "QRM+ Frame grabber" OBS filter in a window, with the frames per
second and the frame number drawn over the picture.

    python3 examples/live_view.py [--seconds N] [--timeout S]

Needs the qrm_grabber module (see the README) and OpenCV (Debian: python3-opencv). Press q or
Esc in the window to quit.
"""

import argparse
import collections
import time

import cv2
import qrm_grabber

WINDOW = "QRM+ live view"


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--seconds", type=float, default=0,
                        help="quit after this many seconds (default: run until closed)")
    parser.add_argument("--timeout", type=float, default=30,
                        help="quit when no new frame came for this many seconds (default 30)")
    args = parser.parse_args()

    started = time.monotonic()
    # Arrival times of the frames of the last second.
    arrivals = collections.deque()
    cv2.namedWindow(WINDOW, cv2.WINDOW_AUTOSIZE | cv2.WINDOW_GUI_NORMAL)
    with qrm_grabber.Reader(timeout=args.timeout) as reader:
        for frame in reader:
            now = time.monotonic()
            arrivals.append(now)
            while arrivals[0] < now - 1.0:
                arrivals.popleft()

            image = cv2.cvtColor(frame.pixels, cv2.COLOR_BGRA2BGR)
            text = f"{len(arrivals)} fps   frame #{frame.number}"
            for color, thickness in (((0, 0, 0), 4), ((255, 255, 255), 1)):
                cv2.putText(image, text, (10, 30), cv2.FONT_HERSHEY_SIMPLEX, 0.8, color, thickness, cv2.LINE_AA)
            cv2.imshow(WINDOW, image)

            if cv2.waitKey(1) & 0xFF in (ord("q"), 27):
                break
            if args.seconds and now - started >= args.seconds:
                break
    cv2.destroyAllWindows()


if __name__ == "__main__":
    main()
