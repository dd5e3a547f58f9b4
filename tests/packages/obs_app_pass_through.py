"""The filter on what users really filter, in the real OBS app: an image with an alpha ramp, a
FreeType text, a scene with semi-transparent items nested in the program, an item moved inside
the filtered scene. Each published frame is held against OBS's own screenshot of the source with
the filter disabled; the program with the filter against the program without it, and against
what OBS's own GPU-delay filter changes on the same source. Then the rate: with the source's
Filters dialog open, a projector of it and Studio mode, the filter still publishes once per
frame OBS renders.

Used by obs-app-test.py, which owns the OBS process and the obs-websocket session.
"""

import asyncio
import base64
import mmap
import os
import struct
import time
import zlib

import numpy

SECTION = "/dev/shm/qrm_grabber"
FILTER_KIND = "image_capture_filter"
PROGRAM = "Pass-through"
NESTED = "Semi-transparent"


class Failure(Exception):
    pass


def check(condition, what):
    if not condition:
        raise Failure(what)


def png_rgba(width, height, rows):
    """A PNG of 8-bit RGBA rows (bytes each), unfiltered."""

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))

    raw = b"".join(b"\x00" + row for row in rows)
    return (
        b"\x89PNG\r\n\x1a\n"
        + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0))
        + chunk(b"IDAT", zlib.compress(raw))
        + chunk(b"IEND", b"")
    )


def decode_png(data):
    """An 8-bit RGBA or RGB PNG, as Qt writes obs-websocket's screenshots, into a height x width x 4
    RGBA array."""
    check(data[:8] == b"\x89PNG\r\n\x1a\n", "the screenshot is not a PNG")
    pos, idat = 8, b""
    while pos < len(data):
        length, kind = struct.unpack(">I4s", data[pos : pos + 8])
        body = data[pos + 8 : pos + 8 + length]
        if kind == b"IHDR":
            width, height, depth, colour, _, _, interlace = struct.unpack(">IIBBBBB", body)
        elif kind == b"IDAT":
            idat += body
        pos += 12 + length
    check(depth == 8 and colour in (2, 6) and interlace == 0, f"unexpected PNG: depth {depth}, colour type {colour}")
    channels = 4 if colour == 6 else 3
    raw = zlib.decompress(idat)
    stride = width * channels
    out = numpy.zeros((height, stride), dtype=numpy.int32)
    previous = numpy.zeros(stride, dtype=numpy.int32)
    for y in range(height):
        kind = raw[y * (stride + 1)]
        line = numpy.frombuffer(raw, dtype=numpy.uint8, count=stride, offset=y * (stride + 1) + 1).astype(numpy.int32)
        if kind == 0:
            row = line
        elif kind == 1:
            # Each byte adds the one a pixel to its left: a running sum per channel, modulo 256.
            row = numpy.cumsum(line.reshape(width, channels), axis=0).reshape(stride) & 0xFF
        elif kind == 2:
            row = (line + previous) & 0xFF
        else:
            # Sub, Average and Paeth depend on the pixel to the left: one pixel at a time.
            row = numpy.zeros(stride, dtype=numpy.int32)
            for x in range(stride):
                left = row[x - channels] if x >= channels else 0
                up = previous[x]
                corner = previous[x - channels] if x >= channels else 0
                if kind == 1:
                    predicted = left
                elif kind == 3:
                    predicted = (left + up) // 2
                else:
                    p = left + up - corner
                    pa, pb, pc = abs(p - left), abs(p - up), abs(p - corner)
                    predicted = left if pa <= pb and pa <= pc else (up if pb <= pc else corner)
                row[x] = (line[x] + predicted) & 0xFF
        out[y] = row
        previous = row
    pixels = out.reshape(height, width, channels).astype(numpy.uint8)
    if channels == 3:
        pixels = numpy.concatenate([pixels, numpy.full((height, width, 1), 255, numpy.uint8)], axis=2)
    return pixels


async def screenshot(session, source, waiting=False):
    """OBS's own screenshot of the source; with `waiting`, None while OBS cannot take one yet
    (a source that has no size until its file or font has loaded)."""
    status, response = await session.call("GetSourceScreenshot", {"sourceName": source, "imageFormat": "png"})
    if waiting and not status["result"]:
        return None
    check(status["result"], f"GetSourceScreenshot of {source} failed: {status}")
    data = response["imageData"]
    return decode_png(base64.b64decode(data[data.index(",") + 1 :]))


def published():
    """The section's last frame as a height x width x 4 RGBA array, and its number."""
    with open(SECTION, "rb") as f:
        view = mmap.mmap(f.fileno(), 0, prot=mmap.PROT_READ)
    try:
        width, height, stride, number = struct.unpack_from("<4I", view, 0)
        bgra = numpy.frombuffer(view[16 : 16 + stride * height], dtype=numpy.uint8).reshape(height, width, 4)
    finally:
        view.close()
    return bgra[:, :, [2, 1, 0, 3]].copy(), number


