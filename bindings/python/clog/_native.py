"""The C library, loaded through ctypes, and the declarations of its functions.

The library is found, in this order: at the path in the environment variable
CLOG_LIBRARY; where the package was built or installed with it (the build
tree's library, or the one ``cmake --install`` put beside it); by its
soname, libclog.so.1, on the loader's usual path.
"""

import ctypes
import os
import struct

SONAME = "libclog.so.1"

OK = 0
ERR_NULL = 1
ERR_NOMEM = 3
EOF_ = 4
SOF = 5
ERR_TOOLONG = 6
ERR_NOTCLOG = 7
NOLINES = 9
ERR_LOCK = 10
ERR_WRITEPERM = 11
ERR_READPERM = 12

LINE_CUT = 1
LINE_HEADLESS = 2

# The reopening policy's settings (clog.h, CLOG_KEEP_CHECK_MS, CLOG_KEEP_WAIT_MS).
KEEP_CHECK_MS = 1000
KEEP_WAIT_MS = 2000


def _candidates():
    env = os.environ.get("CLOG_LIBRARY")
    if env:
        yield env
        return
    try:
        from . import _build
    except ImportError:
        pass
    else:
        yield os.path.normpath(os.path.join(os.path.dirname(__file__), _build.LIBRARY))
    yield SONAME


def _load():
    failures = []
    for name in _candidates():
        try:
            return ctypes.CDLL(name, use_errno=True)
        except OSError as e:
            failures.append(str(e))
    raise ImportError("clog: cannot load the C library: " + "; ".join(failures))


lib = _load()
path = lib._name

Handle = ctypes.c_void_p


class Keep(ctypes.Structure):
    """clog_keep: the reopening policy's state for one handle."""

    _fields_ = [("check_ms", ctypes.c_int), ("wait_ms", ctypes.c_int),
                ("next_check", ctypes.c_int64), ("lost", ctypes.c_int)]


_u32p = ctypes.POINTER(ctypes.c_uint32)
_voidpp = ctypes.POINTER(ctypes.c_void_p)
_sizep = ctypes.POINTER(ctypes.c_size_t)
for _name, _res, _args in [
    ("clog_create", Handle, []),
    ("clog_destroy", None, [Handle]),
    ("clog_new_file_nl", ctypes.c_int, [Handle, ctypes.c_char_p, ctypes.c_uint32, ctypes.c_uint32]),
    ("clog_open_file", ctypes.c_int, [Handle, ctypes.c_char_p, ctypes.c_int]),
    ("clog_open_or_create", ctypes.c_int, [Handle, ctypes.c_char_p, ctypes.c_uint32, ctypes.c_uint32]),
    ("clog_reopen", ctypes.c_int, [Handle, ctypes.c_int, ctypes.POINTER(ctypes.c_int)]),
    ("clog_first_abs_rec", ctypes.c_int, [Handle, _u32p]),
    ("clog_last_abs_rec", ctypes.c_int, [Handle, _u32p]),
    ("clog_write_rec", ctypes.c_int, [Handle, ctypes.c_char_p]),
    ("clog_keep_init", None, [ctypes.POINTER(Keep), ctypes.c_int, ctypes.c_int]),
    ("clog_write_kept", ctypes.c_int, [Handle, ctypes.POINTER(Keep), ctypes.c_char_p,
                                       ctypes.POINTER(ctypes.c_int)]),
    ("clog_read_abs_rec", ctypes.c_int, [Handle, ctypes.c_uint32, _voidpp]),
    ("clog_read_batch", ctypes.c_int, [Handle, ctypes.c_uint32, ctypes.c_uint32, ctypes.c_size_t,
                                       _voidpp, _sizep, _u32p, _u32p]),
    ("clog_get_fd", ctypes.c_int, [Handle]),
    ("clog_get_num_lines", ctypes.c_uint32, [Handle]),
    ("clog_get_line_length", ctypes.c_uint16, [Handle]),
]:
    _fn = getattr(lib, _name)
    _fn.restype = _res
    _fn.argtypes = _args


# What the library's read results are released with.
free = ctypes.CDLL(None).free
free.restype = None
free.argtypes = [ctypes.c_void_p]

# A line in a batch: a head of three uint32_t (number, flags, text length),
# the text, and padding to a multiple of 4.
BATCH_HEAD = struct.Struct("=III")

