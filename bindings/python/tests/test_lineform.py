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


def test_a_traceback_follows_line_by_line_each_with_the_head():
    formatter = clog.LineFormatter(tag="app", host="h")
    try:
        raise ValueError("bad\nvalue")
    except ValueError:
        record = logging.LogRecord("app", logging.ERROR, __file__, 1, "failed:\n%s", ("here",),
                                   __import__("sys").exc_info())
    record.created = 1798104338.5
    record.process = 9
    lines = formatter.format(record).split("\n")
    head = "2026-12-24T09:25:38.500000Z h user.err app[9]: "
    assert lines[0] == head + "failed: here"
    assert lines[1] == head + "Traceback (most recent call last):"
    assert lines[-2:] == [head + "ValueError: bad", head + "value"]
    assert all(line.startswith(head) for line in lines)
