#!/usr/bin/env python3
"""Says whether a running process publishes the shared memory qrm_grabber, by the completion mark
beside it (/dev/shm/qrm_grabber.done): the publisher holds an open-file-description lock on it
while it runs, which the kernel drops when it dies; a mark without that promise names its owner's
process id and start time instead. A section that a dead publisher left behind is no publisher.

    scripts/section-publisher.py [SHM_DIR]

Exits 0 and prints "pid N" (the owner's id as it wrote it) when a process publishes, 1 when none
does."""

import fcntl
import os
import struct
import sys

MAGIC = 0x444D5251  # "QRMD"
OWNER_LOCKS = 1


def lock_held(fd):
    # struct flock on x86-64 Linux: l_type, l_whence, l_start, l_len, l_pid (and padding).
    query = struct.pack("hhqqi4x", fcntl.F_WRLCK, os.SEEK_SET, 0, 0, 0)
    answer = fcntl.fcntl(fd, fcntl.F_OFD_GETLK, query)
    return struct.unpack("hhqqi4x", answer)[0] != fcntl.F_UNLCK


def process_started(pid):
    """The start time of process `pid` in clock ticks since boot, None when it does not run."""
    try:
        with open(f"/proc/{pid}/stat", encoding="ascii", errors="replace") as file:
            # The name in parentheses may hold blanks; the fields after it are plain.
            return int(file.read().rsplit(")", 1)[1].split()[19])
    except (OSError, IndexError, ValueError):
        return None


def publisher(shm_dir):
    try:
        fd = os.open(os.path.join(shm_dir, "qrm_grabber.done"), os.O_RDONLY | os.O_NOFOLLOW)
    except OSError:
        return None
    try:
        mark = os.pread(fd, 64, 0)
        if len(mark) < 64 or struct.unpack_from("<I", mark, 0)[0] != MAGIC:
            return None
        pid = struct.unpack_from("<I", mark, 12)[0]
        start = struct.unpack_from("<Q", mark, 48)[0]
        flags = struct.unpack_from("<I", mark, 56)[0]
        if flags & OWNER_LOCKS:
            try:
                return pid if lock_held(fd) else None
            except OSError:
                pass
        started = process_started(pid) if pid else None
        return pid if started is not None and (start == 0 or start == started) else None
    finally:
        os.close(fd)


if __name__ == "__main__":
    owner = publisher(sys.argv[1] if len(sys.argv) > 1 else "/dev/shm")
    if owner is None:
        sys.exit(1)
    print(f"pid {owner}")
