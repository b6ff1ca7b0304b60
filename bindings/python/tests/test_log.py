"""clog.Log: creating, opening, appending, reading and iterating, and the
errors."""

import errno
import os
import pickle
import threading
import time

import pytest

import clog
from conftest import texts


@pytest.mark.parametrize("lines, line_size", [(4, 10), (1000, 80), (3, 200), (2, 40)])
def test_create_makes_the_geometry_asked_for(path, lines, line_size):
    with clog.Log.create(path, lines, line_size) as log:
        assert (log.num_lines, log.line_capacity) == (lines, line_size)
        assert log.oldest is None and log.newest is None
    # A slot is the text, a 16-byte header and a newline; the header 85 bytes.
    assert os.path.getsize(path) == lines * (line_size + 17) + 85
    with clog.Log.open(path) as log:
        assert (log.num_lines, log.line_capacity) == (lines, line_size)


@pytest.mark.parametrize("appended, stored", [
    (["one"], ["one"]),
    ([b"as bytes"], ["as bytes"]),
    (["first", b"second", "third"], ["first", "second", "third"]),
    # One call, several lines: consecutive, empty parts skipped.
    (["a\nb\n\nc\n"], ["a", "b", "c"]),
    # Longer than a slot (10 bytes): split over slots, read back whole.
    (["twenty-five bytes of text"], ["twenty-five bytes of text"]),
    (["caf\u00e9 \u2603"], ["caf\u00e9 \u2603"]),
    (["", "\n\n", "kept"], ["kept"]),
])
def test_appended_lines_read_back(path, appended, stored):
    with clog.Log.create(path, 8, 10) as log:
        for text in appended:
            log.append(text)
        assert [(line.seq, line.text) for line in log] == list(enumerate(stored))
        assert [log.read(seq) for seq in range(len(stored))] == stored
        assert (log.oldest, log.newest) == (0, len(stored) - 1)
        assert not any(line.cut or line.headless for line in log)
    assert texts(path) == stored


def test_a_full_log_keeps_the_newest_lines(path):
    with clog.Log.create(path, 4, 12) as log:
        for i in range(10):
            log.append(f"line {i}")
        assert (log.oldest, log.newest) == (6, 9)
        assert [(line.seq, line.text) for line in log] == [(i, f"line {i}") for i in range(6, 10)]
        assert log.read(6) == "line 6"


@pytest.mark.parametrize("appended, missing", [
    (0, [0, 1]),                          # an empty log
    (3, [3, 4, 2**32 - 1]),                # after the newest
    (10, [0, 5]),                         # overwritten
    (3, [-1, 2**32, 2**40]),              # no 32-bit number
])
def test_read_of_a_number_not_stored_raises_key_error(path, appended, missing):
    with clog.Log.create(path, 4, 12) as log:
        for i in range(appended):
            log.append(f"line {i}")
        for seq in missing:
            with pytest.raises(KeyError):
                log.read(seq)
        if appended == 0:
            assert list(log) == []
            assert log.oldest is None and log.newest is None


def test_bytes_that_are_not_utf8_come_back_unchanged(path):
    raw = b"caf\xe9 \xff\xfe \xc3\x28 end"
    with clog.Log.create(path, 4, 40) as log:
        log.append(raw)
        text = log.read(0)
        assert text.encode("utf-8", "surrogateescape") == raw
        # What was read goes back in as the same bytes.
        log.append(text)
        assert [line.text.encode("utf-8", "surrogateescape") for line in log] == [raw, raw]
    with open(path, "rb") as f:
        assert f.read().count(raw) == 2


def test_iteration_passes_the_flag_of_a_line_whose_end_is_missing(path):
    # A 15-byte line in two chunks in slots 0 and 1 (8 bytes beside the
    # continuation marker, then 7), then slot 1 blanked: the line's writer
    # stopped after its first chunk.
    with clog.Log.create(path, 4, 10) as log:
        log.append("a line of fifteen"[:15])
    slot = 10 + 17
    with open(path, "r+b") as f:
        f.seek(85 + slot)
        f.write(b"[              ]" + b"." * (slot - 17) + b"\n")
    with clog.Log.open(path) as log:
        assert list(log) == [clog.Line(0, "a line o", cut=True, headless=False)]


