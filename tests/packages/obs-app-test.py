#!/usr/bin/env python3
"""The installed plug-in in the real OBS Studio app, under Xvfb, driven over obs-websocket.

usage: obs-app-test.py baseline WORKDIR      OBS without the filter: its error lines and leak count
       obs-app-test.py filter WORKDIR        the filter's checks; compares with the baseline's

With QRM_APP_TEST_TARBALL set to the Linux tarball, the filter's checks run on the plug-in unpacked
from it into the user's plug-in folder (~/.config/obs-studio/plugins), as docs/install.md says, and with
the qrm-peek unpacked beside it, instead of the installed package's.

Runs as root inside a Debian root with that suite's obs-studio, in a network namespace of its own
(scripts/prove-packages.sh sets that up), so the X display and the websocket port are ours alone.
"""

import asyncio
import json
import mmap
import os
import re
import signal
import struct
import subprocess
import sys
import time

import websockets

import obs_app_pass_through

DISPLAY = ":42"
PORT = 4455
SECTION = "/dev/shm/qrm_grabber"
CLOSED_MARK = (0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0)
FILTER_KIND = "image_capture_filter"
INERT_WARNING = "QRM+ Frame grabber: Only one instance allowed"
# obs-websocket 5.7 (OBS 32) logs this at shutdown with or without any plug-in of ours.
FOREIGN_ERRORS = ["Tried to call obs_frontend_remove_event_callback with no callbacks!"]

TARBALL = os.environ.get("QRM_APP_TEST_TARBALL")
# Where the filter's checks read the frames with qrm-peek: the package's, or the tarball's, set by
# prepare_config.
qrm_peek = "/usr/bin/qrm-peek"

SOURCE_SIZE = (320, 240)
# OBS stores a colour as 0xAABBGGRR; the section holds it as bytes B, G, R, A.
COLOUR_ABGR = 0xFFC04020
COLOUR_BGRA = bytes([0xC0, 0x40, 0x20, 0xFF])


class Failure(Exception):
    pass


class ShutdownHang(Failure):
    pass


def check(condition, what):
    if not condition:
        raise Failure(what)


def write(path, text):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        f.write(text)


def prepare_config(home):
    """A fresh OBS configuration: no first-run wizard, a small 30 fps canvas, obs-websocket on
    loopback without authentication. Both the pre-31 (global.ini) and the later (user.ini,
    plugin_config) places are written; each OBS reads the ones it knows."""
    global qrm_peek
    config = os.path.join(home, ".config", "obs-studio")
    if TARBALL:
        plugins = os.path.join(config, "plugins")
        os.makedirs(plugins, exist_ok=True)
        subprocess.run(["tar", "-xzf", TARBALL, "-C", plugins], check=True)
        qrm_peek = os.path.join(plugins, "quorrimplus-framegrabber", "tools", "qrm-peek")
    app_ini = (
        "[General]\nFirstRun=true\nLastVersion=999999999\nEnableAutoUpdates=false\n"
        "InfoIncrement=-1\nProcessPriority=Normal\n\n"
        "[Basic]\nProfile=Test\nProfileDir=Test\nSceneCollection=Test\nSceneCollectionFile=Test\n"
        "ConfigOnNewProfile=false\n\n"
        "[BasicWindow]\nPreviewEnabled=false\nWarnBeforeStartingStream=false\n\n"
        f"[OBSWebSocket]\nFirstLoad=false\nServerEnabled=true\nServerPort={PORT}\n"
        "AlertsEnabled=false\nAuthRequired=false\nServerPassword=\n"
    )
    write(os.path.join(config, "global.ini"), app_ini)
    write(os.path.join(config, "user.ini"), app_ini)
    write(
        os.path.join(config, "plugin_config", "obs-websocket", "config.json"),
        json.dumps(
            {
                "alerts_enabled": False,
                "auth_required": False,
                "first_load": False,
                "server_enabled": True,
                "server_password": "",
                "server_port": PORT,
            }
        ),
    )
    write(
        os.path.join(config, "basic", "profiles", "Test", "basic.ini"),
        "[General]\nName=Test\n\n"
        "[Video]\nBaseCX=640\nBaseCY=360\nOutputCX=640\nOutputCY=360\nFPSType=0\nFPSCommon=30\n\n"
        "[Output]\nMode=Simple\n",
    )


