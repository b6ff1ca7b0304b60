"""The exceptions raised for the library's failures."""

import ctypes
import errno as _errno
import os

# The library's statuses in words, as a user reads them after "cannot
# append to app.log: ".
_MESSAGES = {
    1: "the log is closed",
    3: "out of memory",
    4: "no such line is stored",
    5: "the line was overwritten",
    6: "the line is too long for this log",
    7: "not a circular log, or no longer the one that was opened",
    9: "the log holds no line",
    10: "another process kept the log locked",
    11: "the log is open for reading only",
    12: "the log's header could not be read",
}


def message(status):
    """A status of the library (other than -1) in words."""
    return _MESSAGES.get(status, f"the library answered {status}")


class Error(OSError):
    """A failed library call.

    ``status`` is the library's status (-1 for a failed system call, whose
    ``errno`` is then set), ``message`` what went wrong in words, ``operation``
    what was being done ("open", "append to", ...) and ``filename`` the log's
    path, when known: str(e) reads "cannot append to app.log: the line is too
    long for this log".
    """

    def __init__(self, status, message, filename=None, operation=None, sys_errno=None):
        super().__init__(sys_errno, message, filename)
        self.status = status
        self.message = message
        self.operation = operation

    def __reduce__(self):
        return (type(self), (self.status, self.message, self.filename, self.operation, self.errno))

    def __str__(self):
        what = " ".join(str(p) for p in (self.operation, self.filename) if p is not None)
        return f"cannot {what}: {self.message}" if what else self.message


class NotFoundError(Error, FileNotFoundError):
    """A log that does not exist: both a clog.Error and a FileNotFoundError."""


def failure(status, operation, filename=None):
    """The exception for a non-zero status, taken right after the call."""
    if status == -1:
        return system_failure(ctypes.get_errno(), operation, filename)
    return Error(status, message(status), filename, operation)


def system_failure(err, operation, filename=None):
    """The exception for a failed system call and its errno."""
    cls = NotFoundError if err == _errno.ENOENT else Error
    return cls(-1, os.strerror(err), filename, operation, err)
