#!/usr/bin/python3
"""qrmsrc ! appsink against the demo host (run through with-demo-host.py): the frames are the
host's pattern to the pixel, their numbers (buffer offsets) and arrival times rise; and
gst-inspect-1.0 documents the element."""

import subprocess
import unittest

import gi
import numpy

gi.require_version("Gst", "1.0")
from gi.repository import Gst  # noqa: E402

import demo_pattern  # noqa: E402


class QrmsrcIntoAppsink(unittest.TestCase):
    def test_frames_are_the_pattern_with_rising_numbers(self):
        pipeline = Gst.parse_launch("qrmsrc timeout=10000 ! appsink name=sink sync=false")
        sink = pipeline.get_by_name("sink")
        pipeline.set_state(Gst.State.PLAYING)
        try:
            samples = []
            while len(samples) < 10:
                sample = sink.emit("try-pull-sample", 10 * Gst.SECOND)
                self.assertIsNotNone(sample, f"no frame after {len(samples)}")
                samples.append(sample)
        finally:
            pipeline.set_state(Gst.State.NULL)

        numbers, times = [], []
        for sample in samples:
            caps = sample.get_caps().get_structure(0)
            self.assertEqual((caps.get_value("format"), caps.get_value("width"), caps.get_value("height")),
                             ("BGRA", 640, 360))
            buffer = sample.get_buffer()
            numbers.append(buffer.offset)
            times.append(buffer.pts)
            ok, info = buffer.map(Gst.MapFlags.READ)
            self.assertTrue(ok)
            try:
                pixels = numpy.frombuffer(info.data, dtype=numpy.uint8).reshape(360, 640, 4)
                self.assertIsNone(demo_pattern.mismatch(pixels), f"frame {buffer.offset}")
            finally:
                buffer.unmap(info)
        self.assertTrue(all(b > a for a, b in zip(numbers, numbers[1:])), numbers)
        self.assertTrue(all(b > a for a, b in zip(times, times[1:])), times)

    def test_gst_inspect_documents_the_element(self):
        run = subprocess.run(["gst-inspect-1.0", "qrmsrc"], capture_output=True, text=True, timeout=60)
        self.assertEqual(run.returncode, 0, run.stderr)
        for text in ("Long-name                QRM+ Frame grabber source", "Source/Video",
                     "format: BGRA", "framerate: 30/1",
                     "timeout             : Milliseconds without a new frame after which the stream ends",
                     "stall-time          : Milliseconds the frame number may stand still",
                     # The package a user installs to get it, and the source it is made from.
                     "Binary package           gstreamer1.0-qrm", "Source module            quorrimplus-framegrabber"):
            self.assertIn(text, run.stdout)


if __name__ == "__main__":
    Gst.init(None)
    unittest.main()
