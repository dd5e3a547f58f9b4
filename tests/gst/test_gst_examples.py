#!/usr/bin/python3
"""The GStreamer examples in examples/ against the demo host (run through with-demo-host.py):

    test_gst_examples.py EXAMPLES_DIR WORK_DIR TEST_NAME

record    gst-record.sh writes an H.264 MP4 of the pattern, read back with OpenCV;
opencv    gst_opencv_capture.py gets the pattern into OpenCV, to the pixel;
network   gst-send.sh and gst-receive.sh on loopback: what arrives is the pattern, to the pixel.
"""

import glob
import os
import shutil
import signal
import socket
import subprocess
import sys
import time
import unittest

import cv2
import numpy

import demo_pattern

EXAMPLES, WORK = sys.argv[1], sys.argv[2]
WIDTH, HEIGHT = 640, 360


def fresh_dir(name):
    path = os.path.join(WORK, name)
    shutil.rmtree(path, ignore_errors=True)
    os.makedirs(path)
    return path


def free_udp_port():
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def wait_until_bound(port, process, seconds=30):
    """Waits until something, the receiver, holds the UDP port: what a sender sends before that is
    lost, and the first frame would reach the receiver without its first rows."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline and process.poll() is None:
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as probe:
            try:
                probe.bind(("127.0.0.1", port))
            except OSError:
                return True
        time.sleep(0.05)
    return False


def stop(process):
    """Ends a gst-launch-1.0 as Ctrl+C would; returns what it wrote on standard error."""
    if process.poll() is None:
        process.send_signal(signal.SIGINT)
    try:
        _, errors = process.communicate(timeout=20)
    except subprocess.TimeoutExpired:
        process.kill()
        _, errors = process.communicate()
    return errors


class Examples(unittest.TestCase):
    def test_record(self):
        movie = os.path.join(fresh_dir("record"), "recording.mp4")
        run = subprocess.run([os.path.join(EXAMPLES, "gst-record.sh"), movie, "30"], capture_output=True,
                             text=True, timeout=180)
        self.assertEqual(run.returncode, 0, run.stdout + run.stderr)

        capture = cv2.VideoCapture(movie)
        frames = []
        while True:
            ok, frame = capture.read()
            if not ok:
                break
            frames.append(frame)
        capture.release()
        self.assertEqual(len(frames), 30)
        # Encoded: each quadrant's typical colour within a tolerance, the moving bar aside.
        for frame in frames:
            self.assertEqual(frame.shape, (HEIGHT, WIDTH, 3))
            quadrants = [frame[: HEIGHT // 2, : WIDTH // 2], frame[: HEIGHT // 2, WIDTH // 2:],
                         frame[HEIGHT // 2:, : WIDTH // 2], frame[HEIGHT // 2:, WIDTH // 2:]]
            for quadrant, colour in zip(quadrants, demo_pattern.QUADRANTS):
                median = numpy.median(quadrant.reshape(-1, 3), axis=0)
                self.assertLess(numpy.abs(median - numpy.array(colour[:3])).max(), 12, (median, colour))

    def test_opencv(self):
        saved = fresh_dir("opencv")
        run = subprocess.run([sys.executable, os.path.join(EXAMPLES, "gst_opencv_capture.py"), "--frames", "10",
                              "--save", saved], capture_output=True, text=True, timeout=120)
        self.assertEqual(run.returncode, 0, run.stdout + run.stderr)
        self.assertIn(f"frame 9: {WIDTH}x{HEIGHT}", run.stdout)
        pngs = sorted(glob.glob(os.path.join(saved, "*.png")))
        self.assertEqual(len(pngs), 10)
        for png in pngs:
            self.assertIsNone(demo_pattern.mismatch(cv2.imread(png)), png)

    def test_network(self):
        received = fresh_dir("network")
        port = str(free_udp_port())
        receiver = subprocess.Popen(
            [os.path.join(EXAMPLES, "gst-receive.sh"), f"{WIDTH}x{HEIGHT}", port, "multifilesink",
             f"location={received}/frame-%05d.bgra"], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        if not wait_until_bound(int(port), receiver):
            self.fail(f"the receiver did not take port {port}: {stop(receiver)}")
        sender = subprocess.Popen([os.path.join(EXAMPLES, "gst-send.sh"), "127.0.0.1", port],
                                  stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        try:
            deadline = time.monotonic() + 60
            while len(glob.glob(os.path.join(received, "*.bgra"))) < 12 and time.monotonic() < deadline:
                if sender.poll() is not None or receiver.poll() is not None:
                    break
                time.sleep(0.2)
        finally:
            sender_errors = stop(sender)
            receiver_errors = stop(receiver)
        # The last file may still have been written when the receiver stopped.
        frames = sorted(glob.glob(os.path.join(received, "*.bgra")))[:-1]
        self.assertGreaterEqual(len(frames), 10, sender_errors + receiver_errors)
        for path in frames:
            with open(path, "rb") as raw:
                data = raw.read()
            self.assertEqual(len(data), WIDTH * HEIGHT * 4, path)
            pixels = numpy.frombuffer(data, dtype=numpy.uint8).reshape(HEIGHT, WIDTH, 4)
            self.assertIsNone(demo_pattern.mismatch(pixels), path)


if __name__ == "__main__":
    test = sys.argv[3]
    unittest.main(argv=[sys.argv[0], f"Examples.test_{test}"])
