#!/usr/bin/env python3
"""The README's picture, inside a Debian root with that suite's OBS (scripts/obs-filters-screenshot.sh
runs it there): the real OBS app on Xvfb with the Linux tarball unpacked into the user's plug-in
folder, a colour source, the filter added through obs-websocket, and OBS's Filters dialog opened
for the source. Writes READY_FILE once the dialog has been drawn, then waits for DONE_FILE before it
closes OBS.

    obs-filters-screenshot.py TARBALL WORKDIR READY_FILE DONE_FILE"""

import asyncio
import os
import signal
import subprocess
import sys
import time
import types

tarball, workdir, ready_file, done_file = sys.argv[1:5]
os.environ["QRM_APP_TEST_TARBALL"] = tarball
# The app test's configuration, websocket session and colour source: the same OBS it proves.
tests = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "packages")
sys.path.insert(0, tests)
# Its file name is no module name: its code is run into a module of our own.
app = types.ModuleType("obs_app_test")
app.__file__ = os.path.join(tests, "obs-app-test.py")
with open(app.__file__) as source:
    exec(compile(source.read(), app.__file__, "exec"), app.__dict__)


async def show_dialog(obs):
    session = await app.Session.connect(obs, 120)
    await app.add_colour_source(session)
    await session.request("CreateSourceFilter",
                          {"sourceName": "Colour", "filterName": "QRM+ Frame grabber", "filterKind": app.FILTER_KIND})
    await session.request("OpenInputFiltersDialog", {"inputName": "Colour"})
    # Software GL draws the dialog's preview within a few frames; a second is many.
    await asyncio.sleep(3)
    with open(ready_file, "w") as ready:
        ready.write("ready\n")
    while not os.path.exists(done_file):
        await asyncio.sleep(0.2)
    await session.ws.close()


def main():
    xvfb, obs = app.start_processes(workdir)
    try:
        asyncio.run(show_dialog(obs))
    finally:
        obs.send_signal(signal.SIGINT)
        try:
            obs.wait(timeout=60)
        except subprocess.TimeoutExpired:
            obs.kill()
        xvfb.terminate()
        xvfb.wait()


if __name__ == "__main__":
    main()
