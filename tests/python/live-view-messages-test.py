#!/usr/bin/python3
"""examples/live_view.py where it can show nothing: it says why on standard error, opens no window
and exits 1, so that a user is never left before an empty window, nor a script with a success.

    live-view-messages-test.py LIVE_VIEW_PY

no_publisher   no frame comes: the state while it waits, then the same at its timeout;
no_module      a copy of the examples outside any checkout, without PYTHONPATH, and the module not
               installed (hidden from the import, whatever this machine has installed): one line
               that says how to get the module, instead of a traceback.
No X server: a window it tried to open would end it with an error, not with these lines.
"""

import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

LIVE_VIEW = sys.argv[1]


# Runs a script as python3 would, with the module qrm_grabber not to be found, as on a machine
# without python3-qrm-grabber: Debian's package may be installed here.
WITHOUT_MODULE = """
import importlib.abc, runpy, sys
class Hidden(importlib.abc.MetaPathFinder):
    def find_spec(self, name, path=None, target=None):
        if name == "qrm_grabber" or name.startswith("qrm_grabber."):
            raise ModuleNotFoundError(f"No module named {name!r}", name=name)
sys.meta_path.insert(0, Hidden())
sys.argv = sys.argv[1:]
runpy.run_path(sys.argv[0], run_name="__main__")
"""


def run(script, environment, without_module=False):
    environment = {key: value for key, value in environment.items() if key not in ("DISPLAY", "WAYLAND_DISPLAY")}
    command = [sys.executable] + (["-c", WITHOUT_MODULE] if without_module else []) + [script, "--timeout", "1"]
    return subprocess.run(command, env=environment, capture_output=True, text=True, timeout=60)


class Messages(unittest.TestCase):
    def test_no_publisher(self):
        # The tests hold the section's lock: nothing publishes; a section an earlier test closed
        # may be there.
        ran = run(LIVE_VIEW, os.environ)
        self.assertEqual(ran.returncode, 1, ran.stderr)
        self.assertEqual(ran.stdout, "")
        lines = ran.stderr.splitlines()
        self.assertEqual(len(lines), 2, ran.stderr)
        self.assertRegex(lines[0], r"^live_view.py: waiting up to 1 s for a frame: the section is (absent|new|closed)")
        self.assertRegex(lines[1], r"^live_view.py: no new frame came for 1 s: the section is (absent|new|closed)"
                         r".*Is OBS running, with the filter \"QRM\+ Frame grabber\" on a source that is shown\?$")

    def test_no_module(self):
        with tempfile.TemporaryDirectory() as checkout:
            os.makedirs(os.path.join(checkout, "examples"))
            copy = shutil.copy(LIVE_VIEW, os.path.join(checkout, "examples"))
            ran = run(copy, {key: value for key, value in os.environ.items() if key != "PYTHONPATH"},
                      without_module=True)
        self.assertEqual(ran.returncode, 1, ran.stderr)
        self.assertEqual(ran.stderr, "live_view.py: the module qrm_grabber is missing: install python3-qrm-grabber, "
                         "build it with scripts/demo.sh, or set PYTHONPATH to the python folder of a build "
                         "(PYTHONPATH=build/demo/python)\n")
        self.assertNotRegex(ran.stderr, re.compile("Traceback"))


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0]])
