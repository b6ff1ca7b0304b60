"""The tools' line form for records of the logging module."""

import logging
import os
import socket
import sys
import time

FACILITIES = ("kern", "user", "mail", "daemon", "auth", "syslog", "lpr", "news", "uucp", "cron",
              "authpriv", "ftp") + tuple(f"local{i}" for i in range(8))

# The logging module's levels as severities, each level from its threshold up.
_SEVERITIES = ((logging.CRITICAL, "crit"), (logging.ERROR, "err"), (logging.WARNING, "warning"),
               (logging.INFO, "info"))


def severity(levelno):
    """The severity name of a logging level: crit, err, warning, info or
    debug."""
    for threshold, name in _SEVERITIES:
        if levelno >= threshold:
            return name
    return "debug"


class LineFormatter(logging.Formatter):
    """Formats a record as the tools write their lines,
    ``TIME HOST FACILITY.SEVERITY TAG[PID]: MESSAGE``: the time in RFC 3339,
    UTC, with microseconds (``2026-12-25T10:00:02.123456Z``), this machine's
    name, the facility given and the record's level as a severity (CRITICAL
    crit, ERROR err, WARNING warning, INFO info, DEBUG debug; other levels
    as the next one below them), the tag and the process id. ``tag`` defaults
    to the program's name. A record of several lines (a traceback, for
    instance) carries the prefix on its first line only.
    """

    def __init__(self, tag=None, facility="user", host=None):
        if facility not in FACILITIES:
            raise ValueError(f"{facility!r} is not a facility: one of {', '.join(FACILITIES)}")
        tag = tag or os.path.basename(sys.argv[0] or "") or "python"
        if any(c.isspace() for c in tag) or "[" in tag or ":" in tag:
            raise ValueError(f"a tag holds no space, '[' or ':': {tag!r}")
        super().__init__()
        self._host = host or socket.gethostname() or "localhost"
        self._facility = facility
        self._tag = tag

    def formatTime(self, record, datefmt=None):  # noqa: N802 - logging's name
        """The record's time in RFC 3339, UTC, with microseconds."""
        t = record.created
        return time.strftime("%Y-%m-%dT%H:%M:%S", time.gmtime(t)) + ".%06dZ" % int((t % 1) * 1e6)

    def formatMessage(self, record):  # noqa: N802 - logging's name
        return (f"{self.formatTime(record)} {self._host} {self._facility}.{severity(record.levelno)} "
                f"{self._tag}[{record.process}]: {record.message}")
