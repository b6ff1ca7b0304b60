"""A circular log opened or created through the C library."""

import ctypes
import os
import threading
import weakref
from typing import NamedTuple

from . import _native
from ._errors import Error, failure, message

_lib = _native.lib
_paths = _native.paths
_MAX_SEQ = 0xFFFFFFFF
# A slot's length is a 16-bit field holding the text, a 16-byte record
# header and a newline; the file's size is computed in 32 bits, its header
# taking 85 bytes.
_SLOT_OVERHEAD = 17
_MAX_LINE_SIZE = 0xFFFF - _SLOT_OVERHEAD
_HEADER_SIZE = 85
# A batch is copied in one call (which lets the read lock go between turns of
# about a millisecond): a few hundred lines, or 64 KiB, at a time.
_BATCH_LINES = 512
_BATCH_BYTES = 1 << 16
_read_batch = _lib.clog_read_batch
_read_abs_rec = _lib.clog_read_abs_rec
_write_rec = _native.write_rec
_write_kept = _native.write_kept
_failure = failure
_unpack_head = _native.BATCH_HEAD.unpack_from
_HEAD = _native.BATCH_HEAD.size
_new_tuple = tuple.__new__
# (cut, headless) for each value of the two flags.
_FLAGS = [(bool(f & _native.LINE_CUT), bool(f & _native.LINE_HEADLESS)) for f in range(4)]

# A child forked while another thread held a Log's lock gets a lock of its
# own, as the logging module does for its handlers.
_live = weakref.WeakSet()


def _after_fork_in_child():
    for log in list(_live):
        log._lock = threading.Lock()


os.register_at_fork(after_in_child=_after_fork_in_child)


def _encode(text):
    """The bytes the library stores for str or bytes text."""
    if isinstance(text, str):
        # Lone surrogates from bytes decoded with surrogateescape go back to
        # the bytes they stand for.
        data = text.encode("utf-8", "surrogateescape")
    elif isinstance(text, (bytes, bytearray, memoryview)):
        data = bytes(text)
    else:
        raise TypeError(f"text must be str or bytes, not {type(text).__name__}")
    if b"\0" in data:
        # The library stops at a NUL byte and would drop the rest silently.
        raise ValueError("text holds a NUL byte")
    return data


def decode(data):
    """A line's bytes as str: UTF-8, other bytes kept as lone surrogates."""
    return data.decode("utf-8", "surrogateescape")


class Line(NamedTuple):
    """One stored line: its sequence number, its text without the newline,
    and the flags the library passes with it."""

    seq: int
    text: str
    cut: bool = False  # its later chunks are missing (its writer stopped)
    headless: bool = False  # its first chunks were overwritten


