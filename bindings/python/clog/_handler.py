"""A logging.Handler that stores each formatted record in a circular log."""

import errno
import itertools
import logging
import os
import time

from . import _native
from ._errors import Error, NotFoundError
from ._log import Log

_CHECK_EVERY = 1.0  # seconds between looks at what the log's name points to
_counter = itertools.count()
_monotonic = time.monotonic


def open_or_create(path, lines, line_size):
    """Opens the log at path for appending, or creates it with this geometry
    when it does not exist. Creation happens under a temporary name, linked
    into place only when nothing holds the name, so that processes starting
    together never replace a log another one has just created and written."""
    try:
        return Log.open(path, writable=True)
    except FileNotFoundError:
        pass
    path = os.fspath(path)
    # A name of our own beside the log (O_EXCL: a stale one left by a
    # process that died, with our pid, is skipped).
    for _attempt in range(100):
        temp = f"{path}.{os.getpid()}.{next(_counter)}.new"
        try:
            os.close(os.open(temp, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_CLOEXEC, 0o666))
            break
        except FileExistsError:
            continue
        except OSError as e:
            raise failure_from(e, "create", path) from None
    else:
        raise Error(-1, os.strerror(errno.EEXIST), path, "create", errno.EEXIST)
    try:
        Log.create(temp, lines, line_size).close()
        try:
            os.link(temp, path)
        except FileExistsError:
            pass
        except OSError:
            # A file system without hard links: rename, still only onto a
            # free name (a narrow race remains there).
            if not os.path.lexists(path):
                try:
                    os.rename(temp, path)
                except OSError as e:
                    raise failure_from(e, "rename", temp) from None
    finally:
        try:
            os.unlink(temp)
        except FileNotFoundError:
            pass
    return Log.open(path, writable=True)


def failure_from(e, operation, filename):
    """A clog.Error for an OSError of this module's own system calls."""
    cls = NotFoundError if e.errno == errno.ENOENT else Error
    return cls(-1, e.strerror, filename, operation, e.errno)


class Handler(logging.Handler):
    """Stores each record, formatted by the handler's formatter, in the log
    at ``path`` by one call of the library: a message of several lines
    becomes consecutive lines, never interleaved with another process's.
    With ``lines`` and ``line_size`` the log is created when it does not
    exist; without them it must exist.

    Several processes may log into one log through handlers of their own (or
    one inherited across fork). A record is stored when ``emit`` returns:
    ``flush`` has nothing to do.

    A record the log refuses (a line too long for it, a busy lock, a NUL
    byte) goes to ``handleError``, as in every handler; later records are
    stored as usual.

    The handler runs for as long as the program: when the library answers
    that its handle no longer describes the file (the log was re-created in
    place) it opens the log again by name and stores the record there; at
    most about once a second it checks whether the name now points to
    another file (a log replaced under the same name) and if so opens that
    one, keeping its log (and trying again with the next record) while the
    new file is not a log yet.

    The tools' line form, ``TIME HOST FACILITY.SEVERITY TAG[PID]: MESSAGE``
    with the time in RFC 3339, UTC, with microseconds, as ringsyslogd writes
    it and ringcat filters it, comes from ``clog.LineFormatter``::

        handler = clog.Handler("app.log", 10000, 200)
        handler.setFormatter(clog.LineFormatter(tag="myapp"))
        # 2026-12-25T10:00:02.123456Z host1 user.err myapp[4242]: disk full

    The logging module's default format, ``%(asctime)s`` in local time with
    milliseconds, is read by ringcat's --since and --until too.
    """

    def __init__(self, path, lines=None, line_size=None, level=logging.NOTSET):
        """Opens the log at ``path`` for appending; with ``lines`` slots of
        ``line_size`` text bytes it is created first when it does not exist
        (an existing log is used whatever its geometry). A missing log
        without a geometry raises FileNotFoundError; other failures raise
        clog.Error."""
        if (lines is None) != (line_size is None):
            raise ValueError("give both lines and line_size, or neither")
        super().__init__(level)
        self._path = os.fspath(path)
        if lines is None:
            self._log = Log.open(self._path, writable=True)
        else:
            self._log = open_or_create(self._path, lines, line_size)
        self._next_check = time.monotonic() + _CHECK_EVERY

    @property
    def path(self):
        """The path of the log, as given."""
        return self._path

    def emit(self, record):
        """Stores the formatted record; a failure goes to handleError."""
        try:
            text = self.format(record)
            if _monotonic() >= self._next_check:
                self._follow_name()
            try:
                self._log.append(text)
            except Error as e:
                if e.status != _native.ERR_NOTCLOG:
                    raise
                # Re-created in place: this handle no longer describes the file.
                fresh = Log.open(self._path, writable=True)
                self._log.close()
                self._log = fresh
                self._log.append(text)
        except Exception:
            self.handleError(record)

    def _follow_name(self):
        now = _monotonic()
        self._next_check = now + _CHECK_EVERY
        try:
            by_name = os.stat(self._path)
            by_fd = os.fstat(self._log.fileno())
        except OSError:
            return
        if (by_name.st_dev, by_name.st_ino) == (by_fd.st_dev, by_fd.st_ino):
            return
        try:
            fresh = Log.open(self._path, writable=True)
        except Error:
            # Not a log yet (its creator may be writing it): keep ours and
            # look again at the next record.
            self._next_check = now
            return
        self._log.close()
        self._log = fresh

    def flush(self):
        """Nothing to do: every record is stored when emit returns."""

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
