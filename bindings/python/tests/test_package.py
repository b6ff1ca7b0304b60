"""What the package says of itself: its version, its metadata, its docs."""

import importlib.metadata
import inspect
import logging
import os
import re

import pytest

import clog

BUILD = os.environ.get("CLOG_BUILD_DIR")


@pytest.mark.skipif(not BUILD, reason="CLOG_BUILD_DIR names no build")
def test_version_is_the_projects():
    with open(os.path.join(BUILD, "CMakeCache.txt")) as f:
        cached = re.search(r"^CMAKE_PROJECT_VERSION:\w+=(.*)$", f.read(), re.M)
    assert cached and clog.__version__ == cached[1]


def test_metadata_names_the_version_and_the_licence():
    meta = importlib.metadata.metadata("clog")
    assert meta["Name"] == "clog"
    assert meta["Version"] == clog.__version__
    assert meta["License-Expression"] == "MIT"


def test_handler_documents_itself():
    assert clog.Handler.__doc__ != logging.Handler.__doc__
    assert "LineFormatter" in clog.Handler.__doc__
    # Every method the handler defines has a docstring of its own, not the
    # one inspect would take from logging.Handler.
    for name, member in vars(clog.Handler).items():
        if callable(member) and not name.startswith("_") or name == "__init__":
            assert member.__doc__, name
            assert inspect.getdoc(member) == inspect.cleandoc(member.__doc__), name