class Log:
    """An open circular log.

    Made by ``Log.create`` or ``Log.open``; usable as a context manager, which
    closes it. The library serialises the calls of a process, so one Log may
    be used by several threads. Failures raise ``clog.Error``; calls on a
    closed Log raise it with status 1.

    Text is stored as bytes: str is encoded as UTF-8, and lines read back are
    decoded as UTF-8 with the "surrogateescape" error handler, so bytes that
    are not UTF-8 come back unchanged when encoded the same way.
    """

    def __init__(self, handle, path, writable):
        # Use Log.create or Log.open.
        self._h = handle
        # The handle as the hot path's append takes it; None once closed.
        self._hv = ctypes.c_void_p(handle)
        self._path = path
        self._writable = writable
        self._lock = threading.Lock()  # a call against close(); guards the outputs
        # The outputs of clog_read_batch, made once, and references to them.
        self._data, self._size = ctypes.c_void_p(), ctypes.c_size_t()
        self._count, self._next = ctypes.c_uint32(), ctypes.c_uint32()
        self._out = tuple(ctypes.byref(v) for v in (self._data, self._size, self._count, self._next))
        _paths[handle] = path
        _live.add(self)

    @classmethod
    def create(cls, path, lines, line_size):
        """Creates (or replaces) a log of ``lines`` slots holding ``line_size``
        text bytes each, open for reading and appending. A line_size of more
        than 65518, or a log of 4 GiB or more, raises ValueError."""
        return cls._make(path, True, lambda h, p: _lib.clog_new_file_nl(h, p, lines, line_size),
                         "create", (lines, line_size))

    @classmethod
    def open(cls, path, writable=False):
        """Opens an existing log (text or binary form) for reading, and with
        ``writable=True`` for appending too. A missing file raises
        FileNotFoundError (a clog.Error too)."""
        return cls._make(path, writable, lambda h, p: _lib.clog_open_file(h, p, 1 if writable else 0),
                         "open", ())

    @classmethod
    def open_or_create(cls, path, lines, line_size):
        """Opens the log at path for reading and appending, creating it first
        with ``lines`` slots of ``line_size`` text bytes when the name is
        missing. The new log is made under a temporary name and linked into
        place only while the name is free: of processes starting together
        exactly one creates it, and none replaces a log another one made.
        An existing log is opened whatever its geometry."""
        return cls._make(path, True, lambda h, p: _lib.clog_open_or_create(h, p, lines, line_size),
                         "open", (lines, line_size))

    @classmethod
    def _make(cls, path, writable, call, operation, sizes):
        path = os.fspath(path)
        encoded = os.fsencode(path)
        if b"\0" in encoded:
            # The library would open the name up to the NUL.
            raise ValueError(f"cannot {operation} {path!r}: the path holds a NUL byte")
        for n in sizes:
            if not isinstance(n, int) or not 0 <= n <= _MAX_SEQ:
                raise ValueError(f"cannot {operation} {path}: {n!r} is not a 32-bit size")
        if sizes:
            lines, line_size = sizes
            if line_size > _MAX_LINE_SIZE:
                raise ValueError(f"cannot {operation} {path}: a line size is at most {_MAX_LINE_SIZE}, "
                                 f"not {line_size}")
            if lines * (line_size + _SLOT_OVERHEAD) + _HEADER_SIZE > _MAX_SEQ:
                raise ValueError(f"cannot {operation} {path}: {lines} lines of {line_size} bytes "
                                 "would make a log of 4 GiB or more")
        h = _lib.clog_create()
        if not h:
            raise MemoryError("out of memory")
        try:
            call(h, encoded)
        except BaseException:
            _lib.clog_destroy(h)
            raise
        return cls(h, path, writable)

    def close(self):
        """Closes the log; later calls raise clog.Error with status 1."""
        with self._lock:
            h, self._h = self._h, None
            self._hv = None
            if h:
                _paths.pop(h, None)
                _lib.clog_destroy(h)

    def reopen(self, wait=0.0):
        """Opens the log again by its name when the name now leads to
        another file, or the file no longer holds the log that was opened
        (re-created in place, or retired by the program that replaced it);
        True when it did. While the name is missing or not yet a whole log
        it is tried again for up to ``wait`` seconds. On failure (clog.Error)
        the Log keeps the log it held."""
        done = ctypes.c_int(0)
        with self._lock:
            _lib.clog_reopen(self._handle("reopen"), int(wait * 1000), ctypes.byref(done))
        return bool(done.value)

    def sync(self):
        """Puts every line stored in the log so far, by any writer of any
        process, on stable storage; without it a power cut may lose the lines
        stored since the last sync. A failed sync raises clog.Error."""
        with self._lock:
            _lib.clog_sync(self._handle("sync"))

    def set_sync(self, policy):
        """Chooses when appends through this Log reach stable storage:
        ``clog.SYNC_NONE`` (the default: when the kernel writes the file
        back) or ``clog.SYNC_EACH`` (before each append returns). The policy
        stays across reopen()."""
        if policy not in (_native.SYNC_NONE, _native.SYNC_EACH):
            raise ValueError(f"a sync policy is clog.SYNC_NONE or clog.SYNC_EACH, not {policy!r}")
        with self._lock:
            _lib.clog_set_sync(self._handle("set the sync policy of"), policy)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def __del__(self):
        h = getattr(self, "_h", None)
        if h and _lib is not None:
            if _paths is not None:
                _paths.pop(h, None)
            _lib.clog_destroy(h)

    @property
    def path(self):
        """The path the log was opened or created with."""
        return self._path

    @property
    def closed(self):
        """True once close() was called."""
        return self._h is None

    @property
    def writable(self):
        """True when the log was opened for appending."""
        return self._writable

    @property
    def num_lines(self):
        """The number of slots."""
        with self._lock:
            return _lib.clog_get_num_lines(self._handle("use"))

    @property
    def line_capacity(self):
        """The text bytes one slot holds."""
        with self._lock:
            return _lib.clog_get_line_length(self._handle("use"))

    def fileno(self):
        """The descriptor of the open log."""
        with self._lock:
            return _lib.clog_get_fd(self._handle("use"))

    def append(self, text):
        """Appends str or bytes: one line per newline-separated part, empty
        parts skipped, the lines of one call consecutive (no other writer's
        line comes between them). Text holding a NUL byte raises ValueError
        and nothing is stored; so does a line the log cannot hold
        (clog.Error, status 6)."""
        if text.__class__ is str and "\0" not in text:
            data = text.encode("utf-8", "surrogateescape")
        else:
            data = _encode(text)
        with self._lock:
            hv = self._hv
            if hv is None:
                raise self._closed("append to")
            rc = _write_rec(hv, data)
        if rc:
            raise _failure(rc, "append to", self._path)

    def _append_kept(self, text, keep):
        """append, under the library's reopening policy (clog_write_kept) with
        the state ``keep`` (a pointer to a _native.Keep): for a writer that
        runs as long as the program."""
        if text.__class__ is str and "\0" not in text:
            data = text.encode("utf-8", "surrogateescape")
        else:
            data = _encode(text)
        with self._lock:
            hv = self._hv
            if hv is None:
                raise self._closed("append to")
            rc = _write_kept(hv, keep, data, None)
        if rc:
            raise _failure(rc, "append to", self._path)

    def read(self, seq):
        """The text of line ``seq`` without its newline; KeyError when no line
        of that number is stored."""
        if not isinstance(seq, int):
            raise TypeError(f"a line number is an int, not {type(seq).__name__}")
        if not 0 <= seq <= _MAX_SEQ:
            raise KeyError(seq)
        with self._lock:
            if _read_abs_rec(self._handle("read"), seq, self._out[0]) != _native.OK:
                raise KeyError(seq)  # not stored, or overwritten
            try:
                # The text, a newline and a NUL.
                data = ctypes.string_at(self._data.value)
            finally:
                _native.free(self._data.value)
        return decode(data[:-1])

    @property
    def oldest(self):
        """The number of the oldest stored line; None for an empty log."""
        return self._lookup(_lib.clog_first_abs_rec)

    @property
    def newest(self):
        """The number of the newest stored line; None for an empty log."""
        return self._lookup(_lib.clog_last_abs_rec)

    def __iter__(self):
        """The stored lines as Line objects, oldest first, from the oldest to
        the newest as they stood when iteration began. Lines are fetched in
        batches; a line overwritten by another writer before it is fetched
        is skipped (the numbers show it)."""
        first, last = self.oldest, self.newest
        if first is None or last is None:
            return
        span = (last - first) & _MAX_SEQ
        nxt = first
        while True:
            got = self._batch(nxt, _BATCH_LINES)
            for line in got:
                if (line[0] - first) & _MAX_SEQ > span:
                    return  # appended after iteration began
                yield line
            if not got:
                return
            nxt = (got[-1][0] + 1) & _MAX_SEQ

    def _batch(self, start, max_lines):
        """At most max_lines stored lines from number start on (from the
        oldest when start lies before it); [] past the newest line."""
        with self._lock:
            if _read_batch(self._handle("read"), start, max_lines, _BATCH_BYTES, *self._out) != _native.OK:
                return []  # past the newest line
            n = self._count.value
            if not n:
                return []
            try:
                buf = ctypes.string_at(self._data.value, self._size.value)
            finally:
                _native.free(self._data.value)
        lines = []
        pos = 0
        for _ in range(n):
            seq, flags, length = _unpack_head(buf, pos)
            pos += _HEAD
            text = buf[pos:pos + length].decode("utf-8", "surrogateescape")
            pos += (length + 3) & ~3
            lines.append(_new_tuple(Line, (seq, text) + _FLAGS[flags & 3]))
        return lines

    def _lookup(self, fn):
        seq = ctypes.c_uint32(0)
        with self._lock:
            if fn(self._handle("read"), ctypes.byref(seq)) == _native.NOLINES:
                return None
        return seq.value

    def _handle(self, operation):
        if not self._h:
            raise self._closed(operation)
        return self._h

    def _closed(self, operation):
        return Error(_native.ERR_NULL, message(_native.ERR_NULL), self._path, operation)

    def __repr__(self):
        state = "closed" if self.closed else ("writable" if self._writable else "read-only")
        return f"<clog.Log {self._path!r} {state}>"
