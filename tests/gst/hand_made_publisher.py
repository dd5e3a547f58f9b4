"""A publisher written by hand, for what the demo host cannot show: any size, 1 x 1 too, changed on
cue. Frames of one colour in /dev/shm/qrm_grabber as the 1.0.0 plug-in writes them, without the
completion mark (the reader settles and verifies each); a new size is a new object, the old one
closed first, as the plug-in does."""

import os
import struct

PATH = "/dev/shm/qrm_grabber"
CLOSED = 0xFFFFFFFF


class Publisher:
    def __init__(self):
        self.fd = None
        self.size = None
        self.number = 0

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def publish(self, width, height, bgra):
        """The next frame, every pixel `bgra`; the frame number is written last."""
        if (width, height) != self.size:
            self.close()
            if os.path.exists(PATH):
                os.unlink(PATH)
            self.fd = os.open(PATH, os.O_RDWR | os.O_CREAT | os.O_EXCL, 0o600)
            os.ftruncate(self.fd, 16 + width * height * 4)
            self.size = (width, height)
        self.number += 1
        os.pwrite(self.fd, bytes(bgra) * (width * height), 16)
        os.pwrite(self.fd, struct.pack("<4I", width, height, width * 4, self.number), 0)

    def close(self):
        if self.fd is None:
            return
        os.pwrite(self.fd, struct.pack("<4I", CLOSED, CLOSED, CLOSED, 0), 0)
        os.close(self.fd)
        os.unlink(PATH)
        self.fd = None
        self.size = None
