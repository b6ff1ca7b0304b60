"""clog.Handler: records from several processes into one log, records the
log refuses, and a log that changes under a running handler."""

import ctypes
import datetime
import json
import logging
import multiprocessing
import os
import re
import shutil
import socket
import subprocess
import sys
import time

import pytest

import clog
from conftest import texts


class Recorder(clog.Handler):
    """A handler that keeps the records it could not store."""

    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        self.failed = []
        self.errors = []

    def handleError(self, record):  # noqa: N802 - logging's name
        self.failed.append(record.getMessage())
        self.errors.append(sys.exc_info()[1])


@pytest.fixture
def make_logger(request):
    """A logger through a Recorder on a log, the bare message formatted."""
    made = []

    def make(*args, fmt="%(message)s", **kwargs):
        handler = Recorder(*args, **kwargs)
        handler.setFormatter(logging.Formatter(fmt))
        logger = logging.getLogger(f"clog-test-{request.node.name}-{len(made)}")
        logger.propagate = False
        logger.setLevel(logging.DEBUG)
        logger.addHandler(handler)
        made.append((logger, handler))
        return logger, handler

    yield make
    for logger, handler in made:
        logger.removeHandler(handler)
        handler.close()


def test_each_record_is_stored_formatted_by_one_call(path, make_logger):
    logger, handler = make_logger(path, 20, 40, fmt="%(levelname)s %(name)s: %(message)s")
    logger.warning("two lines:\nthe second follows")
    logger.info("%s and %d", "args", 3)
    assert handler.failed == []
    assert texts(path) == [f"WARNING {logger.name}: two lines:", "the second follows",
                           f"INFO {logger.name}: args and 3"]


def test_an_existing_log_is_opened_not_replaced(path, make_logger):
    with clog.Log.create(path, 5, 30) as log:
        log.append("written before")
    logger, _ = make_logger(path, 100, 10)
    logger.info("and after")
    with clog.Log.open(path) as log:
        assert log.num_lines == 5
    assert texts(path) == ["written before", "and after"]


def test_geometry_and_missing_files(tmp_path):
    with pytest.raises(FileNotFoundError):
        clog.Handler(tmp_path / "missing.log")
    with pytest.raises(ValueError):
        clog.Handler(tmp_path / "half.log", lines=10)
    with pytest.raises(FileNotFoundError):
        clog.Handler(tmp_path / "no-dir" / "x.log", 10, 40)
    (tmp_path / "text.txt").write_text("just some text, not a log\n" * 20)
    with pytest.raises(clog.Error) as e:
        clog.Handler(tmp_path / "text.txt", 10, 40)
    assert e.value.status == 7
    # Failed creations leave nothing behind.
    assert sorted(os.listdir(tmp_path)) == ["text.txt"]


def test_records_the_log_refuses_go_to_handle_error(path, make_logger):
    logger, handler = make_logger(path, 2, 8)
    logger.info("a record longer than every slot together")
    logger.info("a NUL\0byte")
    assert handler.failed == ["a record longer than every slot together", "a NUL\0byte"]
    too_long, nul = handler.errors
    assert isinstance(too_long, clog.Error) and too_long.status == 6
    assert str(too_long) == f"cannot append to {path}: the line is too long for this log"
    assert isinstance(nul, ValueError)
    assert texts(path) == []
    logger.info("fits")
    assert texts(path) == ["fits"]
    # A closed handler's records are refused too, by the library's status
    # for a closed log.
    handler.close()
    logger.info("after close")
    assert handler.failed[-1] == "after close"
    assert isinstance(handler.errors[-1], clog.Error) and handler.errors[-1].status == 1
    assert texts(path) == ["fits"]


def test_bytes_that_are_not_utf8_go_through_the_handler(path, make_logger):
    raw = b"caf\xe9 \xff end"
    logger, handler = make_logger(path, 10, 40)
    # A str holding bytes that were decoded with surrogateescape, as
    # os.fsdecode and the standard streams make them.
    logger.info("name: %s", raw.decode("utf-8", "surrogateescape"))
    assert handler.failed == []
    with open(path, "rb") as f:
        assert b"name: " + raw + b"." in f.read()
    assert [t.encode("utf-8", "surrogateescape") for t in texts(path)] == [b"name: " + raw]


# TIME HOST FACILITY.SEVERITY TAG[PID]: MESSAGE
LINE_FORM = re.compile(r"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6})Z (\S+) ([a-z0-9]+)\.([a-z]+)(\+?) "
                       r"([^\s\[\]:]+)\[(\d+)\]: (.*)")

LEVELS = [(logging.DEBUG, "debug"), (5, "debug"), (logging.INFO, "info"), (25, "info"),
          (logging.WARNING, "warning"), (logging.ERROR, "err"), (logging.CRITICAL, "crit"), (60, "crit")]


