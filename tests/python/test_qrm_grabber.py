#!/usr/bin/python3
"""qrm_grabber against the demo host's animated pattern (run through with-demo-host.py): the numpy
frames hold the pattern and their numbers rise; and the README's snippet runs as written."""

import os
import re
import subprocess
import sys
import unittest

import numpy

import qrm_grabber

README = os.path.join(os.path.dirname(__file__), "..", "..", "README.md")

# The pattern's quadrants as BGRA bytes: top left, top right, bottom left, bottom right.
QUADRANTS = [(0x00, 0x40, 0xFF, 0xFF), (0x60, 0xC0, 0x00, 0xFF), (0xFF, 0x60, 0x20, 0xFF), (0x20, 0xF0, 0xF0, 0xFF)]
WHITE = (0xFF, 0xFF, 0xFF, 0xFF)


def expected_pattern(height, width, bar_left):
    """The demo host's picture: four quadrants, and a white bar of width / 16 columns."""
    image = numpy.empty((height, width, 4), dtype=numpy.uint8)
    image[: height // 2, : width // 2] = QUADRANTS[0]
    image[: height // 2, width // 2:] = QUADRANTS[1]
    image[height // 2:, : width // 2] = QUADRANTS[2]
    image[height // 2:, width // 2:] = QUADRANTS[3]
    image[:, bar_left: bar_left + width // 16] = WHITE
    return image


class AgainstTheDemoHost(unittest.TestCase):
    def test_frames_hold_the_pattern_and_their_numbers_rise(self):
        with qrm_grabber.Reader(timeout=10) as reader:
            frames = []
            for frame in reader:
                frames.append(frame)
                if len(frames) == 10:
                    break
            counters = reader.counters

        self.assertEqual(len(frames), 10)
        numbers = [frame.number for frame in frames]
        self.assertTrue(all(0 < b - a < 2**31 for a, b in zip(numbers, numbers[1:])), numbers)
        self.assertGreaterEqual(counters.frames_seen, 10)
        for frame in frames:
            pixels = frame.pixels
            self.assertEqual(pixels.dtype, numpy.uint8)
            self.assertEqual(pixels.shape, (360, 640, 4))
            white_columns = numpy.flatnonzero((pixels == WHITE).all(axis=(0, 2)))
            self.assertEqual(len(white_columns), 640 // 16, f"frame {frame.number}")
            expected = expected_pattern(360, 640, int(white_columns[0]))
            self.assertTrue(numpy.array_equal(pixels, expected), f"frame {frame.number}")

    def test_readme_snippet_runs_as_written(self):
        with open(README, encoding="utf-8") as readme:
            snippet = re.search(r"```python\n(.*?)```", readme.read(), re.S).group(1)
        self.assertEqual(len(snippet.strip().splitlines()), 5, snippet)
        run = subprocess.run([sys.executable, "-c", snippet], capture_output=True, text=True, timeout=60)
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertRegex(run.stdout, r"frame \d+: \(360, 640, 4\) uint8")


if __name__ == "__main__":
    unittest.main()