def test_iteration_passes_the_flag_of_a_line_whose_beginning_was_overwritten(path):
    with clog.Log.create(path, 4, 10) as log:
        log.append("twenty-five bytes of text")  # slots 0, 1, 2: 8, 8 and 9 bytes
        log.append("x")                           # slot 3
        log.append("y")                           # slot 0: the line's first chunk
        got = list(log)
    assert got[0].seq == 0 and got[0].headless and not got[0].cut
    assert got[0].text == "twenty-five bytes of text"[8:]
    assert [(line.seq, line.text, line.headless) for line in got[1:]] == [(1, "x", False), (2, "y", False)]


def test_threads_sharing_one_log(path):
    with clog.Log.create(path, 2000, 30) as log:
        def write(t):
            for i in range(200):
                log.append(f"t{t} {i}\nt{t} {i} second")
        threads = [threading.Thread(target=write, args=(t,)) for t in range(4)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        lines = [line.text for line in log]
    assert len(lines) == 1600
    for first, second in zip(lines[::2], lines[1::2]):
        assert second == first + " second"
    for t in range(4):
        assert [x for x in lines[::2] if x.startswith(f"t{t} ")] == [f"t{t} {i}" for i in range(200)]


def test_context_manager_closes_and_a_closed_log_refuses(path):
    with clog.Log.create(path, 4, 10) as log:
        log.append("kept")
    assert log.closed
    for call in (lambda: log.append("x"), lambda: log.read(0), lambda: log.newest, lambda: list(log)):
        with pytest.raises(clog.Error) as e:
            call()
        assert e.value.status == 1
    log.close()  # a second close does nothing
    assert texts(path) == ["kept"]


def test_missing_file_raises_file_not_found(tmp_path):
    missing = tmp_path / "missing.log"
    for call in (lambda: clog.Log.open(missing), lambda: clog.Log.open(missing, writable=False),
                 lambda: clog.Log.create(tmp_path / "no-dir" / "x.log", 4, 10)):
        with pytest.raises(FileNotFoundError) as e:
            call()
        assert isinstance(e.value, clog.Error)
        assert (e.value.status, e.value.errno) == (-1, errno.ENOENT)
        assert e.value.message == os.strerror(errno.ENOENT)
    assert not missing.exists()


@pytest.mark.parametrize("name, action, status, words", [
    ("not a log", lambda p: clog.Log.open(p.with_name("text.txt")), 7,
     "cannot open {dir}/text.txt: not a circular log, or no longer the one that was opened"),
    ("read-only append", lambda p: clog.Log.open(p, writable=False).append("x"), 11,
     "cannot append to {path}: the log is open for reading only"),
    ("opened for reading by default", lambda p: clog.Log.open(p).append("x"), 11,
     "cannot append to {path}: the log is open for reading only"),
    ("line too long", lambda p: clog.Log.open(p, writable=True).append("x" * 100), 6,
     "cannot append to {path}: the line is too long for this log"),
])
def test_library_failures_raise_error_with_status_and_message(path, name, action, status, words):
    clog.Log.create(path, 4, 10).close()
    path.with_name("text.txt").write_text("just some text, not a log\n" * 20)
    with pytest.raises(clog.Error) as e:
        action(path)
    err = e.value
    assert isinstance(err, OSError) and not isinstance(err, FileNotFoundError)
    assert err.status == status
    assert str(err) == words.format(path=path, dir=path.parent)
    assert err.errno is None
    assert texts(path) == []
    copy = pickle.loads(pickle.dumps(err))
    assert (type(copy), copy.status, copy.message, str(copy)) == (type(err), err.status, err.message, str(err))


def test_messages_are_in_words(tmp_path):
    missing, log_path = tmp_path / "missing.log", tmp_path / "app.log"
    with pytest.raises(FileNotFoundError) as e:
        clog.Log.open(missing)
    assert str(e.value) == f"cannot open {missing}: {os.strerror(errno.ENOENT)}"
    log = clog.Log.create(log_path, 4, 10)
    log.close()
    with pytest.raises(clog.Error) as e:
        log.append("x")
    assert str(e.value) == f"cannot append to {log_path}: the log is closed"
    with pytest.raises(ValueError) as e:
        clog.Log.create(log_path, -1, 10)
    assert str(e.value) == f"cannot create {log_path}: -1 is not a 32-bit size"


@pytest.mark.parametrize("text, exc", [
    ("before\0after", ValueError),
    (b"\0", ValueError),
    (42, TypeError),
    (None, TypeError),
])
def test_text_the_library_cannot_take_is_refused_before_it(path, text, exc):
    with clog.Log.create(path, 4, 10) as log:
        with pytest.raises(exc):
            log.append(text)
        assert log.newest is None


def test_sizes_out_of_range_are_refused(path):
    for lines, size in [(-1, 10), (4, 2**32), (4, "10")]:
        with pytest.raises(ValueError):
            clog.Log.create(path, lines, size)


def test_a_child_forked_while_another_thread_holds_the_log_can_use_it(path):
    with clog.Log.create(path, 10, 20) as log:
        held, release = threading.Event(), threading.Event()

        def hold():
            with log._lock:  # as a thread inside a call would
                held.set()
                release.wait(10)

        holder = threading.Thread(target=hold)
        holder.start()
        held.wait(10)
        pid = os.fork()
        if pid == 0:
            try:
                log.append("from the child")
            finally:
                os._exit(0)
        try:
            for _ in range(500):
                done, status = os.waitpid(pid, os.WNOHANG)
                if done:
                    break
                time.sleep(0.01)
            else:
                os.kill(pid, 9)
                os.waitpid(pid, 0)
                pytest.fail("the child hung on the log's lock")
        finally:
            release.set()
            holder.join()
        assert os.WIFEXITED(status) and os.WEXITSTATUS(status) == 0
        assert [line.text for line in log] == ["from the child"]


def test_open_reads_a_log_it_may_not_write(path):
    with clog.Log.create(path, 4, 10) as log:
        log.append("kept")
    os.chmod(path, 0o444)
    with clog.Log.open(path) as log:
        assert not log.writable
        assert [line.text for line in log] == ["kept"]


@pytest.mark.parametrize("lines, line_size", [
    (10, 65536),  # slots that would hold no text
    (10, 65519),
    (70000, 65000),  # 4 GiB or more
])
def test_geometry_the_library_cannot_make_is_refused(path, lines, line_size):
    with pytest.raises(ValueError):
        clog.Log.create(path, lines, line_size)
    with pytest.raises(ValueError):
        clog.Log.open_or_create(path, lines, line_size)
    assert not path.exists()
    with clog.Log.create(path, 2, 65518) as log:
        log.append("x" * 65518)
        assert log.read(0) == "x" * 65518


@pytest.mark.parametrize("make", [
    lambda p: clog.Log.create(p, 4, 10),
    lambda p: clog.Log.open_or_create(p, 4, 10),
    lambda p: clog.Log.open(p),
    lambda p: clog.Log.open(p, writable=True),
    lambda p: clog.Handler(p, 4, 10),
])
def test_a_path_holding_a_nul_byte_is_refused(tmp_path, make):
    short = tmp_path / "x.log"
    clog.Log.create(short, 4, 10).close()
    before = short.read_bytes()
    with pytest.raises(ValueError):
        make(str(short) + "\0junk")
    with pytest.raises(ValueError):
        make(os.fsencode(str(short)) + b"\0junk")
    assert short.read_bytes() == before
    assert sorted(os.listdir(tmp_path)) == ["x.log"]


def test_sync_and_the_sync_policy(path):
    with clog.Log.create(path, 8, 20) as log:
        log.append("one")
        log.sync()
        log.set_sync(clog.SYNC_EACH)
        log.append("two")
        log.set_sync(clog.SYNC_NONE)
        for bad in (2, -1, "each", None):
            with pytest.raises(ValueError):
                log.set_sync(bad)
    assert texts(path) == ["one", "two"]
    with pytest.raises(clog.Error) as e:
        log.sync()
    assert e.value.status == 1