def test_line_formatter_writes_the_tools_line_form(path, make_logger):
    logger, handler = make_logger(path, 50, 120)
    handler.setFormatter(clog.LineFormatter(tag="myapp", facility="local3"))
    logger.setLevel(1)
    before = time.time()
    for level, _ in LEVELS:
        # One record, two lines: the second a continuation line with the
        # first one's fields, so that it cannot pass for another record.
        logger.log(level, "level %d\nits second line", level)
    after = time.time()
    stored = texts(path)
    assert handler.failed == [] and len(stored) == 2 * len(LEVELS)
    for k, (level, severity) in enumerate(LEVELS):
        m, more = LINE_FORM.fullmatch(stored[2 * k]), LINE_FORM.fullmatch(stored[2 * k + 1])
        assert m and more, stored[2 * k : 2 * k + 2]
        stamp = datetime.datetime.strptime(m[1], "%Y-%m-%dT%H:%M:%S.%f")
        stamp = stamp.replace(tzinfo=datetime.timezone.utc).timestamp()
        assert before - 1e-6 <= stamp <= after
        assert m.groups()[1:] == (socket.gethostname(), "local3", severity, "", "myapp", str(os.getpid()),
                                  f"level {level}")
        assert more.groups()[:-1] == m.groups()[:4] + ("+",) + m.groups()[5:-1]
        assert more[8] == "its second line"
    with pytest.raises(ValueError):
        clog.LineFormatter(facility="nowhere")


def _ringcat():
    ringcat = os.path.join(os.environ.get("CLOG_BUILD_DIR", ""), "bin", "ringcat")
    if not os.access(ringcat, os.X_OK):
        pytest.skip("no ringcat in the build tree")
    return ringcat


def test_ringcat_filters_the_line_form_by_severity(path, make_logger):
    ringcat = _ringcat()
    usage = subprocess.run([ringcat, "--help"], capture_output=True, text=True).stdout
    if not re.search(r"^\s*-p ", usage, re.M):
        pytest.skip("this ringcat has no -p")
    logger, handler = make_logger(path, 50, 120)
    handler.setFormatter(clog.LineFormatter(tag="myapp"))
    for level, _ in LEVELS:
        logger.log(level, "level %d", level)
    out = subprocess.run([ringcat, "-p", "err", str(path)], capture_output=True, text=True, check=True)
    assert [LINE_FORM.fullmatch(line)[4] for line in out.stdout.splitlines()] == ["err", "crit", "crit"]


def test_a_traceback_stays_with_its_record_for_ringcat(path, make_logger):
    ringcat = _ringcat()
    logger, handler = make_logger(path, 200, 100)
    handler.setFormatter(clog.LineFormatter(tag="myapp", host="h"))
    logger.info("before")
    try:
        1 / 0
    except ZeroDivisionError:
        logger.exception("division failed:\n\nsee below")
    logger.info("after")
    assert handler.failed == []
    stored = texts(path)
    assert len(stored) > 6

    def run(*args):
        return subprocess.run([ringcat, *args, str(path)], capture_output=True, text=True, check=True).stdout

    # One record by severity, by pattern on its traceback, and by count.
    err = run("-p", "err")
    lines = err.splitlines()
    head = LINE_FORM.fullmatch(lines[0])
    assert head and head[4] == "err" and head[8] == "division failed:"
    indent = " " * (len(lines[0]) - len("division failed:"))
    assert lines[1:3] == ["", indent + "see below"]
    assert lines[3] == indent + "Traceback (most recent call last):"
    assert lines[-1] == indent + "ZeroDivisionError: division by zero"
    assert len(lines) == len(stored) - 2
    assert run("-g", "ZeroDivision") == err
    assert run("-n", "2").splitlines()[:-1] == lines
    assert LINE_FORM.fullmatch(run("-n", "1").rstrip("\n"))[8] == "after"
    # One JSON object with the whole message, its fields from the first line.
    records = [json.loads(line) for line in run("--json").splitlines()]
    assert [r["severity"] for r in records] == ["info", "err", "info"]
    message = records[1]["message"]
    assert message.startswith("division failed:\n\nsee below\nTraceback (most recent call last):\n")
    assert message.endswith("\nZeroDivisionError: division by zero")
    assert records[1]["tag"] == "myapp" and records[1]["pid"] == str(os.getpid())
    assert records[2]["seq"] == len(stored) - 1


PROCESSES, RECORDS = 4, 200


