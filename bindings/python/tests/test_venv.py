"""pip install ./bindings/python in a fresh virtual environment, offline: the
package the in-tree backend builds, finding libclog.so.1 through
CLOG_LIBRARY or the loader's path."""

import os
import subprocess
import sys

import pytest

import clog

SOURCE = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.environ.get("CLOG_BUILD_DIR")

SCRIPT = """
import importlib.metadata, sys, clog, clog._native as n
print(n.path)
meta = importlib.metadata.metadata("clog")
assert (meta["Version"], meta["License-Expression"]) == (clog.__version__, "MIT"), meta
with clog.Log.create(sys.argv[1], 4, 20) as log:
    log.append("from the venv")
    print(log.read(0))
"""


@pytest.mark.skipif(not BUILD, reason="CLOG_BUILD_DIR names no built library")
def test_pip_installs_the_package_offline_into_a_venv(tmp_path):
    try:
        import ensurepip  # noqa: F401
        import venv  # noqa: F401
    except ImportError:
        pytest.skip("no venv module with ensurepip (apt-get install python3-venv)")
    env_dir = tmp_path / "venv"
    subprocess.run([sys.executable, "-m", "venv", str(env_dir)], check=True, capture_output=True, timeout=120)
    python = str(env_dir / "bin" / "python")
    env = {k: v for k, v in os.environ.items()
           if k not in ("CLOG_LIBRARY", "LD_LIBRARY_PATH", "PYTHONPATH", "PIP_INDEX_URL")}
    subprocess.run([python, "-m", "pip", "install", "--no-index", "--no-cache-dir", "--disable-pip-version-check",
                    "-q", SOURCE], check=True, capture_output=True, timeout=120, env=env, cwd=tmp_path)
    lib_dir = os.path.join(BUILD, "lib")
    for extra, loaded in [({"CLOG_LIBRARY": os.path.join(lib_dir, "libclog.so.1")}, os.path.join(lib_dir, "libclog.so.1")),
                          ({"LD_LIBRARY_PATH": lib_dir}, "libclog.so.1")]:
        out = subprocess.run([python, "-c", SCRIPT, str(tmp_path / "x.log")], env={**env, **extra},
                             check=True, capture_output=True, text=True, cwd=tmp_path, timeout=60)
        assert out.stdout.split("\n")[:2] == [loaded, "from the venv"], out.stdout
    # The source folder is left as it was.
    assert sorted(n for n in os.listdir(SOURCE) if not n.startswith(".")) == sorted(["CMakeLists.txt", "LICENSE", "METADATA.in", "_build.py.in", "backend",
                                                 "clog", "pyproject.toml", "tests"])
    assert clog.__version__ in (env_dir / "lib").glob("python3*/site-packages/clog-*.dist-info").__next__().name
