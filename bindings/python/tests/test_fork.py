"""os.fork() while another thread reads a Log: neither process hangs, the
child can use the log, and other processes can still append."""

import subprocess
import sys
import threading

import clog
from conftest import texts

FORKS = 20

# Forks again and again while a thread iterates over the log without pause;
# each child appends and reads, then exits. Then it reads on until its
# standard input closes, so that the test can append meanwhile.
SCRIPT = r"""
import os, sys, threading, time, clog

log = clog.Log.open(sys.argv[1], writable=True)
forks = int(sys.argv[2])
stop = threading.Event()
passes = [0]

def read():
    while not stop.is_set():
        for _ in log:
            pass
        passes[0] += 1

reader = threading.Thread(target=read, daemon=True)
reader.start()
while passes[0] == 0:
    time.sleep(0.001)
failed = 0
for k in range(forks):
    pid = os.fork()
    if pid == 0:
        try:
            log.append(f"child {k}")
            ok = log.read(log.newest) == f"child {k}" and any(l.text == f"child {k}" for l in log)
        except BaseException:
            ok = False
        os._exit(0 if ok else 1)
    deadline = time.monotonic() + 20
    while True:
        done, status = os.waitpid(pid, os.WNOHANG)
        if done:
            break
        if time.monotonic() > deadline:
            os.kill(pid, 9)
            os.waitpid(pid, 0)
            print(f"child {k} hung", flush=True)
            os._exit(3)
        time.sleep(0.001)
    failed += not (os.WIFEXITED(status) and os.WEXITSTATUS(status) == 0)
    time.sleep(0.002)
print(f"forked, {failed} failed", flush=True)
sys.stdin.read()
stop.set()
reader.join(10)
print("reader alive" if reader.is_alive() else "done", flush=True)
"""


def test_fork_while_another_thread_iterates(path):
    with clog.Log.create(path, 3000, 40) as log:
        log.append("\n".join(f"line {i}" for i in range(2000)))
    proc = subprocess.Popen([sys.executable, "-c", SCRIPT, str(path), str(FORKS)],
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    # A hang in the forking process ends its output here.
    watchdog = threading.Timer(30, proc.kill)
    watchdog.start()
    try:
        assert proc.stdout.readline() == "forked, 0 failed\n"
        # The forking process is still reading: this process appends beside
        # it, each append within the default lock budget.
        with clog.Log.open(path, writable=True) as log:
            for i in range(50):
                log.append(f"beside {i}")
        out, _ = proc.communicate("", timeout=30)
    finally:
        watchdog.cancel()
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    assert out == "done\n"
    assert proc.returncode == 0
    stored = texts(path)
    assert sorted(t for t in stored if t.startswith("child ")) == sorted(f"child {k}" for k in range(FORKS))
    assert [t for t in stored if t.startswith("beside ")] == [f"beside {i}" for i in range(50)]