def section_number():
    with open(SECTION, "rb") as f:
        return struct.unpack("<4I", f.read(16))[3]


def largest_difference(a, b):
    check(a.shape == b.shape, f"sizes differ: {a.shape[1]}x{a.shape[0]} against {b.shape[1]}x{b.shape[0]}")
    return int(numpy.abs(a.astype(numpy.int32) - b.astype(numpy.int32)).max())


async def settle(seconds=0.5):
    await asyncio.sleep(seconds)


async def add_filter(session, source, name="Grabber", kind=FILTER_KIND, settings=None):
    await session.request(
        "CreateSourceFilter", {"sourceName": source, "filterName": name, "filterKind": kind, "filterSettings": settings or {}}
    )


INERT_WARNING = "QRM+ Frame grabber: Only one instance allowed"


def inert_warnings(obs_log_path):
    with open(obs_log_path, errors="replace") as f:
        return f.read().count(INERT_WARNING)


async def add_grabber(session, source, obs_log_path):
    """Adds the filter, as the active instance. OBS destroys a removed filter on a thread of its
    own, which gives the claim up only after it took the section away: a filter added in between
    says it is inert. Such a one is removed and added again; the verdict is only ever on an
    active one."""
    for _ in range(50):
        before = inert_warnings(obs_log_path)
        await add_filter(session, source)
        deadline = time.monotonic() + 20
        while not os.path.exists(SECTION) and inert_warnings(obs_log_path) == before:
            check(time.monotonic() < deadline, f"the filter on {source} neither published nor said it is inert in 20 s")
            await asyncio.sleep(0.05)
        if inert_warnings(obs_log_path) == before:
            return
        await session.request("RemoveSourceFilter", {"sourceName": source, "filterName": "Grabber"})
        await asyncio.sleep(0.1)
    raise Failure(f"the filter on {source} stayed inert: another instance holds the claim")


async def remove_grabber(session, source):
    """Removes the filter and waits until OBS has destroyed it: a filter added while the last one
    is still being destroyed would find an active instance and stay inert."""
    await session.request("RemoveSourceFilter", {"sourceName": source, "filterName": "Grabber"})
    deadline = time.monotonic() + 10
    while os.path.exists(SECTION):
        check(time.monotonic() < deadline, f"the section is still there 10 s after the filter on {source} went")
        await asyncio.sleep(0.05)


async def enable(session, source, name, enabled):
    await session.request("SetSourceFilterEnabled", {"sourceName": source, "filterName": name, "filterEnabled": enabled})


async def make_sources(session, workdir):
    """The program scene: the image, the text, and the nested scene with a 50 % colour source
    over the image again."""
    kinds = (await session.request("GetInputKindList", {"unversioned": False}))["inputKinds"]

    def kind(prefix):
        found = max((k for k in kinds if k.startswith(prefix)), default=None)
        check(found, f"no {prefix} among {kinds}")
        return found

    ramp = os.path.join(workdir, "alpha-ramp.png")
    width, height = 128, 64
    rows = [bytes(v for x in range(width) for v in (255, 128 + y, 40, x * 2)) for y in range(height)]
    with open(ramp, "wb") as f:
        f.write(png_rgba(width, height, rows))

    await session.request("CreateScene", {"sceneName": PROGRAM})
    await session.request("CreateScene", {"sceneName": NESTED})
    await session.request("SetCurrentProgramScene", {"sceneName": PROGRAM})
    await session.request(
        "CreateInput",
        {"sceneName": PROGRAM, "inputName": "Alpha ramp", "inputKind": kind("image_source"), "inputSettings": {"file": ramp}},
    )
    await session.request(
        "CreateInput",
        {
            "sceneName": PROGRAM,
            "inputName": "Text",
            "inputKind": kind("text_ft2_source"),
            "inputSettings": {
                "text": "QRM+ 42",
                "font": {"face": "DejaVu Sans", "size": 64, "style": "Book", "flags": 0},
                "antialiasing": True,
            },
        },
    )
    await session.request(
        "CreateInput",
        {
            "sceneName": NESTED,
            "inputName": "Half colour",
            "inputKind": kind("color_source"),
            "inputSettings": {"color": 0x80FF8000, "width": 160, "height": 90},
        },
    )
    await session.request("CreateSceneItem", {"sceneName": NESTED, "sourceName": "Alpha ramp"})
    nested_item = (await session.request("CreateSceneItem", {"sceneName": PROGRAM, "sourceName": NESTED}))["sceneItemId"]
    # Apart from each other on the canvas.
    for name, x, y in (("Alpha ramp", 20, 20), ("Text", 20, 120), (NESTED, 300, 150)):
        if name == NESTED:
            item = nested_item
        else:
            found = await session.request("GetSceneItemId", {"sceneName": PROGRAM, "sourceName": name})
            item = found["sceneItemId"]
        await session.request(
            "SetSceneItemTransform",
            {"sceneName": PROGRAM, "sceneItemId": item, "sceneItemTransform": {"positionX": x, "positionY": y}},
        )
    # Wait until the image and the text have a size: both load on their own.
    for name in ("Alpha ramp", "Text"):
        deadline = time.monotonic() + 20
        while True:
            shot = await screenshot(session, name, waiting=True)
            if shot is not None and shot.shape[0] > 1 and shot[:, :, 3].max() > 0:
                break
            check(time.monotonic() < deadline, f"{name} did not draw within 20 s")
            await settle(0.2)