def start_processes(workdir):
    home = os.path.join(workdir, "home")
    prepare_config(home)
    runtime = os.path.join(workdir, "xdg-runtime")
    os.makedirs(runtime, mode=0o700, exist_ok=True)
    env = dict(
        os.environ,
        HOME=home,
        DISPLAY=DISPLAY,
        XDG_RUNTIME_DIR=runtime,
        LIBGL_ALWAYS_SOFTWARE="1",
        QT_QPA_PLATFORM="xcb",
    )
    env.pop("WAYLAND_DISPLAY", None)
    xvfb = subprocess.Popen(
        ["Xvfb", DISPLAY, "-screen", "0", "1280x720x24", "-nolisten", "tcp"],
        stdout=subprocess.DEVNULL,
        stderr=open(os.path.join(workdir, "xvfb.log"), "w"),
    )
    deadline = time.monotonic() + 20
    while not os.path.exists("/tmp/.X11-unix/X" + DISPLAY[1:]):
        check(xvfb.poll() is None, "Xvfb ended at its start (see xvfb.log)")
        check(time.monotonic() < deadline, "Xvfb did not come up in 20 s")
        time.sleep(0.1)
    log = open(os.path.join(workdir, "obs.log"), "w")
    obs = subprocess.Popen(
        [
            "obs",
            "--disable-updater",
            "--disable-shutdown-check",
            "--disable-missing-files-check",
            "--profile",
            "Test",
            "--collection",
            "Test",
        ],
        env=env,
        cwd=home,
        stdout=log,
        stderr=subprocess.STDOUT,
    )
    return xvfb, obs


class Session:
    """obs-websocket protocol 5: Hello, Identify, then requests answered by request id."""

    def __init__(self, ws):
        self.ws = ws
        self.next_id = 0

    @classmethod
    async def connect(cls, obs, timeout):
        deadline = time.monotonic() + timeout
        while True:
            check(obs.poll() is None, f"OBS ended with status {obs.returncode} before its websocket answered")
            try:
                ws = await websockets.connect(f"ws://127.0.0.1:{PORT}", subprotocols=["obswebsocket.json"])
                break
            except (OSError, websockets.exceptions.InvalidHandshake):
                check(time.monotonic() < deadline, f"obs-websocket did not accept a connection in {timeout} s")
                await asyncio.sleep(0.5)
        session = cls(ws)
        hello = json.loads(await ws.recv())
        check(hello["op"] == 0, f"expected Hello, got {hello}")
        check("authentication" not in hello["d"], "obs-websocket asks for authentication")
        await ws.send(json.dumps({"op": 1, "d": {"rpcVersion": 1, "eventSubscriptions": 0}}))
        identified = json.loads(await ws.recv())
        check(identified["op"] == 2, f"expected Identified, got {identified}")
        return session

    async def call(self, request_type, data=None):
        """The response's (status, data); status 207 means OBS is not ready yet."""
        self.next_id += 1
        request_id = str(self.next_id)
        await self.ws.send(
            json.dumps({"op": 6, "d": {"requestType": request_type, "requestId": request_id, "requestData": data or {}}})
        )
        while True:
            message = json.loads(await asyncio.wait_for(self.ws.recv(), 30))
            if message["op"] == 7 and message["d"]["requestId"] == request_id:
                status = message["d"]["requestStatus"]
                return status, message["d"].get("responseData", {})

    async def request(self, request_type, data=None):
        status, response = await self.call(request_type, data)
        check(status["result"], f"{request_type} failed: {status}")
        return response

    async def wait_ready(self, timeout):
        # OBS 30 and later answer 207 until the frontend has loaded the scene collection.
        deadline = time.monotonic() + timeout
        while True:
            status, response = await self.call("GetSceneList")
            if status["result"]:
                return response
            check(status["code"] == 207, f"GetSceneList failed: {status}")
            check(time.monotonic() < deadline, f"OBS was not ready in {timeout} s")
            await asyncio.sleep(0.5)


async def add_colour_source(session):
    scenes = await session.wait_ready(90)
    scene = scenes["currentProgramSceneName"]
    kinds = (await session.request("GetInputKindList", {"unversioned": False}))["inputKinds"]
    colour_kind = max((k for k in kinds if k.startswith("color_source")), default=None)
    check(colour_kind, f"no colour source among {kinds}")
    await session.request(
        "CreateInput",
        {
            "sceneName": scene,
            "inputName": "Colour",
            "inputKind": colour_kind,
            "inputSettings": {"color": COLOUR_ABGR, "width": SOURCE_SIZE[0], "height": SOURCE_SIZE[1]},
        },
    )


