"""The exceptions raised for the library's failures."""

import ctypes
import errno as _errno
import os

from . import _native


class Error(OSError):
    """A failed library call.

    ``status`` is the library's status (-1 for a failed system call, whose
    ``errno`` is then set), ``message`` its message, ``operation`` the C
    function that failed and ``filename`` the log's path, when known.
    """

    def __init__(self, status, message, filename=None, operation=None, sys_errno=None):
        super().__init__(sys_errno, message, filename)
        self.status = status
        self.message = message
        self.operation = operation

    def __reduce__(self):
        return (type(self), (self.status, self.message, self.filename, self.operation, self.errno))

    def __str__(self):
        where = " ".join(str(p) for p in (self.operation, self.filename) if p is not None)
        return f"{where}: {self.message}" if where else self.message


class NotFoundError(Error, FileNotFoundError):
    """A log that does not exist: both a clog.Error and a FileNotFoundError."""


def failure(status, operation, filename=None):
    """The exception for a non-zero status, taken right after the call."""
    if status == -1:
        err = ctypes.get_errno()
        cls = NotFoundError if err == _errno.ENOENT else Error
        return cls(-1, os.strerror(err), filename, operation, err)
    return Error(status, _native.error_str(status), filename, operation)
