"""Fixed-size circular log files, through the C library libclog.so.1.

A log is created once with a fixed number of slots; lines are appended round
robin, each with a 32-bit sequence number, the oldest overwritten first.
Several threads and processes may append to and read one log at once.

    import clog
    with clog.Log.create("app.log", 1000, 80) as log:
        log.append("started")
        for line in log:
            print(line.seq, line.text)

    import logging
    logging.getLogger().addHandler(clog.Handler("app.log"))

Set CLOG_LIBRARY to the path of libclog.so.1 to use another build of the
library than the one the package was built or installed with. The project
is released under the MIT licence.
"""

from ._build import VERSION as __version__
from ._native import SYNC_EACH, SYNC_NONE
from ._errors import Error, NotFoundError
from ._handler import Handler
from ._lineform import LineFormatter
from ._log import Line, Log

__all__ = ["Error", "Handler", "Line", "LineFormatter", "Log", "NotFoundError", "SYNC_EACH", "SYNC_NONE",
           "__version__"]