async def held_against_screenshot(session, source, what):
    """The published frame of the filtered source against OBS's own screenshot of it with the
    filter disabled; the filter stays on `source`, enabled again."""
    await settle()
    await enable(session, source, "Grabber", False)
    await settle(0.3)
    frame, _ = published()
    shot = await screenshot(session, source)
    await enable(session, source, "Grabber", True)
    difference = largest_difference(frame, shot)
    print(f"{what}: the published frame against OBS's screenshot: at most {difference} per channel")
    check(difference <= 1, f"{what}: the published frame differs from OBS's own screenshot by {difference}")


async def program_change(session, source, filter_name):
    """How much the program changes, at most per channel, with the filter named on `source`
    enabled against disabled."""
    await enable(session, source, filter_name, True)
    await settle()
    on = await screenshot(session, PROGRAM)
    await enable(session, source, filter_name, False)
    await settle()
    off = await screenshot(session, PROGRAM)
    return largest_difference(on, off)


async def program_untouched(session, source, what):
    await add_filter(session, source, "GPU delay", "gpu_delay", {"delay_ms": 40})
    delay = await program_change(session, source, "GPU delay")
    await session.request("RemoveSourceFilter", {"sourceName": source, "filterName": "GPU delay"})
    ours = await program_change(session, source, "Grabber")
    await enable(session, source, "Grabber", True)
    print(f"{what}: the program changes by {ours} with the filter, by {delay} with OBS's GPU delay filter")
    check(ours <= max(delay, 1), f"{what}: the filter changes the program by {ours}, OBS's GPU delay by {delay}")


async def publications_per_frame(session, seconds=3):
    before, number_before = await session.request("GetStats"), section_number()
    await asyncio.sleep(seconds)
    after, number_after = await session.request("GetStats"), section_number()
    rendered = (after["renderTotalFrames"] - after["renderSkippedFrames"]) - (
        before["renderTotalFrames"] - before["renderSkippedFrames"]
    )
    return (number_after - number_before) % 2**32, rendered


async def once_per_frame(session, what):
    published_frames, rendered = await publications_per_frame(session)
    print(f"{what}: {published_frames} publications for {rendered} frames OBS rendered")
    check(rendered > 0 and abs(published_frames - rendered) <= 0.1 * rendered,
          f"{what}: {published_frames} publications for {rendered} rendered frames")


async def check_pass_through(session, obs_log_path):
    await make_sources(session, os.path.dirname(obs_log_path))

    # A colour source below full alpha is published premultiplied, where OBS's screenshot holds
    # it straight (the reader contract says so): only the program is held against OBS there.
    for source, what, as_screenshot in (
        ("Alpha ramp", "image with an alpha ramp", True),
        ("Text", "FreeType text", True),
        ("Half colour", "colour source at 50 % alpha", False),
        (NESTED, "nested scene with semi-transparent items", True),
    ):
        await add_grabber(session, source, obs_log_path)
        if as_screenshot:
            await held_against_screenshot(session, source, what)
        await program_untouched(session, source, what)
        if source != NESTED:
            await remove_grabber(session, source)

    # An item moved inside the filtered scene leaves no ghost of its old place.
    item = (await session.request("GetSceneItemId", {"sceneName": NESTED, "sourceName": "Half colour"}))["sceneItemId"]
    await session.request(
        "SetSceneItemTransform",
        {"sceneName": NESTED, "sceneItemId": item, "sceneItemTransform": {"positionX": 400, "positionY": 200}},
    )
    await held_against_screenshot(session, NESTED, "an item moved inside the filtered scene")

    # Once per video frame, however many views draw the source.
    await remove_grabber(session, NESTED)
    await add_grabber(session, "Alpha ramp", obs_log_path)
    await settle()
    await once_per_frame(session, "the program only")
    await session.request("OpenInputFiltersDialog", {"inputName": "Alpha ramp"})
    await settle(1)
    await once_per_frame(session, "with the source's Filters dialog open")
    await session.request("OpenSourceProjector", {"sourceName": "Alpha ramp", "monitorIndex": -1})
    await settle(1)
    await once_per_frame(session, "with a projector of the source as well")
    await session.request("SetStudioModeEnabled", {"studioModeEnabled": True})
    await session.request("SetCurrentPreviewScene", {"sceneName": PROGRAM})
    await settle(1)
    await once_per_frame(session, "in Studio mode with its scene in preview and program")
    await session.request("SetStudioModeEnabled", {"studioModeEnabled": False})
    await remove_grabber(session, "Alpha ramp")
