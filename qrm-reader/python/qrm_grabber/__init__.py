"""Frames of the "QRM+ Frame grabber" OBS filter as numpy arrays.

A thin binding over the qrm-reader library (qrm_reader.h), which implements the reader contract
of docs/reader-contract.md; this module adds nothing to it but numpy arrays and iteration.

    import qrm_grabber
    with qrm_grabber.Reader() as reader:
        for frame in reader:             # ends when no new frame comes for `timeout` seconds
            print(frame.number, frame.pixels.shape)   # (height, width, 4) uint8, BGRA

The library is looked for, in order: the path in the environment variable QRM_READER_LIBRARY,
a copy next to this file, and the system's library search path.
"""

import ctypes
import os
import sys
from typing import Iterator, NamedTuple, Optional

import numpy

__all__ = ["Frame", "Reader", "ReaderError", "Counters", "Integrity"]

ABSENT, NEW, FRAME, CLOSED, BAD, UNREADABLE, BUFFER_TOO_SMALL, TIMEOUT = range(8)
_STATE_NAMES = {ABSENT: "absent", NEW: "new", FRAME: "frame", CLOSED: "closed", BAD: "bad",
                UNREADABLE: "unreadable"}


class _Header(ctypes.Structure):
    _fields_ = [("width", ctypes.c_uint32), ("height", ctypes.c_uint32), ("stride", ctypes.c_uint32),
                ("frame_number", ctypes.c_uint32)]


class _Counters(ctypes.Structure):
    _fields_ = [("frames_seen", ctypes.c_uint64), ("frames_skipped", ctypes.c_uint64),
                ("reopens", ctypes.c_uint64)]


class _Integrity(ctypes.Structure):
    _fields_ = [("frames_proven", ctypes.c_uint64), ("frames_verified", ctypes.c_uint64),
                ("torn_rejected", ctypes.c_uint64)]


class Frame(NamedTuple):
    """One frame: BGRA pixels of shape (height, width, 4), dtype uint8, and its frame number."""
    pixels: numpy.ndarray
    number: int


class Counters(NamedTuple):
    frames_seen: int
    frames_skipped: int
    reopens: int


class Integrity(NamedTuple):
    """How the frames handed out were known to be whole: proven by the publisher's completion
    mark, or verified by settling and comparing where there was no usable mark; and how many
    copies a publication overlapped, thrown away and made again."""
    frames_proven: int
    frames_verified: int
    torn_rejected: int


class ReaderError(OSError):
    """The section exists but cannot be read, or is not one the plug-in writes into."""


def _library_names():
    if sys.platform == "win32":
        return ["qrm-reader.dll"]
    return ["libqrm-reader.so.1"]


def _load_library():
    explicit = os.environ.get("QRM_READER_LIBRARY")
    if explicit:
        return ctypes.CDLL(explicit)
    here = os.path.dirname(os.path.abspath(__file__))
    for name in _library_names():
        beside = os.path.join(here, name)
        if os.path.exists(beside):
            return ctypes.CDLL(beside)
    return ctypes.CDLL(_library_names()[0])


def _bind(lib):
    P = ctypes.c_void_p
    lib.qrm_reader_create.argtypes = [ctypes.c_uint32]
    lib.qrm_reader_create.restype = P
    lib.qrm_reader_destroy.argtypes = [P]
    lib.qrm_reader_destroy.restype = None
    lib.qrm_reader_poll.argtypes = [P, ctypes.POINTER(_Header)]
    lib.qrm_reader_poll.restype = ctypes.c_int
    lib.qrm_reader_copy_frame.argtypes = [P, P, ctypes.c_size_t, ctypes.POINTER(_Header)]
    lib.qrm_reader_copy_frame.restype = ctypes.c_int
    lib.qrm_reader_wait_frame.argtypes = [P, ctypes.c_uint32, P, ctypes.c_size_t, ctypes.POINTER(_Header)]
    lib.qrm_reader_wait_frame.restype = ctypes.c_int
    lib.qrm_reader_reason.argtypes = [P]
    lib.qrm_reader_reason.restype = ctypes.c_char_p
    lib.qrm_reader_get_counters.argtypes = [P, ctypes.POINTER(_Counters)]
    lib.qrm_reader_get_counters.restype = None
    lib.qrm_reader_get_integrity.argtypes = [P, ctypes.POINTER(_Integrity)]
    lib.qrm_reader_get_integrity.restype = None
    return lib