def _child(path, p, start):
    start.wait()
    # Every process finds no log and creates it at once: none may replace a
    # log another has already written to.
    handler = clog.Handler(path, PROCESSES * RECORDS * 2, 40)
    handler.setFormatter(logging.Formatter("%(process)d %(message)s"))
    failed = []
    handler.handleError = lambda record: failed.append(record)
    logger = logging.getLogger(f"clog-child-{p}")
    logger.propagate = False
    logger.addHandler(handler)
    logger.setLevel(logging.INFO)
    for i in range(RECORDS):
        if i % 5 == 0:
            logger.info("p%d r%d\nsecond of p%d r%d", p, i, p, i)
        else:
            logger.info("p%d r%d", p, i)
    handler.close()
    os._exit(1 if failed else 0)


def test_handlers_in_several_processes_share_one_log(path):
    ctx = multiprocessing.get_context("fork")
    start = ctx.Event()
    procs = [ctx.Process(target=_child, args=(str(path), p, start)) for p in range(PROCESSES)]
    for proc in procs:
        proc.start()
    start.set()
    for proc in procs:
        proc.join(60)
        assert proc.exitcode == 0
    pids = {proc.pid for proc in procs}

    with clog.Log.open(path) as log:
        lines = list(log)
    seen = {}
    i = 0
    while i < len(lines):
        line = lines[i]
        m = re.fullmatch(r"(\d+) p(\d) r(\d+)", line.text)
        assert m, f"line {line.seq}: {line.text!r}"
        pid, p, r = int(m[1]), int(m[2]), int(m[3])
        assert pid in pids and (p, r) not in seen
        seen[(p, r)] = line.seq
        if r % 5 == 0:
            assert (lines[i + 1].seq, lines[i + 1].text) == (line.seq + 1, f"second of p{p} r{r}")
            i += 1
        i += 1
    assert len(seen) == PROCESSES * RECORDS
    for p in range(PROCESSES):
        order = [seen[(p, r)] for r in range(RECORDS)]
        assert order == sorted(order)


@pytest.fixture
def quick_checks(monkeypatch):
    """Handlers made now look at the log's name every 0.2 s, not every second."""
    monkeypatch.setattr(clog._handler, "_CHECK_EVERY", 0.2)


def _sleep_past_check():
    time.sleep(0.3)


@pytest.mark.parametrize("way", ["rename over", "remove and create"])
def test_follows_a_log_replaced_under_its_name(tmp_path, quick_checks, make_logger, way):
    path, old = tmp_path / "app.log", tmp_path / "old.log"
    logger, handler = make_logger(path, 10, 40)
    logger.info("one")
    os.link(path, old)
    if way == "rename over":
        with clog.Log.create(tmp_path / "next.log", 6, 30) as log:
            log.append("fresh")
        os.rename(tmp_path / "next.log", path)
    else:
        os.unlink(path)
        with clog.Log.create(path, 6, 30) as log:
            log.append("fresh")
    _sleep_past_check()
    logger.info("two")
    assert handler.failed == []
    assert texts(path) == ["fresh", "two"]
    assert texts(old) == ["one"]


def test_keeps_its_log_until_the_new_file_is_a_log(tmp_path, quick_checks, make_logger):
    path, old = tmp_path / "app.log", tmp_path / "old.log"
    logger, handler = make_logger(path, 10, 40)
    logger.info("one")
    os.link(path, old)
    (tmp_path / "empty").write_bytes(b"")
    os.rename(tmp_path / "empty", path)
    _sleep_past_check()
    logger.info("two")
    clog.Log.create(path, 6, 30).close()
    logger.info("three")
    assert handler.failed == []
    assert texts(old) == ["one", "two"]
    assert texts(path) == ["three"]


def test_reopens_a_log_re_created_in_place(path, make_logger):
    # Enable once the library answers 7 to a handle whose log was re-created in place.
    logger, handler = make_logger(path, 10, 80)
    logger.info("one")
    # The same file, the same size, other slots: 5 of 177 bytes.
    with clog.Log.create(path, 5, 177) as other:
        other.append("theirs")
        logger.info("two")
    assert handler.failed == []
    assert texts(path) == ["theirs", "two"]


def _log_until_stopped(path, stop, report):
    handler = clog.Handler(path)
    handler.setFormatter(logging.Formatter("%(message)s"))
    failed = []
    handler.handleError = lambda record: failed.append(record.getMessage())
    logger = logging.getLogger("clog-replaced")
    logger.propagate = False
    logger.addHandler(handler)
    logger.setLevel(logging.INFO)
    n = 0
    while not stop.is_set():
        logger.info("r%d", n)
        n += 1
    handler.close()
    report.send((n, failed))
    os._exit(0)


_RetireFn = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.c_void_p)
clog._native.lib.clog_retire.argtypes = [ctypes.c_void_p, _RetireFn, ctypes.c_void_p]


