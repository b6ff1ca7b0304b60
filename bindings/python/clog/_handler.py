"""A logging.Handler that stores each formatted record in a circular log."""

import ctypes
import logging
import os

from . import _native
from ._errors import failure
from ._log import Log

# Seconds between looks at what the log's name points to: the library's
# reopening policy (clog_write_kept), which also sets how long a refused
# record waits for the name to hold a log.
_CHECK_EVERY = _native.KEEP_CHECK_MS / 1000
_write_kept = _native.write_kept


class Handler(logging.Handler):
    """Stores each record, formatted by the handler's formatter, in the log
    at ``path`` by one call of the library: a message of several lines
    becomes consecutive lines, never interleaved with another process's.
    With ``lines`` and ``line_size`` the log is created when it does not
    exist; without them it must exist.

    Several processes may log into one log through handlers of their own (or
    one inherited across fork). A record is stored when ``emit`` returns;
    ``flush`` puts every stored record on stable storage (a power cut may
    lose the records stored since the last sync), and with
    ``sync=clog.SYNC_EACH`` each record is on stable storage when ``emit``
    returns.

    A record the log refuses (a line too long for it, a busy lock, a NUL
    byte) goes to ``handleError``, as in every handler; later records are
    stored as usual.

    The handler runs for as long as the program: when the library answers
    that its handle no longer holds the log (the log was re-created in place,
    or replaced and retired by the program that replaced it, as ringmake -f
    does) it opens the log now under the name and stores the record there;
    the first record so refused waits up to 2 seconds for a log under the
    name, and while none comes the next ones are refused at once. About once
    a second it checks whether the name now points to another file (a log
    replaced under the same name without retiring the old one) and if so
    opens that one, keeping its log (and trying again with the next record)
    while the new file is not a log yet. This is the library's reopening policy
    (clog_write_kept), which the tools and the other writers follow too.

    The tools' line form, ``TIME HOST FACILITY.SEVERITY TAG[PID]: MESSAGE``
    with the time in RFC 3339, UTC, with microseconds, as ringsyslogd writes
    it and ringcat filters it, comes from ``clog.LineFormatter``::

        handler = clog.Handler("app.log", 10000, 200)
        handler.setFormatter(clog.LineFormatter(tag="myapp"))
        # 2026-12-25T10:00:02.123456Z host1 user.err myapp[4242]: disk full

    The logging module's default format, ``%(asctime)s`` in local time with
    milliseconds, is read by ringcat's --since and --until too.
    """

    def __init__(self, path, lines=None, line_size=None, level=logging.NOTSET, sync=_native.SYNC_NONE):
        """Opens the log at ``path`` for appending; with ``lines`` slots of
        ``line_size`` text bytes it is created first when it does not exist
        (an existing log is used whatever its geometry). A missing log
        without a geometry raises FileNotFoundError; other failures raise
        clog.Error. ``sync`` is the log's sync policy (Log.set_sync)."""
        if (lines is None) != (line_size is None):
            raise ValueError("give both lines and line_size, or neither")
        path = os.fspath(path)
        # The log first: a handler that failed to open is never registered
        # with the logging module, whose shutdown would flush it.
        log = Log.open(path, writable=True) if lines is None else Log.open_or_create(path, lines, line_size)
        try:
            if sync != _native.SYNC_NONE:
                log.set_sync(sync)
            super().__init__(level)
        except BaseException:
            log.close()
            raise
        self._path = path
        self._log = log
        self._keep = _native.Keep()
        _native.lib.clog_keep_init(ctypes.byref(self._keep), int(_CHECK_EVERY * 1000), -1)
        _native.lib.clog_keep_mark(log._handle("open"))  # follows the rule from the start (clog.h)
        self._keep_ref = ctypes.pointer(self._keep)  # made once: passed at every record

    @property
    def path(self):
        """The path of the log, as given."""
        return self._path

    def emit(self, record):
        """Stores the formatted record; a failure goes to handleError."""
        try:
            text = self.format(record)
            if text.__class__ is str and "\0" not in text:
                # One library call and nothing else: the handler's lock, held
                # by handle() and by close(), keeps the handle alive (a
                # closed log's None is answered ERR_NULL).
                rc = _write_kept(self._log._hv, self._keep_ref, text.encode("utf-8", "surrogateescape"), None)
                if rc:
                    raise failure(rc, "append to", self._path)
            else:
                self._log._append_kept(text, self._keep_ref)  # refuses a NUL byte
        except Exception:
            self.handleError(record)

    def flush(self):
        """Puts every record stored so far on stable storage (every record
        is stored when emit returns); nothing to do once closed. A failed
        sync raises clog.Error."""
        self.acquire()
        try:
            if not self._log.closed:
                self._log.sync()
        finally:
            self.release()

    def close(self):
        """Closes the log; records emitted afterwards go to handleError."""
        self.acquire()
        try:
            self._log.close()
        finally:
            self.release()
        super().close()

    def __repr__(self):
        return f"<clog.Handler {self._path!r} ({logging.getLevelName(self.level)})>"