_lib = _bind(_load_library())


class Reader:
    """Follows the "qrm_grabber" section. Iterating gives each new frame once, and ends when no
    new frame came for `timeout` seconds. `stall` is the time in seconds after which a frame
    number that stands still makes the reader open the name again."""

    def __init__(self, timeout: float = 5.0, stall: float = 1.0):
        self._reader = None
        self.timeout = timeout
        self._reader = _lib.qrm_reader_create(max(1, int(stall * 1000)))
        if not self._reader:
            raise MemoryError("qrm_reader_create")
        self._shape = (0, 0, 4)

    def close(self) -> None:
        if self._reader:
            _lib.qrm_reader_destroy(self._reader)
            self._reader = None

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def __del__(self):
        self.close()

    def __iter__(self) -> Iterator[Frame]:
        while True:
            frame = self.next_frame(self.timeout)
            if frame is None:
                return
            yield frame

    def _handle(self):
        if not self._reader:
            raise ValueError("the reader is closed")
        return self._reader

    def _reason(self) -> str:
        return _lib.qrm_reader_reason(self._reader).decode("utf-8", "replace")

    def _take(self, call) -> Optional[Frame]:
        """Runs a copying call with a buffer of the last known size, again with a larger one
        when the frame does not fit."""
        header = _Header()
        while True:
            buffer = numpy.empty(self._shape, dtype=numpy.uint8)
            result = call(buffer.ctypes.data, buffer.nbytes, ctypes.byref(header))
            shape = (header.height, header.width, 4)
            if result == BUFFER_TOO_SMALL:
                self._shape = shape
                continue
            if result == UNREADABLE:
                raise ReaderError(self._reason())
            if result != FRAME:
                return None
            if shape != self._shape:
                # The frame became smaller: its bytes are the start of the buffer.
                buffer = buffer.reshape(-1)[:header.height * header.stride].reshape(shape).copy()
                self._shape = shape
            return Frame(buffer, header.frame_number)

    def next_frame(self, timeout: Optional[float] = None) -> Optional[Frame]:
        """The next frame this reader has not returned yet, or None when none came whole within
        `timeout` seconds (default: the reader's own timeout). After None, `reason` names what
        kept a frame back, such as a publisher that stopped in the middle of it; it is empty when
        simply no new frame came."""
        handle = self._handle()
        ms = int((self.timeout if timeout is None else timeout) * 1000)
        ms = min(max(ms, 0), 0xFFFFFFFF)
        return self._take(lambda data, size, header: _lib.qrm_reader_wait_frame(handle, ms, data, size, header))

    def latest(self) -> Optional[Frame]:
        """The frame in the section now, or None when there is none, or none whole to be had
        (the publisher is still writing it, stopped in the middle of it, or rewrites it under
        every copy; `reason` says which)."""
        handle = self._handle()
        return self._take(lambda data, size, header: _lib.qrm_reader_copy_frame(handle, data, size, header))

    def state(self) -> str:
        """The section's state now: "absent", "new", "frame", "closed", "bad" or "unreadable"."""
        return _STATE_NAMES.get(_lib.qrm_reader_poll(self._handle(), None), "bad")

    @property
    def reason(self) -> str:
        """Why the last call found the section absent, bad or unreadable, or handed out no
        whole frame."""
        self._handle()
        return self._reason()

    @property
    def counters(self) -> Counters:
        counters = _Counters()
        _lib.qrm_reader_get_counters(self._handle(), ctypes.byref(counters))
        return Counters(counters.frames_seen, counters.frames_skipped, counters.reopens)

    @property
    def integrity(self) -> Integrity:
        integrity = _Integrity()
        _lib.qrm_reader_get_integrity(self._handle(), ctypes.byref(integrity))
        return Integrity(integrity.frames_proven, integrity.frames_verified, integrity.torn_rejected)
