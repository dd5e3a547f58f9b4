#!/usr/bin/python3
"""examples/live_view.py as a user sees it: its window on an X server (Xvfb), next to the demo
host (run through with-demo-host.py). A screenshot of the screen must show the pattern's four
quadrant colours and the text over them; it is saved as a PNG.

    live-view-test.py LIVE_VIEW_PY SCREENSHOT_PNG
"""

import os
import subprocess
import sys
import tempfile
import time

import cv2
import numpy

# The pattern's quadrants as RGB.
QUADRANTS = [(0xFF, 0x40, 0x00), (0x00, 0xC0, 0x60), (0x20, 0x60, 0xFF), (0xF0, 0xF0, 0x20)]


def read_xwd(path):
    """The screen of an Xvfb -fbdir frame buffer, an XWD file of 32 bits per pixel, as RGB."""
    with open(path, "rb") as file:
        data = file.read()
    header = numpy.frombuffer(data[:100], dtype=">u4")
    header_size, width, height, bytes_per_line, ncolors = header[0], header[4], header[5], header[12], header[19]
    start = int(header_size) + int(ncolors) * 12
    rows = numpy.frombuffer(data[start: start + int(bytes_per_line) * int(height)], dtype=numpy.uint8)
    bgrx = rows.reshape(int(height), int(bytes_per_line))[:, : int(width) * 4].reshape(int(height), int(width), 4)
    return bgrx[:, :, 2::-1].copy()


def start_xvfb(fbdir):
    read_end, write_end = os.pipe()
    server = subprocess.Popen(["Xvfb", "-displayfd", str(write_end), "-screen", "0", "960x540x24", "-fbdir", fbdir,
                               "-nolisten", "tcp"], pass_fds=(write_end,), stderr=subprocess.DEVNULL)
    os.close(write_end)
    with os.fdopen(read_end) as display:
        number = display.readline().strip()
    if not number:
        raise RuntimeError("Xvfb did not start")
    return server, ":" + number


def main():
    live_view, screenshot_path = sys.argv[1], sys.argv[2]
    with tempfile.TemporaryDirectory() as fbdir:
        server, display = start_xvfb(fbdir)
        try:
            env = dict(os.environ, DISPLAY=display, QT_QPA_PLATFORM="xcb")
            view = subprocess.Popen([sys.executable, live_view, "--seconds", "20"], env=env)
            # Until the window shows all four quadrants, or the view ends.
            screen = None
            found = []
            deadline = time.monotonic() + 30
            while time.monotonic() < deadline and view.poll() is None:
                time.sleep(1)
                screen = read_xwd(os.path.join(fbdir, "Xvfb_screen0"))
                found = [int((screen == color).all(axis=2).sum()) for color in QUADRANTS]
                if min(found) > 5000:
                    break
            view.terminate()
            view.wait(timeout=20)
        finally:
            server.terminate()
            server.wait(timeout=20)

    if screen is None:
        print("live-view-test: the view ended at once", file=sys.stderr)
        return 1
    cv2.imwrite(screenshot_path, cv2.cvtColor(screen, cv2.COLOR_RGB2BGR))
    print(f"live-view-test: pixels of each quadrant colour on screen: {found}; saved {screenshot_path}")
    # 640 x 360 pixels of pattern: each quadrant about 57000, less the bar and the text.
    if min(found) <= 5000:
        print("live-view-test: the window does not show the pattern", file=sys.stderr)
        return 1
    # The text is drawn in white on a black outline; the pattern itself has no black.
    ys, xs = numpy.nonzero((screen == QUADRANTS[0]).all(axis=2))
    picture = screen[ys.min(): ys.max() + 1, xs.min(): xs.max() + 1]
    black = int((picture == (0, 0, 0)).all(axis=2).sum())
    if black < 100:
        print("live-view-test: no text over the picture", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
