#!/usr/bin/python3
"""The GStreamer examples in examples/, all but record_sizes against the demo host (run through
with-demo-host.py):

    test_gst_examples.py EXAMPLES_DIR WORK_DIR TEST_NAME

record        gst-record.sh writes an H.264 MP4 of the pattern, 4:2:0, read back with OpenCV;
record_sizes  the same, with a publisher of its own that starts on 1 x 1 and changes size twice;
record_stopped  gst-record.sh ended by SIGTERM to its own process, as a supervisor would: the
              file is finished, under its name, and plays;
nothing       with no publisher, the recording and the OpenCV example exit 1 with one line that says
              no frame came, the recording leaves no file and OpenCV's example no GStreamer
              assertion, and neither leaves anything writing to its output once it has returned;
record_failures  gst-record.sh against a stand-in gst-launch-1.0 on PATH (and a folder that is not
              there): stopped before the first frame, failed after frames, failed before any, no
              frame: exit 1, no file and no .part, and a line that names what happened;
opencv_save   gst_opencv_capture.py --save into a folder that is not there and onto a full file
              system: a non-zero exit and the cause, no frame printed as saved;
find          each example that starts with qrmsrc takes the element from the checkout's build
              tree when GStreamer does not know it, and says in one line what to do when there is
              none, the OpenCV one too, which OpenCV alone would leave waiting for ever;
opencv        gst_opencv_capture.py gets the pattern into OpenCV, to the pixel;
network       gst-send.sh and gst-receive.sh on loopback: what arrives is the pattern, to the pixel,
              and the sender says the size to receive.
"""

import glob
import os
import queue
import re
import shutil
import signal
import socket
import subprocess
import sys
import threading
import time
import unittest

import cv2
import numpy

import demo_pattern
from hand_made_publisher import Publisher

EXAMPLES, WORK = sys.argv[1], sys.argv[2]
WIDTH, HEIGHT = 640, 360
# gst-record.sh's size when it is given none.
RECORD_WIDTH, RECORD_HEIGHT = 1280, 720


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


def decode(movie):
    """Every frame of a movie, as OpenCV (FFmpeg) decodes it, and the frame count and size its
    header gives."""
    capture = cv2.VideoCapture(movie)
    header = (int(capture.get(cv2.CAP_PROP_FRAME_COUNT)), int(capture.get(cv2.CAP_PROP_FRAME_HEIGHT)),
              int(capture.get(cv2.CAP_PROP_FRAME_WIDTH)))
    frames = []
    while True:
        ok, frame = capture.read()
        if not ok:
            break
        frames.append(frame)
    capture.release()
    return frames, header


def chroma_format(movie):
    """chroma_format_idc of the H.264 stream in an MP4, from the sequence parameter set in its avcC
    box: 1 is 4:2:0, 3 is 4:4:4."""
    with open(movie, "rb") as data:
        data = data.read()
    avcc = data.index(b"avcC") + 4
    # version, profile, compatibility, level, length size, SPS count, then the first SPS's length.
    length = int.from_bytes(data[avcc + 6: avcc + 8], "big")
    sps = data[avcc + 8: avcc + 8 + length]
    # NAL header, profile_idc, constraint flags, level_idc; only the high profiles code the format.
    if sps[1] not in (100, 110, 122, 244, 44, 83, 86, 118, 128, 138, 139, 134, 135):
        return 1
    bits = "".join(f"{byte:08b}" for byte in sps[4:12])

    def exp_golomb(at):
        zeros = bits.index("1", at) - at
        end = at + 2 * zeros + 1
        return int(bits[at + zeros: end], 2) - 1, end

    _, at = exp_golomb(0)  # seq_parameter_set_id
    return exp_golomb(at)[0]


def stop(process, both=False):
    """Ends a gst-launch-1.0 as Ctrl+C would; returns what it wrote on standard error, or on
    standard output and standard error."""
    if process.poll() is None:
        process.send_signal(signal.SIGINT)
    try:
        output, errors = process.communicate(timeout=20)
    except subprocess.TimeoutExpired:
        process.kill()
        output, errors = process.communicate()
    return (output, errors) if both else errors


