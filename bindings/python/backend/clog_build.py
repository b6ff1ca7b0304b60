"""The package's own build backend (PEP 517): a wheel of the pure Python
package, made from this folder with the standard library alone.

The wheel's clog/_build.py names no library, so the installed package loads
libclog.so.1 from CLOG_LIBRARY or the loader's path; the metadata comes from
METADATA.in, as for cmake --install, with the version in pyproject.toml.
"""

import base64
import hashlib
import io
import os
import re
import tarfile
import zipfile

HERE = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
NAME = "clog"


def _version():
    with open(os.path.join(HERE, "pyproject.toml"), encoding="utf-8") as f:
        m = re.search(r'^version = "([^"]+)"$', f.read(), re.M)
    if not m:
        raise RuntimeError("pyproject.toml names no version")
    return m[1]


def _read(name):
    with open(os.path.join(HERE, name), "rb") as f:
        return f.read()


def _dist_info(version):
    """The dist-info folder's name and files, but RECORD."""
    meta = _read("METADATA.in").decode("utf-8").replace("@PROJECT_VERSION@", version)
    info = f"{NAME}-{version}.dist-info"
    wheel = "Wheel-Version: 1.0\nGenerator: clog_build\nRoot-Is-Purelib: true\nTag: py3-none-any\n"
    return info, {
        f"{info}/METADATA": meta.encode("utf-8"),
        f"{info}/WHEEL": wheel.encode("utf-8"),
        f"{info}/licenses/LICENSE": _read("LICENSE"),
    }


def _package(version):
    files = {}
    for name in sorted(os.listdir(os.path.join(HERE, NAME))):
        if name.endswith(".py") and name != "_build.py":
            files[f"{NAME}/{name}"] = _read(os.path.join(NAME, name))
    files[f"{NAME}/_build.py"] = (
        "# Written by the package's build backend: no library of its own, so\n"
        "# CLOG_LIBRARY or the loader's path; the library's version.\n"
        f'LIBRARY = ""\nVERSION = "{version}"\n').encode("utf-8")
    return files


def _record_line(name, data):
    digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode("ascii")
    return f"{name},sha256={digest},{len(data)}\n"


def get_requires_for_build_wheel(config_settings=None):
    return []


def get_requires_for_build_sdist(config_settings=None):
    return []


def prepare_metadata_for_build_wheel(metadata_directory, config_settings=None):
    info, files = _dist_info(_version())
    for name, data in files.items():
        target = os.path.join(metadata_directory, *name.split("/"))
        os.makedirs(os.path.dirname(target), exist_ok=True)
        with open(target, "wb") as f:
            f.write(data)
    return info


def build_wheel(wheel_directory, config_settings=None, metadata_directory=None):
    version = _version()
    info, meta = _dist_info(version)
    files = {**_package(version), **meta}
    wheel_name = f"{NAME}-{version}-py3-none-any.whl"
    record = "".join(_record_line(n, d) for n, d in files.items()) + f"{info}/RECORD,,\n"
    with zipfile.ZipFile(os.path.join(wheel_directory, wheel_name), "w", zipfile.ZIP_DEFLATED) as z:
        for name, data in files.items():
            z.writestr(zipfile.ZipInfo(name, (2020, 1, 1, 0, 0, 0)), data)
        z.writestr(zipfile.ZipInfo(f"{info}/RECORD", (2020, 1, 1, 0, 0, 0)), record)
    return wheel_name


def build_sdist(sdist_directory, config_settings=None):
    version = _version()
    base = f"{NAME}-{version}"
    names = ["pyproject.toml", "METADATA.in", "LICENSE", "backend/clog_build.py"]
    names += [f"{NAME}/{n}" for n in sorted(os.listdir(os.path.join(HERE, NAME)))
              if n.endswith(".py") and n != "_build.py"]
    sdist_name = f"{base}.tar.gz"
    with tarfile.open(os.path.join(sdist_directory, sdist_name), "w:gz") as tar:
        for name in names:
            data = _read(name)
            entry = tarfile.TarInfo(f"{base}/{name}")
            entry.size = len(data)
            entry.mtime = 1577836800
            tar.addfile(entry, io.BytesIO(data))
    return sdist_name
