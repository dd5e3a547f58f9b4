#!/usr/bin/python3
"""qrm_grabber against a publisher killed, or held, in the middle of a frame: no call hands out
the half-written frame, each says why through `reason`, and a held publisher's frame comes whole
once it is finished. The publisher is tests/support/mid-frame-publisher, driven by its cues.

    test_qrm_grabber_mid_frame.py MID_FRAME_PUBLISHER
"""

import os
import subprocess
import sys
import unittest

import numpy

import qrm_grabber

PUBLISHER = None
WIDTH, HEIGHT = 64, 32
STOPPED = "the publisher stopped in the middle of frame 2"
WRITING = "the publisher is still writing frame 2"


def remove_objects():
    for path in ("/dev/shm/qrm_grabber", "/dev/shm/qrm_grabber.done"):
        if os.path.exists(path):
            os.unlink(path)


class MidFrame(unittest.TestCase):
    def setUp(self):
        remove_objects()
        self.publisher = subprocess.Popen([PUBLISHER, str(WIDTH), str(HEIGHT)], stdin=subprocess.PIPE,
                                          stdout=subprocess.PIPE, text=True)
        self.cue("whole 1")

    def tearDown(self):
        self.publisher.stdin.close()
        self.publisher.wait()
        self.publisher.stdout.close()
        remove_objects()

    def cue(self, expected):
        self.assertEqual(self.publisher.stdout.readline().strip(), expected)

    def go_on(self, then):
        self.publisher.stdin.write("\n")
        self.publisher.stdin.flush()
        self.cue(then)

    def assert_refused(self, reason):
        """Every way of asking hands out nothing and says why."""
        with qrm_grabber.Reader(timeout=0.2) as reader:
            self.assertEqual(reader.state(), "frame", "the header alone says frame 2")
            self.assertIsNone(reader.latest())
            self.assertEqual(reader.reason, reason)
            self.assertIsNone(reader.next_frame())
            self.assertEqual(reader.reason, reason)
            self.assertEqual(list(reader), [])
            self.assertEqual(reader.reason, reason)

    def test_killed_there_its_half_frame_goes_to_no_reader(self):
        with qrm_grabber.Reader(timeout=0.2) as before:
            frame = before.latest()
            self.assertEqual(frame.number, 1)
            self.assertTrue((frame.pixels == 1).all())

            self.go_on("mid-frame 2")
            self.publisher.kill()
            # Reaped: a zombie would still count as a running publisher.
            self.publisher.wait()

            self.assertIsNone(before.latest())
            self.assertEqual(before.reason, STOPPED)
            self.assertIsNone(before.next_frame())
            self.assertEqual(before.reason, STOPPED)
        self.assert_refused(STOPPED)

    def test_held_there_it_is_handed_out_whole_once_finished(self):
        self.go_on("mid-frame 2")
        self.assert_refused(WRITING)

        self.go_on("finished 2")
        with qrm_grabber.Reader(timeout=5) as reader:
            frame = reader.latest()
            self.assertEqual(frame.number, 2)
            self.assertEqual(frame.pixels.shape, (HEIGHT, WIDTH, 4))
            self.assertTrue(numpy.all(frame.pixels == 2))
            self.assertEqual(reader.integrity.frames_proven, 1)
            self.assertEqual(reader.reason, "")


if __name__ == "__main__":
    PUBLISHER = sys.argv.pop(1)
    unittest.main()
