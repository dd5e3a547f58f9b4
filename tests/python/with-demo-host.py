#!/usr/bin/python3
"""Runs a command while the demo host captures its animated pattern, as scripts/demo.sh does, and
exits with the command's exit code.

    with-demo-host.py HOST [--size WxH] -- COMMAND...
"""

import signal
import subprocess
import sys
import time


def main():
    separator = sys.argv.index("--")
    host_args, command = sys.argv[1:separator], sys.argv[separator + 1:]
    # Long enough for any of the commands; stopped as soon as the command ends.
    host = subprocess.Popen(host_args + ["--seconds", "300"], stdout=subprocess.PIPE, text=True)
    try:
        # libobs takes a moment to start on the software rasteriser.
        deadline = time.monotonic() + 120
        for line in host.stdout:
            if "capturing" in line:
                break
            if time.monotonic() > deadline:
                break
        else:
            print("with-demo-host: the demo host ended before capturing", file=sys.stderr)
            return 1
        status = subprocess.run(command).returncode
    finally:
        host.send_signal(signal.SIGTERM)
        host.stdout.read()
        host_status = host.wait(timeout=60)
    if host_status != 0:
        print(f"with-demo-host: the demo host failed ({host_status})", file=sys.stderr)
        return status or 1
    return status


if __name__ == "__main__":
    sys.exit(main())
