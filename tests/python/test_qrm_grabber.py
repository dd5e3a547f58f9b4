#!/usr/bin/python3
"""qrm_grabber against the demo host's animated pattern (run through with-demo-host.py): the numpy
frames are pictures of the pattern and their numbers rise; and the README's snippet and the C
program run as written."""

import os
import re
import subprocess
import sys
import tempfile
import unittest

import numpy

import qrm_grabber

README = os.path.join(os.path.dirname(__file__), "..", "..", "README.md")
# The page with the whole C program, which the README's C example links to.
READERS = os.path.join(os.path.dirname(README), "docs", "readers.md")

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


def is_whole(pixels):
    """Whether the frame is one picture of the pattern: a single bar, and nothing else changed."""
    height, width = pixels.shape[:2]
    white_columns = numpy.flatnonzero((pixels == WHITE).all(axis=(0, 2)))
    return len(white_columns) == width // 16 and numpy.array_equal(
        pixels, expected_pattern(height, width, int(white_columns[0])))


class AgainstTheDemoHost(unittest.TestCase):
    # The demo host's publisher writes the completion mark, so the reader hands out only frames
    # it proved whole: every one of them must be one picture of the pattern.
    FRAMES = 10

    def test_frames_hold_the_pattern_and_their_numbers_rise(self):
        with qrm_grabber.Reader(timeout=10) as reader:
            frames = []
            for frame in reader:
                frames.append(frame)
                if len(frames) == self.FRAMES:
                    break
            counters = reader.counters
            integrity = reader.integrity

        self.assertEqual(len(frames), self.FRAMES)
        numbers = [frame.number for frame in frames]
        self.assertTrue(all(0 < b - a < 2**31 for a, b in zip(numbers, numbers[1:])), numbers)
        self.assertGreaterEqual(counters.frames_seen, self.FRAMES)
        # Wherever the bar is, a pixel of the picture is its quadrant's colour or the bar's white.
        quadrants = expected_pattern(360, 640, 640)
        for frame in frames:
            pixels = frame.pixels
            self.assertEqual(pixels.dtype, numpy.uint8)
            self.assertEqual(pixels.shape, (360, 640, 4))
            of_the_picture = (pixels == quadrants).all(axis=2) | (pixels == WHITE).all(axis=2)
            self.assertTrue(of_the_picture.all(), f"frame {frame.number}: {numpy.argwhere(~of_the_picture)[:5]}")
        torn = [frame.number for frame in frames if not is_whole(frame.pixels)]
        self.assertEqual(torn, [], f"torn frames among {numbers}")
        self.assertGreater(integrity.frames_proven, 0, integrity)

    def test_readme_snippet_runs_as_written(self):
        with open(README, encoding="utf-8") as readme:
            snippet = re.search(r"```python\n(.*?)```", readme.read(), re.S).group(1)
        self.assertEqual(len(snippet.strip().splitlines()), 7, snippet)
        run = subprocess.run([sys.executable, "-c", snippet], capture_output=True, text=True, timeout=60)
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertRegex(run.stdout, r"frame \d+: \(360, 640, 4\) uint8")

    def test_readers_page_c_program_runs_as_written(self):
        with open(READERS, encoding="utf-8") as readers:
            program = re.search(r"```c\n(.*?)```", readers.read(), re.S).group(1)
        source = os.path.join(os.path.dirname(README), "qrm-reader", "include")
        # The build's library, beside its python folder, with its link-time name.
        library = os.path.join(os.path.dirname(qrm_grabber.__file__), "..", "..", "qrm-reader")
        with tempfile.TemporaryDirectory() as work:
            with open(os.path.join(work, "first-frame.c"), "w", encoding="utf-8") as file:
                file.write(program)
            built = subprocess.run(["cc", "-Wall", "-Wextra", "-Werror", "first-frame.c", "-I" + source, "-L" + library,
                                    "-lqrm-reader", "-Wl,-rpath," + os.path.abspath(library), "-o", "first-frame"],
                                   cwd=work, capture_output=True, text=True, timeout=120)
            self.assertEqual(built.returncode, 0, built.stderr)
            run = subprocess.run([os.path.join(work, "first-frame")], capture_output=True, text=True, timeout=60)
        self.assertEqual(run.returncode, 0, run.stderr)
        # The top left quadrant's colour, or the moving bar's white passing over it.
        self.assertRegex(run.stdout, r"^frame \d+: 640x360, BGRA, first pixel (B=0 G=64 R=255|B=255 G=255 R=255)\n$")


if __name__ == "__main__":
    unittest.main()
