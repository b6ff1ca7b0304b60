"""The rows of the line form's one table of cases, lineform_cases.tsv, which
every writer of the form is tested against."""

import os
import re

TABLE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "toolkit", "clogtools",
                     "common", "tests", "lineform_cases.tsv")
FIELDS = ("name", "time", "host", "facility", "severity", "tag", "pid", "message", "line")
_ESCAPE = re.compile(rb"\\(x[0-9a-fA-F]{2}|.)")
_SIMPLE = {b"t": b"\t", b"n": b"\n", b"r": b"\r", b"0": b"\0"}


def _unescape(field):
    def one(m):
        e = m.group(1)
        return bytes([int(e[1:], 16)]) if e[:1] == b"x" and len(e) == 3 else _SIMPLE.get(e, e)
    return _ESCAPE.sub(one, field).decode("utf-8")


def rows():
    """Each row as a dict of its fields, text unescaped."""
    out = []
    with open(TABLE, "rb") as f:
        for raw in f.read().split(b"\n"):
            if not raw or raw.startswith(b"#"):
                continue
            fields = raw.split(b"\t")
            assert len(fields) == len(FIELDS), raw
            out.append(dict(zip(FIELDS, (_unescape(x) for x in fields))))
    return out
