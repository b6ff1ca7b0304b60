"""The tools' line form for records of the logging module."""

import logging
import os
import socket
import sys
import time

FACILITIES = ("kern", "user", "mail", "daemon", "auth", "syslog", "lpr", "news", "uucp", "cron",
              "authpriv", "ftp", "ntp", "audit", "alert", "clock") + tuple(f"local{i}" for i in range(8))

# The logging module's levels as severities, each level from its threshold up.
_SEVERITIES = ((logging.CRITICAL, "crit"), (logging.ERROR, "err"), (logging.WARNING, "warning"),
               (logging.INFO, "info"))


def _table(keep):
    """A bytes.translate table turning each byte keep() refuses into '_'."""
    return bytes(b if keep(b) else 0x5F for b in range(256))


# What the tools' readers take in each field, byte by byte.
_HOST = _table(lambda b: b > 0x20 and b != 0x7F)
_TAG = _table(lambda b: 0x20 < b < 0x7F and b not in b":[]")
_PID = _table(lambda b: 0x20 < b < 0x7F and b != ord("]"))
# NUL bytes in a message become spaces (the library stores text up to one).
_MESSAGE = str.maketrans("\0", " ")


def _field(text, table):
    """text with each byte its field cannot hold written as '_'; "-" for
    none."""
    if not text:
        return "-"
    data = str(text).encode("utf-8", "surrogateescape").translate(table)
    return data.decode("utf-8", "surrogateescape")


def severity(levelno):
    """The severity name of a logging level: crit, err, warning, info or
    debug."""
    for threshold, name in _SEVERITIES:
        if levelno >= threshold:
            return name
    return "debug"


def stamp(created):
    """A time in seconds since the epoch in RFC 3339, UTC, with microseconds."""
    # Rounded once, from the whole value: the fraction of a float alone
    # would read 0.422417 as 422416 microseconds.
    seconds, micros = divmod(round(created * 1_000_000), 1_000_000)
    return time.strftime("%Y-%m-%dT%H:%M:%S", time.gmtime(seconds)) + ".%06dZ" % micros


class LineFormatter(logging.Formatter):
    """Formats a record as the tools write their lines,
    ``TIME HOST FACILITY.SEVERITY TAG[PID]: MESSAGE``: the time in RFC 3339,
    UTC, with microseconds (``2026-12-25T10:00:02.123456Z``), this machine's
    name (or ``host``), the facility given and the record's level as a
    severity (CRITICAL crit, ERROR err, WARNING warning, INFO info, DEBUG
    debug; other levels as the next one below them), the tag and the process
    id. ``tag`` defaults to the program's name.

    A record whose message, traceback or stack holds several lines is
    written as several: the first as above, each further one a continuation
    line, whose priority carries a ``+`` (``user.err+``), with the first
    line's fields, so that the tools read the lines as one record and no
    message can pass for another record. NUL bytes in the message are
    written as spaces, and bytes a field cannot hold (in the host the space
    and control bytes; in the tag also ':', '[', ']' and every byte of a
    character outside ASCII) as ``_``.
    """

    def __init__(self, tag=None, facility="user", host=None):
        if facility not in FACILITIES:
            raise ValueError(f"{facility!r} is not a facility: one of {', '.join(FACILITIES)}")
        if tag is None:
            tag = os.path.basename(sys.argv[0] or "") or "python"
        if host is None:
            host = socket.gethostname() or "localhost"
        super().__init__()
        self._host = _field(host, _HOST)
        self._facility = facility
        self._tag = _field(tag, _TAG)

    def formatTime(self, record, datefmt=None):  # noqa: N802 - logging's name
        """The record's time in RFC 3339, UTC, with microseconds."""
        return stamp(record.created)

    def _head(self, record, mark=""):
        pid = "" if record.process is None else f"[{_field(record.process, _PID)}]"
        return (f"{self.formatTime(record)} {self._host} {self._facility}.{severity(record.levelno)}{mark} "
                f"{self._tag}{pid}: ")

    def _record(self, record, text):
        """text as the record's lines: the first with the head, each further
        one as a continuation line."""
        # A final newline ends the last line.
        if text.endswith("\n"):
            text = text[:-1]
        first, *more = text.translate(_MESSAGE).split("\n")
        line = self._head(record) + first
        if more:
            head = self._head(record, "+")
            line += "".join(f"\n{head}{part}" for part in more)
        return line

    def formatMessage(self, record):  # noqa: N802 - logging's name
        return self._record(record, record.message)

    def format(self, record):
        """The record's lines: its message, then its traceback and stack."""
        record.message = record.getMessage()
        text = record.message
        if record.exc_info and not record.exc_text:
            record.exc_text = self.formatException(record.exc_info)
        for part in (record.exc_text, record.stack_info and self.formatStack(record.stack_info)):
            if part:
                text = text + ("" if text.endswith("\n") else "\n") + part
        return self._record(record, text)