class Examples(unittest.TestCase):
    def test_record(self):
        movie = os.path.join(fresh_dir("record"), "recording.mp4")
        run = subprocess.run([os.path.join(EXAMPLES, "gst-record.sh"), "--size", f"{WIDTH}x{HEIGHT}", movie, "30"],
                             capture_output=True, text=True, timeout=180)
        self.assertEqual(run.returncode, 0, run.stdout + run.stderr)
        self.assertIn(f"recording {WIDTH}x{HEIGHT} at 30 fps as {WIDTH}x{HEIGHT} into {movie}\n", run.stdout)

        frames, header = decode(movie)
        self.assertEqual(header, (30, HEIGHT, WIDTH))
        self.assertEqual(len(frames), 30)
        self.assertEqual(chroma_format(movie), 1, "4:2:0")
        # Encoded: each quadrant's typical colour within a tolerance, the moving bar aside.
        for frame in frames:
            self.assertEqual(frame.shape, (HEIGHT, WIDTH, 3))
            quadrants = [frame[: HEIGHT // 2, : WIDTH // 2], frame[: HEIGHT // 2, WIDTH // 2:],
                         frame[HEIGHT // 2:, : WIDTH // 2], frame[HEIGHT // 2:, WIDTH // 2:]]
            for quadrant, colour in zip(quadrants, demo_pattern.QUADRANTS):
                median = numpy.median(quadrant.reshape(-1, 3), axis=0)
                self.assertLess(numpy.abs(median - numpy.array(colour[:3])).max(), 12, (median, colour))

    def test_record_sizes(self):
        """Started on a 1 x 1 frame, then 640 x 360, then an odd 1279 x 721: the recorder follows
        every size, and the file has one, the default, is 4:2:0 and decodes from start to end, in
        the colours published, in their order, ending on the last one; a 1 x 1 frame keeps its
        shape, with black borders beside it."""
        movie = os.path.join(fresh_dir("record-sizes"), "recording.mp4")
        recorder = subprocess.Popen([os.path.join(EXAMPLES, "gst-record.sh"), movie], stdout=subprocess.PIPE,
                                    stderr=subprocess.STDOUT, text=True)
        said = queue.Queue()
        reading = threading.Thread(target=lambda: [said.put(line) for line in recorder.stdout])
        reading.start()
        # BGRA, and the channel that the decoded BGR frames show brightest.
        phases = [((1, 1), (0, 0, 255, 255), 2), ((640, 360), (0, 255, 0, 255), 1), ((1279, 721), (255, 0, 0, 255), 0)]
        expected = [f"recording {width}x{height} at 30 fps as {RECORD_WIDTH}x{RECORD_HEIGHT} into {movie}\n"
                    for (width, height), _, _ in phases]
        heard = []
        try:
            with Publisher() as publisher:
                for ((width, height), colour, _), line in zip(phases, expected):
                    # Frame after frame until the recorder says it has this size: the next size
                    # comes after, so the recorder sees them in this order.
                    deadline = time.monotonic() + 60
                    while line not in heard:
                        if recorder.poll() is not None or time.monotonic() > deadline:
                            self.fail(f"the recorder did not say {line!r}")
                        publisher.publish(width, height, colour)
                        try:
                            heard.append(said.get(timeout=0.04))
                        except queue.Empty:
                            pass
                # The last frame stays: the recorder takes it, waits its 10 s for another, and
                # ends the file by itself.
                recorder.wait(timeout=60)
        finally:
            if recorder.poll() is None:
                recorder.kill()
                recorder.wait()
            reading.join()
            while not said.empty():
                heard.append(said.get())
            print("".join(heard), file=sys.stderr)
        self.assertEqual(recorder.returncode, 0)
        self.assertEqual([line for line in heard if line.startswith("recording ")], expected)

        frames, header = decode(movie)
        self.assertGreater(len(frames), 0)
        self.assertEqual(header, (len(frames), RECORD_HEIGHT, RECORD_WIDTH))
        self.assertEqual(chroma_format(movie), 1, "4:2:0")
        centre, side = (RECORD_HEIGHT // 2, RECORD_WIDTH // 2), (RECORD_HEIGHT // 2, 100)
        brightest = [int(numpy.argmax(frame[centre])) for frame in frames]
        in_order = [channel for i, channel in enumerate(brightest) if i == 0 or brightest[i - 1] != channel]
        order = [channel for _, _, channel in phases]
        self.assertEqual(in_order, [channel for channel in order if channel in in_order], brightest)
        self.assertEqual(in_order[-1], order[-1], "ends on the last frame published")
        for frame, channel in zip(frames, brightest):
            self.assertEqual(frame.shape, (RECORD_HEIGHT, RECORD_WIDTH, 3))
            self.assertGreater(frame[centre][channel], 200)
            if channel == order[0]:
                # 1 x 1 into 16:9: a square in the middle, black beside it.
                self.assertLess(int(frame[side].max()), 24)
            else:
                self.assertEqual(int(numpy.argmax(frame[side])), channel)

    def test_record_stopped(self):
        work = fresh_dir("record-stopped")
        movie = os.path.join(work, "recording.mp4")
        recorder = subprocess.Popen([os.path.join(EXAMPLES, "gst-record.sh"), "--size", f"{WIDTH}x{HEIGHT}", movie],
                                    stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        try:
            line = f"recording {WIDTH}x{HEIGHT} at 30 fps as {WIDTH}x{HEIGHT} into {movie}\n"
            said = []
            while line not in said:
                said.append(recorder.stdout.readline())
                if not said[-1]:
                    self.fail(f"the recorder ended without saying {line!r}: {''.join(said)}")
            # Until encoded frames are in the file: filesink writes in blocks of 64 KiB, and the
            # first one holds the header and frames.
            partial = movie + ".part"
            deadline = time.monotonic() + 60
            while not (os.path.exists(partial) and os.path.getsize(partial) > 0):
                if recorder.poll() is not None or time.monotonic() > deadline:
                    self.fail("no encoded frame reached recording.mp4.part")
                time.sleep(0.05)
            # The script's process alone, not its group: it passes the signal on.
            recorder.send_signal(signal.SIGTERM)
            _, errors = recorder.communicate(timeout=60)
        finally:
            if recorder.poll() is None:
                recorder.kill()
                recorder.communicate()
        self.assertEqual(recorder.returncode, 0, errors)
        self.assertEqual(os.listdir(work), ["recording.mp4"])
        frames, header = decode(movie)
        self.assertGreater(len(frames), 0)
        self.assertEqual(header, (len(frames), HEIGHT, WIDTH))

    def test_nothing(self):
        # The tests hold the section's lock: nothing publishes.
        work = fresh_dir("nothing")
        for name, command in [("record", [os.path.join(EXAMPLES, "gst-record.sh"), "recording.mp4", "30"]),
                              ("opencv", [sys.executable, os.path.join(EXAMPLES, "gst_opencv_capture.py"), "--frames", "1"])]:
            with self.subTest(name):
                process = subprocess.Popen(command, cwd=work, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
                self.assertEqual(process.wait(timeout=120), 1)
                # Returned: every writer of its output has ended, so the pipes are at their end
                # without waiting.
                said = {}
                for stream in (process.stdout, process.stderr):
                    os.set_blocking(stream.fileno(), False)
                    try:
                        said[stream] = stream.read().decode()
                    except BlockingIOError:
                        self.fail(f"{name}: something still holds its output after it returned")
                self.assertIn("no frame came within 10 s: is OBS running", said[process.stderr])
                self.assertNotIn("CRITICAL", said[process.stderr])
                self.assertEqual(os.listdir(work), [])

    def test_record_failures(self):
        # What gst-launch-1.0 -v prints: the source's caps, and the identity's last message for each
        # frame that reaches the encoder.
        stand_in = """#!/usr/bin/python3
import os, signal, sys, time
location = next(arg.split("=", 1)[1] for arg in sys.argv if arg.startswith("location="))
caps = "/GstPipeline:pipeline0/GstQrmSrc:source.GstPad:src: caps = video/x-raw, format=(string)BGRA, " \\
    "width=(int)64, height=(int)48, framerate=(fraction)30/1"
event = "/GstPipeline:pipeline0/GstIdentity:frames: last-message = event   ******* (frames:sink) E (type: stream-start)"
chain = "/GstPipeline:pipeline0/GstIdentity:frames: last-message = chain   ******* (frames:sink) (123 bytes)"
how = os.environ["STAND_IN"]
if how == "error_before_first_frame":
    print("ERROR: from element /GstPipeline:pipeline0/GstFileSink:filesink0: Could not open file for writing.",
          file=sys.stderr)
    sys.exit(1)
if how == "no_frame":
    sys.exit(0)
open(location, "wb").write(b"mp4")
print(caps, event, sep="\\n", flush=True)
if how == "fails_after_frames":
    print(chain, flush=True)
    sys.exit(1)
# stopped_before_first_frame: the script is stopped, as by Ctrl+C, and passes it on as SIGINT; -e
# then ends the stream and gst-launch-1.0 exits 0.
signal.signal(signal.SIGINT, lambda *_: sys.exit(0))
os.kill(os.getppid(), signal.SIGTERM)
while True:
    time.sleep(60)
"""
        cases = [
            # name, stand-in, file below the work folder, exit code, said, not said
            ("stopped_before_first_frame", True, "recording.mp4", 1,
             "stopped before the first frame reached the file: nothing was recorded", "no frame came"),
            ("fails_after_frames", True, "recording.mp4", 1,
             "gst-launch-1.0 failed (exit code 1): nothing was recorded", "no frame came"),
            ("error_before_first_frame", True, "recording.mp4", 1,
             "Could not open file for writing.\n" + "{script}: gst-launch-1.0 failed (exit code 1) before the first "
             "frame: nothing was recorded", "no frame came"),
            ("no_frame", True, "recording.mp4", 1, "no frame came within 10 s", "failed"),
            ("folder_missing", False, "missing/recording.mp4", 1,
             "{script}: the folder missing does not exist: nothing was recorded", "no frame came"),
        ]
        script = os.path.join(EXAMPLES, "gst-record.sh")
        for name, with_stand_in, movie, code, said, not_said in cases:
            with self.subTest(name):
                work = fresh_dir(f"record-failures-{name}")
                environment = dict(os.environ, STAND_IN=name)
                if with_stand_in:
                    bin_dir = fresh_dir(f"record-failures-{name}-bin")
                    with open(os.path.join(bin_dir, "gst-launch-1.0"), "w") as program:
                        program.write(stand_in)
                    os.chmod(os.path.join(bin_dir, "gst-launch-1.0"), 0o755)
                    environment["PATH"] = bin_dir + os.pathsep + environment["PATH"]
                run = subprocess.run([script, movie], cwd=work, env=environment, capture_output=True, text=True,
                                     timeout=60)
                self.assertEqual(run.returncode, code, run.stdout + run.stderr)
                self.assertIn(said.format(script=script), run.stderr)
                self.assertNotIn(not_said, run.stderr)
                self.assertEqual(os.listdir(work), [])

    def test_opencv_save(self):
        command = [sys.executable, os.path.join(EXAMPLES, "gst_opencv_capture.py"), "--frames", "3", "--save"]
        work = fresh_dir("opencv-save")
        run = subprocess.run(command + [os.path.join(work, "missing")], capture_output=True, text=True, timeout=120)
        self.assertNotEqual(run.returncode, 0, run.stdout + run.stderr)
        self.assertIn(f"cannot save into {work}/missing: No such file or directory", run.stderr)
        self.assertNotIn("frame 0", run.stdout)
        self.assertEqual(os.listdir(work), [])

        # A file system of 8 KiB, in a mount namespace of its own: the first PNG or two fit, then it
        # is full.
        small = os.path.join(work, "small")
        os.makedirs(small)
        shell = 'mount -t tmpfs -o size=8k tmpfs "$0" && "$@"; code=$?; ls -A "$0"; exit $code'
        run = subprocess.run(["unshare", "--user", "--map-root-user", "--mount", "sh", "-c", shell, small]
                             + command + [small], capture_output=True, text=True, timeout=120)
        self.assertNotEqual(run.returncode, 0, run.stdout + run.stderr)
        failed = re.search(f"cannot write {small}/(frame-\\d+\\.png): No space left on device", run.stderr)
        self.assertTrue(failed, run.stderr)
        # The frame that did not fit leaves no part of itself; those before it are there.
        left = [line for line in run.stdout.splitlines() if re.fullmatch(r"frame-\d+\.png", line)]
        self.assertEqual(left, [f"frame-{number:05d}.png" for number in range(int(failed.group(1)[6:11]))])

    def test_find(self):
        # A checkout of the examples alone, with no element installed (no system plug-ins at all).
        checkout = fresh_dir("find")
        shutil.copytree(EXAMPLES, os.path.join(checkout, "examples"))
        nothing = fresh_dir("find-no-system-plugins")
        element = os.path.join(os.environ["GST_PLUGIN_PATH"].split(":")[0], "libgstqrm.so")

        def run(command, name):
            environment = {key: value for key, value in os.environ.items() if key != "GST_PLUGIN_PATH"}
            environment.update(GST_PLUGIN_SYSTEM_PATH_1_0=nothing, GST_REGISTRY=os.path.join(WORK, f"registry-{name}.bin"))
            return subprocess.run(command, cwd=checkout, env=environment, capture_output=True, text=True, timeout=60)

        # Without a build tree, each ends at once with the one line.
        for name, command in [("record", ["examples/gst-record.sh", "recording.mp4"]),
                              ("send", ["examples/gst-send.sh", "127.0.0.1"]),
                              ("opencv", [sys.executable, "examples/gst_opencv_capture.py", "--frames", "1"]),
                              ("helper", ["examples/qrmsrc.sh"])]:
            with self.subTest(name):
                ran = run(command, name)
                self.assertNotEqual(ran.returncode, 0)
                self.assertEqual(ran.stdout, "")
                self.assertIn("GStreamer has no element qrmsrc:", ran.stderr)
                self.assertIn("set GST_PLUGIN_PATH to the folder that holds libgstqrm.so\n", ran.stderr)

        # With one, the newest of the builds the helper knows.
        built = os.path.join(checkout, "build", "linux", "gst-qrm")
        older = os.path.join(checkout, "build", "demo", "gst-qrm")
        for folder, stamp in [(older, 1000000000), (built, 2000000000)]:
            os.makedirs(folder)
            shutil.copy(element, folder)
            os.utime(os.path.join(folder, "libgstqrm.so"), (stamp, stamp))
        ran = run(["examples/qrmsrc.sh"], "found")
        self.assertEqual((ran.returncode, ran.stdout, ran.stderr), (0, built + "\n", ""))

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
                                  stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        try:
            deadline = time.monotonic() + 60
            while len(glob.glob(os.path.join(received, "*.bgra"))) < 12 and time.monotonic() < deadline:
                if sender.poll() is not None or receiver.poll() is not None:
                    break
                time.sleep(0.2)
        finally:
            sender_said, sender_errors = stop(sender, both=True)
            receiver_errors = stop(receiver)
        self.assertIn(f"sending {WIDTH}x{HEIGHT} at 30 fps to 127.0.0.1:{port}\n", sender_said)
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
