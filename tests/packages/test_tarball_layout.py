"""The Linux tarball's reader side runs from wherever it is unpacked, with nothing installed: the
Python module loads the library unpacked beside it, the examples find the module and the GStreamer
element there, and the element takes the unpacked library. The tarball's install components
(plugin, plugin-tools) of a build, installed into a folder of the test's own.

    test_tarball_layout.py BUILD_DIR WORK_DIR"""

import os
import shutil
import subprocess
import sys
import unittest

BUILD, WORK = sys.argv.pop(1), sys.argv.pop(1)
# lib/x86_64-linux-gnu in the release build the tarball is made of (prefix /usr), lib in others.
with open(os.path.join(BUILD, "CMakeCache.txt"), encoding="utf-8") as cache:
    LIBDIR = next(line.split("=", 1)[1].strip() for line in cache if line.startswith("CMAKE_INSTALL_LIBDIR:"))
FOLDER = os.path.join(WORK, "plugins", "quorrimplus-framegrabber")
# Nothing of the build or of an installed package may be found instead of the unpacked files.
CLEAN = {name: value for name, value in os.environ.items()
         if name not in ("PYTHONPATH", "GST_PLUGIN_PATH", "QRM_READER_LIBRARY", "LD_LIBRARY_PATH")}


def setUpModule():
    shutil.rmtree(WORK, ignore_errors=True)
    for component in ("plugin", "plugin-tools"):
        subprocess.run(["cmake", "--install", BUILD, "--component", component, "--prefix",
                        os.path.join(WORK, "plugins")], check=True, capture_output=True)


class UnpackedTarball(unittest.TestCase):
    def test_the_python_module_loads_the_library_unpacked_beside_it(self):
        code = ("import qrm_grabber, sys; r = qrm_grabber.Reader(timeout=0); "
                "print([l.split()[-1] for l in open('/proc/self/maps') if 'libqrm-reader' in l][0]); r.close()")
        run = subprocess.run(["/usr/bin/python3", "-c", code], cwd="/", env=dict(CLEAN, PYTHONPATH=os.path.join(FOLDER, "python")),
                             capture_output=True, text=True, timeout=60)
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertEqual(os.path.realpath(run.stdout.strip()),
                         os.path.realpath(os.path.join(FOLDER, LIBDIR, "libqrm-reader.so.1")))

    def test_the_live_view_finds_the_module_beside_its_folder(self):
        code = ("import sys; sys.path.insert(0, sys.argv[1]); import live_view; cv2, module = live_view.import_modules(); "
                "print(module.__file__)")
        examples = os.path.join(FOLDER, "examples")
        run = subprocess.run(["/usr/bin/python3", "-c", code, examples], cwd="/", env=CLEAN, capture_output=True,
                             text=True, timeout=60)
        self.assertEqual(run.returncode, 0, run.stderr)
        # An installed python3-qrm-grabber would come first, as it should; here none is installed.
        if not run.stdout.startswith("/usr/lib/python3/"):
            self.assertEqual(run.stdout.strip(), os.path.join(FOLDER, "python", "qrm_grabber", "__init__.py"))

    def test_the_gstreamer_examples_find_the_unpacked_element(self):
        registry = os.path.join(WORK, "registry.bin")
        empty = os.path.join(WORK, "no-system-plugins")
        os.makedirs(empty, exist_ok=True)
        # Without GStreamer's system plug-ins, so that an installed gstreamer1.0-qrm is not found instead.
        env = dict(CLEAN, GST_REGISTRY=registry, GST_PLUGIN_SYSTEM_PATH_1_0=empty)
        run = subprocess.run([os.path.join(FOLDER, "examples", "qrmsrc.sh")], cwd="/", env=env, capture_output=True,
                             text=True, timeout=120)
        self.assertEqual(run.returncode, 0, run.stderr)
        element_dir = os.path.join(FOLDER, LIBDIR, "gstreamer-1.0")
        self.assertEqual(run.stdout.strip().split(":")[0], element_dir)
        ldd = subprocess.run(["ldd", os.path.join(element_dir, "libgstqrm.so")], capture_output=True, text=True,
                             env=CLEAN, check=True).stdout
        self.assertIn(f"libqrm-reader.so.1 => {element_dir}/../libqrm-reader.so.1", ldd)


if __name__ == "__main__":
    unittest.main()