def read_header(view):
    return struct.unpack_from("<4I", view, 0)


async def wait_for(condition, timeout, what):
    deadline = time.monotonic() + timeout
    while not condition():
        check(time.monotonic() < deadline, what)
        await asyncio.sleep(0.05)


def section_header():
    with open(SECTION, "rb") as f:
        return struct.unpack("<4I", f.read(16))


async def check_frames_with_qrm_peek(session):
    """qrm-peek from the package sees the frames at the rate OBS renders them, with the right
    size and stride; and the filter publishes exactly once per frame OBS renders."""
    width, height = SOURCE_SIZE
    before, number_before = await session.request("GetStats"), section_header()[3]
    peek = await asyncio.create_subprocess_exec(
        qrm_peek, "--watch", "--seconds", "4", stdout=asyncio.subprocess.PIPE
    )
    out = (await asyncio.wait_for(peek.communicate(), 30))[0].decode()
    after, number_after = await session.request("GetStats"), section_header()[3]
    print(out, end="")
    # OBS counts the frames it skipped when lagging among its total ones; those were not drawn.
    rendered = (after["renderTotalFrames"] - after["renderSkippedFrames"]) - (
        before["renderTotalFrames"] - before["renderSkippedFrames"]
    )
    published = (number_after - number_before) % 2**32
    print(f"OBS rendered {rendered} frames at {after['activeFps']:.1f} fps, the filter published {published}")
    check(abs(published - rendered) <= 2, f"the filter published {published} frames while OBS rendered {rendered}")

    seconds = re.findall(r"^\d+s: frame (\d+)x(\d+) stride (\d+), (\d+) fps, (\d+) skipped", out, re.M)
    check(len(seconds) >= 3, f"qrm-peek saw frames in fewer than 3 of 4 seconds:\n{out}")
    for w, h, stride, _, _ in seconds:
        check((int(w), int(h), int(stride)) == (width, height, width * 4), f"qrm-peek saw a wrong header:\n{out}")
    seen = sum(int(fps) for _, _, _, fps, _ in seconds)
    skipped = sum(int(n) for _, _, _, _, n in seconds)
    # qrm-peek polls; on a busy machine it may miss a frame now and then, but not many.
    check(skipped <= 0.1 * (seen + skipped), f"qrm-peek missed {skipped} of {seen + skipped} frames:\n{out}")
    check(seen + skipped >= 0.85 * rendered, f"qrm-peek saw {seen + skipped} frames of the {rendered} OBS rendered")


def check_colour():
    with open(SECTION, "rb") as f:
        view = mmap.mmap(f.fileno(), 0, prot=mmap.PROT_READ)
    width, height, stride, _ = read_header(view)
    pixels = view[16 : 16 + stride * height]
    view.close()
    check(len(pixels) == width * height * 4, "the section is smaller than its header says")
    wrong = sum(1 for i in range(0, len(pixels), 4) if pixels[i : i + 4] != COLOUR_BGRA)
    check(wrong == 0, f"{wrong} of {width * height} pixels are not {COLOUR_BGRA.hex()} (B, G, R, A); "
          f"first pixel {pixels[:4].hex()}")


async def filter_checks(session, obs_log_path):
    await add_colour_source(session)
    await session.request("CreateSourceFilter", {"sourceName": "Colour", "filterName": "Grabber", "filterKind": FILTER_KIND})
    await wait_for(lambda: os.path.exists(SECTION) and section_header()[0] == SOURCE_SIZE[0], 20,
                   "no frame in /dev/shm/qrm_grabber 20 s after adding the filter")
    await check_frames_with_qrm_peek(session)
    check_colour()

    # A second filter on the same source is inert: it is created, warns, and the frames go on.
    await session.request("CreateSourceFilter", {"sourceName": "Colour", "filterName": "Grabber 2", "filterKind": FILTER_KIND})
    before = section_header()[3]
    await asyncio.sleep(1)
    check(section_header()[3] > before, "frames stopped after adding a second filter")
    check(f"warning: {INERT_WARNING}" in open(obs_log_path).read(), f"no warning \"{INERT_WARNING}\" in the log")

    # Removing the active filter leaves the closed mark to a reader that holds the section, and
    # takes the name away.
    with open(SECTION, "rb") as f:
        view = mmap.mmap(f.fileno(), 0, prot=mmap.PROT_READ)
    await session.request("RemoveSourceFilter", {"sourceName": "Colour", "filterName": "Grabber"})
    await wait_for(lambda: read_header(view) == CLOSED_MARK, 10, f"no closed mark after removal: {read_header(view)}")
    view.close()
    # The mark is written before the name is taken away, in the same close.
    await wait_for(lambda: not os.path.exists(SECTION), 5,
                   "/dev/shm/qrm_grabber is still there 5 s after the active filter was removed")
    await asyncio.sleep(1)
    check(not os.path.exists(SECTION), "the inert filter made /dev/shm/qrm_grabber after the active one went")

    # The sources users filter, once per run: with the packages, not again with the tarball.
    if not TARBALL:
        await obs_app_pass_through.check_pass_through(session, obs_log_path)


