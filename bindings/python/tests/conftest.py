"""Fixtures shared by the package's tests."""

import pytest

import clog


@pytest.fixture
def path(tmp_path):
    """The path of a log that does not exist yet."""
    return tmp_path / "test.log"


def texts(path):
    """The texts of the lines stored in the log at path, oldest first."""
    with clog.Log.open(path, writable=False) as log:
        return [line.text for line in log]
