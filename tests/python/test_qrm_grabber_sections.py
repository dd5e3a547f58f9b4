#!/usr/bin/python3
"""qrm_grabber against sections made by hand under /dev/shm: the states as Python sees them, a
frame that grows and shrinks between two reads, and an object the plug-in would refuse; and the
README's snippet with no publisher at all."""

import os
import re
import struct
import subprocess
import sys
import time
import unittest

import numpy

import qrm_grabber

README = os.path.join(os.path.dirname(__file__), "..", "..", "README.md")
PATH = "/dev/shm/qrm_grabber"
MARK_PATH = "/dev/shm/qrm_grabber.done"
CLOSED = 0xFFFFFFFF


def plant(width, height, number, mode=0o600):
    """A fresh object under the name with one frame whose bytes count up from `number`."""
    if os.path.exists(PATH):
        os.unlink(PATH)
    pixels = (numpy.arange(width * height * 4, dtype=numpy.uint32) + number).astype(numpy.uint8)
    fd = os.open(PATH, os.O_RDWR | os.O_CREAT | os.O_EXCL, mode)
    os.fchmod(fd, mode)
    os.write(fd, struct.pack("<4I", width, height, width * 4, number) + pixels.tobytes())
    os.close(fd)
    return pixels.reshape(height, width, 4)


def plant_mark(width, height, number, begin):
    """The publisher's completion mark for a finished publication of that frame."""
    if os.path.exists(MARK_PATH):
        os.unlink(MARK_PATH)
    fd = os.open(MARK_PATH, os.O_RDWR | os.O_CREAT | os.O_EXCL, 0o600)
    os.write(fd, struct.pack("<4IQ4IQ16x", 0x444D5251, 1, 0, os.getpid(), begin, width, height, width * 4,
                             number, begin))
    os.close(fd)


def put_header(*fields):
    fd = os.open(PATH, os.O_RDWR)
    os.pwrite(fd, struct.pack("<4I", *fields), 0)
    os.close(fd)


class HandMadeSections(unittest.TestCase):
    def tearDown(self):
        for path in (PATH, MARK_PATH):
            if os.path.exists(path):
                os.unlink(path)

    def test_states_and_a_frame_that_changes_size(self):
        with qrm_grabber.Reader(timeout=0.05) as reader:
            self.assertEqual(reader.state(), "absent")
            self.assertIsNone(reader.next_frame())

            expected = plant(4, 4, 1)
            frame = reader.next_frame()
            self.assertEqual(frame.number, 1)
            self.assertTrue(numpy.array_equal(frame.pixels, expected))
            self.assertIsNone(reader.next_frame(), "the same frame number twice")

            put_header(CLOSED, CLOSED, CLOSED, 0)
            self.assertEqual(reader.state(), "closed")
            expected = plant(3, 2, 2)
            frame = reader.next_frame(1.0)
            self.assertEqual(frame.pixels.shape, (2, 3, 4))
            self.assertTrue(numpy.array_equal(frame.pixels, expected))

            put_header(CLOSED, CLOSED, CLOSED, 0)
            self.assertEqual(reader.state(), "closed")
            expected = plant(8, 5, 3)
            frame = reader.latest()
            self.assertEqual(frame.pixels.shape, (5, 8, 4))
            self.assertTrue(numpy.array_equal(frame.pixels, expected))

            put_header(3, 2, 10, 7)
            self.assertEqual(reader.state(), "bad")
            self.assertIn("stride 10 is not width 3 x 4", reader.reason)
            self.assertEqual(reader.counters, (3, 0, 2))

    def test_integrity_tells_frames_the_mark_proved_from_frames_verified(self):
        with qrm_grabber.Reader(timeout=0.05) as reader:
            expected = plant(4, 4, 1)
            self.assertTrue(numpy.array_equal(reader.next_frame().pixels, expected))
            self.assertEqual(reader.integrity, (0, 1, 0))

            put_header(4, 4, 16, 2)
            plant_mark(4, 4, 2, (7 << 32) | 1)
            # The reader looks for a mark that was not there now and then, not at every copy.
            time.sleep(0.05)
            frame = reader.next_frame()
            self.assertEqual(frame.number, 2)
            self.assertEqual(reader.integrity, (1, 1, 0))
            self.assertEqual(reader.integrity.frames_proven, 1)

    def test_an_object_the_plugin_would_refuse_raises(self):
        plant(4, 4, 1, mode=0o644)
        with qrm_grabber.Reader(timeout=0.05) as reader:
            with self.assertRaisesRegex(qrm_grabber.ReaderError, "mode 644"):
                reader.next_frame()
            self.assertEqual(reader.state(), "unreadable")


    def test_readme_snippet_says_why_no_frame_came(self):
        with open(README, encoding="utf-8") as readme:
            snippet = re.search(r"```python\n(.*?)```", readme.read(), re.S).group(1)
        run = subprocess.run([sys.executable, "-c", snippet], capture_output=True, text=True, timeout=60)
        self.assertEqual((run.returncode, run.stdout), (1, ""))
        self.assertEqual(run.stderr, "no frame within 10 s: the section is absent (no shared memory named qrm_grabber)\n")


if __name__ == "__main__":
    unittest.main()