def stop_obs(obs, xvfb):
    obs.send_signal(signal.SIGINT)
    try:
        status = obs.wait(60)
    except subprocess.TimeoutExpired:
        obs.kill()
        raise ShutdownHang("OBS did not end within 60 s of SIGINT")
    finally:
        xvfb.terminate()
        xvfb.wait(10)
    if status < 0:
        raise ShutdownHang(f"OBS died of signal {-status} in its shutdown after SIGINT")
    check(status == 0, f"OBS ended with status {status} on SIGINT")


def log_facts(obs_log_path):
    text = open(obs_log_path, errors="replace").read()
    leaks = re.findall(r"Number of memory leaks: (\d+)", text)
    check(leaks, "OBS's log has no leak count: it did not shut down")
    # Error lines without their numbers, so that a pointer or a time does not make them differ.
    errors = {re.sub(r"\d+", "#", line) for line in re.findall(r"^error: (.*)$", text, re.M)}
    errors -= set(FOREIGN_ERRORS)
    return {"leaks": int(leaks[-1]), "errors": sorted(errors), "modules_loaded": "quorrimplus-framegrabber" in text}


async def run(mode, workdir):
    xvfb, obs = start_processes(workdir)
    obs_log = os.path.join(workdir, "obs.log")
    try:
        session = await Session.connect(obs, 90)
        if mode == "baseline":
            await add_colour_source(session)
        else:
            await filter_checks(session, obs_log)
        await session.ws.close()
        # OBS 29 was seen to hang or crash in its shutdown when SIGINT came while obs-websocket
        # was still tearing down the session just closed.
        await asyncio.sleep(2)
    except BaseException:
        if obs.poll() is None:
            obs.kill()
        xvfb.kill()
        raise
    stop_obs(obs, xvfb)
    return log_facts(obs_log)


def main():
    mode, workdir = sys.argv[1], sys.argv[2]
    os.makedirs(workdir, exist_ok=True)
    facts_path = os.path.join(os.path.dirname(workdir.rstrip("/")), "baseline.json")
    try:
        try:
            facts = asyncio.run(asyncio.wait_for(run(mode, workdir), 300))
        except ShutdownHang as e:
            # OBS 29 and 30 were seen to hang or crash in their own shutdown now and then, in the
            # baseline run too, where our module is not even installed. One more whole run, in a fresh folder, must
            # then pass every check; the hung run's log stays for a look.
            print(f"obs-app-test {mode}: {e} (OBS's output: {workdir}/obs.log); running once more",
                  file=sys.stderr)
            workdir = workdir.rstrip("/") + "-again"
            os.makedirs(workdir, exist_ok=True)
            facts = asyncio.run(asyncio.wait_for(run(mode, workdir), 300))
        if mode == "baseline":
            with open(facts_path, "w") as f:
                json.dump(facts, f)
        else:
            baseline = json.load(open(facts_path))
            check(facts["modules_loaded"], "OBS's log does not show quorrimplus-framegrabber loaded")
            ours = [e for e in facts["errors"] if e not in baseline["errors"]]
            check(not ours, "error lines that OBS without the plug-in does not log:\n  " + "\n  ".join(ours))
            check(facts["leaks"] <= baseline["leaks"],
                  f"OBS's leak count rose from {baseline['leaks']} to {facts['leaks']}")
        print(f"obs-app-test {mode}: passed (leaks {facts['leaks']}, error lines {len(facts['errors'])})")
    except (Failure, obs_app_pass_through.Failure, asyncio.TimeoutError) as e:
        print(f"obs-app-test {mode}: FAILED: {e or 'timed out'} (OBS's output: {workdir}/obs.log)", file=sys.stderr)
        sys.exit(1)


if __name__ == "__main__":
    main()
