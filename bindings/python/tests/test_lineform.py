"""LineFormatter against the line form's one table of cases, and what it does
with a traceback."""

import logging

import pytest

import clog
from lineform_cases import rows

LEVELS = {"crit": logging.CRITICAL, "err": logging.ERROR, "warning": logging.WARNING, "info": logging.INFO,
          "debug": logging.DEBUG}
ROWS = rows()


@pytest.mark.parametrize("row", ROWS, ids=[r["name"] for r in ROWS])
def test_the_shared_table_of_cases(row):
    formatter = clog.LineFormatter(tag=row["tag"], facility=row["facility"], host=row["host"])
    record = logging.LogRecord("app", LEVELS[row["severity"]], __file__, 1, row["message"], None, None)
    record.created = float(row["time"])
    record.process = row["pid"]
    assert formatter.format(record) == row["line"]


def test_every_facility_is_in_the_table():
    assert sorted({r["facility"] for r in ROWS}) == sorted(clog._lineform.FACILITIES)


def test_a_traceback_follows_as_continuation_lines():
    formatter = clog.LineFormatter(tag="app", host="h")
    try:
        raise ValueError("bad\n\nvalue")
    except ValueError:
        record = logging.LogRecord("app", logging.ERROR, __file__, 1, "failed:\n%s", ("here",),
                                   __import__("sys").exc_info())
    record.created = 1798104338.5
    record.process = 9
    lines = formatter.format(record).split("\n")
    head = "2026-12-24T09:25:38.500000Z h user.err app[9]: "
    more = "2026-12-24T09:25:38.500000Z h user.err+ app[9]: "
    assert lines[:3] == [head + "failed:", more + "here", more + "Traceback (most recent call last):"]
    # The blank line of the exception's text is kept.
    assert lines[-3:] == [more + "ValueError: bad", more, more + "value"]
    assert all(line.startswith(more) for line in lines[1:])


def test_a_stack_follows_the_traceback():
    formatter = clog.LineFormatter(tag="app", host="h")
    record = logging.LogRecord("app", logging.WARNING, __file__, 1, "look\n", None, None, sinfo="Stack (most recent call last):\n  here")
    record.created = 1798104338.5
    record.process = 9
    more = "2026-12-24T09:25:38.500000Z h user.warning+ app[9]: "
    assert formatter.format(record).split("\n") == ["2026-12-24T09:25:38.500000Z h user.warning app[9]: look",
                                                     more + "Stack (most recent call last):", more + "  here"]