def _retire(path, lines, line_size):
    """Puts a new log in the place of the one at path as the commands that
    replace a log do: built beside it, renamed into place under the old
    log's write lock, the old log retired."""
    new_path = f"{path}.new"
    clog.Log.create(new_path, lines, line_size).close()
    old = clog.Log.open(path, writable=True)

    def rename(_ctx, _h):
        os.rename(new_path, path)
        return 0

    assert clog._native.lib.clog_retire(old._h, _RetireFn(rename), None) == 0


def _ringmake(path, lines, line_size):
    ringmake = os.path.join(os.environ.get("CLOG_BUILD_DIR", ""), "bin", "ringmake")
    if not os.access(ringmake, os.X_OK):
        pytest.skip("no ringmake in the build tree")
    subprocess.run([ringmake, str(path), "-n", str(lines), "-s", str(line_size), "-f"], check=True,
                   stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL)


def _texts_of_retired(path, scratch):
    """The texts of a log file, retired or not: a retired log's first byte
    is put back in a copy."""
    data = bytearray(open(path, "rb").read())
    retired = data[:1] == b"R"
    if retired:
        clog.Log.create(scratch, 4, 10).close()
        data[:1] = open(scratch, "rb").read(1)
        with open(scratch, "wb") as f:
            f.write(data)
        path = scratch
    return retired, texts(path)


def _wait_for(cond, what):
    deadline = time.monotonic() + 30
    while not cond():
        assert time.monotonic() < deadline, what
        time.sleep(0.005)


@pytest.mark.parametrize("replace", [_retire, _ringmake], ids=["clog_retire", "ringmake -f"])
def test_replacing_the_log_under_a_running_handler_loses_no_record(tmp_path, replace):
    path, old_path = tmp_path / "app.log", tmp_path / "old.log"
    clog.Log.create(path, 100_000, 20).close()
    os.link(path, old_path)
    ctx = multiprocessing.get_context("fork")
    stop = ctx.Event()
    report, child_end = ctx.Pipe()
    writer = ctx.Process(target=_log_until_stopped, args=(str(path), stop, child_end))
    writer.start()
    try:
        with clog.Log.open(path) as log:
            _wait_for(lambda: (log.newest or 0) >= 300, "the writer's first records")
        replace(path, 100_000, 20)
        with clog.Log.open(path) as log:
            _wait_for(lambda: (log.newest or 0) >= 300, "records in the new log")
    finally:
        stop.set()
        writer.join(30)
    assert writer.exitcode == 0
    count, failed = report.recv()
    assert failed == []
    retired, old = _texts_of_retired(old_path, tmp_path / "copy.log")
    if not retired:
        assert replace is _ringmake, "clog_retire left the old log as it was"
        pytest.skip("this ringmake -f does not retire the log it replaces")
    new = texts(path)
    assert len(old) >= 300 and len(new) >= 300
    assert old + new == [f"r{i}" for i in range(count)]


# What the library's data syncs are, seen from outside the process: a child
# logging through a handler under strace.
_SYNC_CHILD = """
import logging, sys, clog
handler = clog.Handler(sys.argv[1], 20, 40, sync=int(sys.argv[2]))
logger = logging.getLogger("child")
logger.addHandler(handler)
logger.propagate = False
for i in range(3):
    logger.warning("record %d", i)
print("flush", flush=True)
handler.flush()
handler.close()
handler.flush()  # nothing to do once closed
"""


@pytest.mark.parametrize("policy, syncs_before_flush", [(clog.SYNC_NONE, 0), (clog.SYNC_EACH, 3)])
def test_flush_and_the_sync_policy_put_records_on_stable_storage(path, policy, syncs_before_flush):
    strace = shutil.which("strace")
    if not strace:
        pytest.skip("strace not found")
    trace = path.with_name("trace")
    out = subprocess.run([strace, "-f", "-qq", "-e", "trace=fdatasync,write", "-o", str(trace),
                          sys.executable, "-c", _SYNC_CHILD, str(path), str(policy)],
                         capture_output=True, text=True, timeout=60, env=os.environ)
    if out.returncode != 0 and "ptrace" in out.stderr:
        pytest.skip("strace may not trace here: " + out.stderr.strip().splitlines()[-1])
    assert out.returncode == 0, out.stderr
    calls = [line.split(None, 1)[1] for line in trace.read_text().splitlines()]
    marker = next(i for i, c in enumerate(calls) if c.startswith("write(1, \"flush"))
    syncs = lambda part: sum(c.startswith("fdatasync(") for c in part)  # noqa: E731
    assert syncs(calls[:marker]) >= syncs_before_flush
    if policy == clog.SYNC_NONE:
        assert syncs(calls[:marker]) == 0
    assert syncs(calls[marker:]) == 1
    assert texts(path) == [f"record {i}" for i in range(3)]
