"""scripts/demo.sh refuses to start while another process publishes the section, which
scripts/section-publisher.py tells by the completion mark: marks made by hand in a folder of their
own, then the demo host itself as the other publisher, running and then killed.

    test_demo_refusal.py SOURCE_DIR DEMO_HOST"""

import fcntl
import os
import signal
import struct
import subprocess
import sys
import tempfile
import unittest

SOURCE, HOST = sys.argv.pop(1), sys.argv.pop(1)
CHECK = os.path.join(SOURCE, "scripts", "section-publisher.py")
MAGIC = 0x444D5251


def own_start_time():
    with open(f"/proc/{os.getpid()}/stat", encoding="ascii") as file:
        return int(file.read().rsplit(")", 1)[1].split()[19])


def write_mark(folder, pid, start, flags, magic=MAGIC):
    mark = bytearray(64)
    struct.pack_into("<IIIIQ", mark, 0, magic, 1, 0, pid, 0)
    struct.pack_into("<QI", mark, 48, start, flags)
    path = os.path.join(folder, "qrm_grabber.done")
    with open(path, "wb") as file:
        file.write(mark)
    return path


def check(folder=None):
    return subprocess.run([CHECK] + ([folder] if folder else []), capture_output=True, text=True, timeout=60)


def a_dead_pid():
    child = subprocess.Popen(["true"])
    child.wait()
    return child.pid


class HandMadeMarks(unittest.TestCase):
    def test_what_counts_as_a_running_publisher(self):
        me, started = os.getpid(), own_start_time()
        cases = [
            # name, mark (pid, start, flags, magic) or None, lock it, publisher expected
            ("no mark", None, False, False),
            ("not a mark", (me, started, 1, 0x12345678), True, False),
            ("the owner's lock held", (me, started, 1, MAGIC), True, True),
            ("the owner's lock dropped", (me, started, 1, MAGIC), False, False),
            ("no lock promised, owner running", (me, started, 0, MAGIC), False, True),
            ("no lock promised, no start time, owner running", (me, 0, 0, MAGIC), False, True),
            ("no lock promised, process id reused", (me, started + 1, 0, MAGIC), False, False),
            ("no lock promised, owner gone", (a_dead_pid(), 0, 0, MAGIC), False, False),
        ]
        for name, mark, lock, expected in cases:
            with self.subTest(name), tempfile.TemporaryDirectory() as folder:
                holder = None
                if mark:
                    path = write_mark(folder, *mark)
                    if lock:
                        # Another open file description of the mark, as the publisher's would be.
                        holder = os.open(path, os.O_RDWR)
                        fcntl.fcntl(holder, fcntl.F_OFD_SETLK, struct.pack("hhqqi4x", fcntl.F_WRLCK, 0, 0, 0, 0))
                ran = check(folder)
                if holder is not None:
                    os.close(holder)
                self.assertEqual(ran.returncode, 0 if expected else 1, ran.stderr)
                self.assertEqual(ran.stdout, f"pid {mark[0]}\n" if expected else "")


class TheDemoHostPublishing(unittest.TestCase):
    def test_demo_refuses_while_it_publishes_and_not_once_it_died(self):
        host = subprocess.Popen([HOST, "--seconds", "300"], stdout=subprocess.PIPE, text=True)
        try:
            for line in host.stdout:
                if "capturing" in line:
                    break
            else:
                self.fail("the demo host ended before capturing")
            self.assertEqual(check().returncode, 0)
            demo = subprocess.run([os.path.join(SOURCE, "scripts", "demo.sh"), "--seconds", "1"], capture_output=True,
                                  text=True, timeout=120)
            self.assertEqual(demo.returncode, 1, demo.stdout + demo.stderr)
            self.assertRegex(demo.stderr, r"^demo: another process \(pid \d+\) already publishes the shared memory "
                             r"qrm_grabber, OBS with the QRM\+ Frame grabber filter perhaps: close it, or remove the "
                             r"filter, and run the demo again\n$")
            self.assertNotIn("starting libobs", demo.stdout)
        finally:
            host.send_signal(signal.SIGKILL)
            host.stdout.read()
            host.wait(timeout=60)
        # Killed, it leaves its section and mark behind, and no lock: no publisher any more.
        self.assertEqual(check().returncode, 1)


if __name__ == "__main__":
    unittest.main()
