"""The C library, loaded through ctypes, and the declarations of its functions.

The library is found, in this order: at the path in the environment variable
CLOG_LIBRARY; where the package was built or installed with it (the build
tree's library, or the one ``cmake --install`` put beside it); by its
soname, libclog.so.1, on the loader's usual path.

Every status a call answers is turned into its exception here, by the
functions' errcheck; the statuses that are answers (no line of that number,
an empty log) come back as values.
"""

import ctypes
import os
import struct

from ._errors import failure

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

SYNC_NONE = 0
SYNC_EACH = 1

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
        _build = None
    if _build is not None and _build.LIBRARY:
        yield os.path.normpath(os.path.join(os.path.dirname(__file__), _build.LIBRARY))
    yield SONAME


def _load():
    failures = []
    for name in _candidates():
        try:
            return ctypes.CDLL(name, use_errno=True), name
        except OSError as e:
            failures.append(str(e))
    raise ImportError("clog: cannot load the C library: " + "; ".join(failures))


lib, path = _load()

Handle = ctypes.c_void_p


class Keep(ctypes.Structure):
    """clog_keep: the reopening policy's state for one handle."""

    _fields_ = [("check_ms", ctypes.c_int), ("wait_ms", ctypes.c_int),
                ("next_check", ctypes.c_int64), ("lost", ctypes.c_int)]


# The path of the log each open handle holds, for the exceptions.
paths = {}


def _checked(operation, answers=(), names_path=False):
    """An errcheck turning each status but 0 and the answers into the
    exception for it, with the operation in words and the log's path (the
    call's own path argument, or the one its handle was opened with)."""
    def errcheck(rc, func, args):
        if rc == OK or rc in answers:
            return rc
        filename = os.fsdecode(args[1]) if names_path else paths.get(args[0])
        raise failure(rc, operation, filename)
    return errcheck


_u32p = ctypes.POINTER(ctypes.c_uint32)
_voidpp = ctypes.POINTER(ctypes.c_void_p)
_sizep = ctypes.POINTER(ctypes.c_size_t)
_int = ctypes.c_int
for _name, _res, _args, _check in [
    ("clog_create", Handle, [], None),
    ("clog_destroy", None, [Handle], None),
    ("clog_new_file_nl", _int, [Handle, ctypes.c_char_p, ctypes.c_uint32, ctypes.c_uint32],
     _checked("create", names_path=True)),
    ("clog_open_file", _int, [Handle, ctypes.c_char_p, _int], _checked("open", names_path=True)),
    ("clog_open_or_create", _int, [Handle, ctypes.c_char_p, ctypes.c_uint32, ctypes.c_uint32],
     _checked("open", names_path=True)),
    ("clog_reopen", _int, [Handle, _int, ctypes.POINTER(_int)], _checked("reopen")),
    ("clog_first_abs_rec", _int, [Handle, _u32p], _checked("read", (NOLINES,))),
    ("clog_last_abs_rec", _int, [Handle, _u32p], _checked("read", (NOLINES,))),
    ("clog_write_rec", _int, [Handle, ctypes.c_char_p], _checked("append to")),
    ("clog_keep_init", None, [ctypes.POINTER(Keep), _int, _int], None),
    ("clog_keep_mark", _int, [Handle], None),
    ("clog_write_kept", _int, [Handle, ctypes.POINTER(Keep), ctypes.c_char_p, ctypes.POINTER(_int)],
     _checked("append to")),
    ("clog_read_abs_rec", _int, [Handle, ctypes.c_uint32, _voidpp], _checked("read", (EOF_, SOF))),
    ("clog_read_batch", _int, [Handle, ctypes.c_uint32, ctypes.c_uint32, ctypes.c_size_t,
                               _voidpp, _sizep, _u32p, _u32p], _checked("read", (EOF_,))),
    ("clog_sync", _int, [Handle], _checked("sync")),
    ("clog_set_sync", _int, [Handle, _int], _checked("set the sync policy of")),
    ("clog_get_fd", _int, [Handle], None),
    ("clog_get_num_lines", ctypes.c_uint32, [Handle], None),
    ("clog_get_line_length", ctypes.c_uint16, [Handle], None),
]:
    _fn = getattr(lib, _name)
    _fn.restype = _res
    _fn.argtypes = _args
    if _check:
        _fn.errcheck = _check


# The append on the hot path, a function object of its own: no argtypes and
# no errcheck, each of which costs a conversion or a Python call per record.
# It is called with the handle as a ctypes.c_void_p made once (None for a
# closed log: the library answers ERR_NULL) and the text as bytes (their own
# NUL-terminated buffer is passed); the caller checks the status. The errno
# of a failed system call is kept as for the declared functions.
write_rec = lib["clog_write_rec"]
write_rec.restype = ctypes.c_int
# The same for the reopening policy's append, given a pointer to its Keep
# made once and None for the answer whether it reopened.
write_kept = lib["clog_write_kept"]
write_kept.restype = ctypes.c_int

# What the library's read results are released with.
free = ctypes.CDLL(None).free
free.restype = None
free.argtypes = [ctypes.c_void_p]

# A line in a batch: a head of three uint32_t (number, flags, text length),
# the text, and padding to a multiple of 4.
BATCH_HEAD = struct.Struct("=III")
