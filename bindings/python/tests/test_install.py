"""The package as cmake --install puts it: found on PYTHONPATH, loading the
library installed beside it, without CLOG_LIBRARY or LD_LIBRARY_PATH."""

import os
import subprocess
import sys

import pytest

import clog

BUILD = os.environ.get("CLOG_BUILD_DIR")
CMAKE = os.environ.get("CLOG_CMAKE", "cmake")

SCRIPT = """
import importlib.metadata, sys, clog, clog._native as n
assert n.path.startswith(sys.argv[1]), n.path
meta = importlib.metadata.metadata("clog")
assert (meta["Version"], meta["License-Expression"]) == (clog.__version__, "MIT"), meta
with clog.Log.create(sys.argv[2], 4, 20) as log:
    log.append("installed")
    print(log.read(0))
"""


@pytest.mark.skipif(not BUILD, reason="CLOG_BUILD_DIR names no build to install")
def test_installed_package_loads_the_installed_library(tmp_path):
    prefix = tmp_path / "prefix"
    subprocess.run([CMAKE, "--install", BUILD, "--prefix", str(prefix)], check=True,
                   stdout=subprocess.DEVNULL)
    site = prefix / "lib" / "python3" / "dist-packages"
    assert (site / "clog" / "__init__.py").is_file()
    assert (site / f"clog-{clog.__version__}.dist-info" / "METADATA").is_file()
    env = {k: v for k, v in os.environ.items() if k not in ("CLOG_LIBRARY", "LD_LIBRARY_PATH")}
    env["PYTHONPATH"] = str(site)
    out = subprocess.run([sys.executable, "-c", SCRIPT, str(prefix), str(tmp_path / "x.log")],
                         env=env, check=True, capture_output=True, text=True, cwd=tmp_path)
    assert out.stdout == "installed\n"
