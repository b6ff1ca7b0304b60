#!/usr/bin/env python3
"""Records per second through clog.Handler beside the logging module's own
file handlers, with one formatter for all, in 1 and 4 processes logging into
one file at once; every record counted afterwards.

Run it from the built tree, so that the package finds the library built
beside it:

    PYTHONPATH=build/bindings/python python3 bench/handler_bench.py --runs 5

Each process makes its own handler on the shared file, waits for the start,
logs --records records through a logger with that one handler, and reports
when it started and ended; the rate is every process's records over the time
from the first start to the last end. The handlers' runs are interleaved,
each repetition starting at another handler, and each ratio is taken within
one repetition; the table gives the medians. RotatingFileHandler rolls over
(every --rotate-bytes, with backups enough to keep every record), as it does
in use. After each run the files are read back: "lost" counts the records
found nowhere, "torn" the lines that are no whole record (or a record seen
twice), summed over the repetitions.
"""

import argparse
import logging
import logging.handlers
import os
import re
import statistics
import sys
import tempfile
import time

import clog

FORMAT = "%(asctime)s %(levelname)s %(name)s[%(process)d]: %(message)s"
LOG_LINE_SIZE = 200
RECORD = re.compile(rb"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} INFO bench\[(\d+)\]: request (\d+) served in (\d+) ms")


def handlers(log_lines, rotate_bytes, backups):
    return {
        "clog.Handler": lambda path: clog.Handler(path, log_lines, LOG_LINE_SIZE),
        "FileHandler": lambda path: logging.FileHandler(path),
        "WatchedFileHandler": lambda path: logging.handlers.WatchedFileHandler(path),
        "RotatingFileHandler": lambda path: logging.handlers.RotatingFileHandler(
            path, maxBytes=rotate_bytes, backupCount=backups),
    }


# clog.Handler's rate over each alternative's.
RATIOS = ["FileHandler", "RotatingFileHandler"]


def log_records(make, path, records, start_fd, report_fd):
    # A record a handler fails to write (RotatingFileHandler's rollover in
    # several processes) is dropped without a traceback: the count after the
    # run shows it as lost.
    logging.raiseExceptions = False
    handler = make(path)
    handler.setFormatter(logging.Formatter(FORMAT))
    logger = logging.getLogger("bench")
    logger.propagate = False
    logger.handlers[:] = [handler]
    logger.setLevel(logging.INFO)
    os.write(report_fd, b"ready\n")
    os.read(start_fd, 1)
    began = time.monotonic()
    for i in range(records):
        logger.info("request %d served in %d ms", i, i % 97)
    handler.close()
    ended = time.monotonic()
    os.write(report_fd, f"{began!r} {ended!r}\n".encode())


def one_run(make, path, processes, records):
    """Records per second of `processes` processes logging at once, and
    their process ids."""
    start_r, start_w = os.pipe()
    report_r, report_w = os.pipe()
    pids = []
    for _ in range(processes):
        pid = os.fork()
        if pid == 0:
            code = 1
            try:
                os.close(start_w)
                os.close(report_r)
                log_records(make, path, records, start_r, report_w)
                code = 0
            finally:
                os._exit(code)
        pids.append(pid)
    os.close(start_r)
    os.close(report_w)
    with os.fdopen(report_r) as reports:
        # Every process has made its handler before any starts.
        for _ in range(processes):
            if reports.readline() != "ready\n":
                sys.exit("a process could not make its handler")
        os.write(start_w, b"x" * processes)
        times = [tuple(map(float, line.split())) for line in reports]
    os.close(start_w)
    for pid in pids:
        _, status = os.waitpid(pid, 0)
        if not os.WIFEXITED(status) or os.WEXITSTATUS(status) != 0:
            sys.exit(f"a process logging through {make} failed")
    if len(times) != processes:
        sys.exit("a process did not report")
    return processes * records / (max(e for _, e in times) - min(b for b, _ in times)), pids


def stored_lines(name, folder, path):
    """Every line the handler left: the log's, or those of the file and its
    backups."""
    if name == "clog.Handler":
        with clog.Log.open(path) as log:
            return [b"" if line.cut or line.headless else line.text.encode("utf-8", "surrogateescape")
                    for line in log]
    lines = []
    base = os.path.basename(path)
    for entry in os.listdir(folder):
        if entry == base or entry.startswith(base + "."):
            with open(os.path.join(folder, entry), "rb") as f:
                lines.extend(f.read().splitlines())
    return lines


def count(lines, pids, records):
    """(lost, torn): records found in no line, lines that are no whole record
    of this run (or one seen again)."""
    seen = {pid: bytearray(records) for pid in pids}
    whole = torn = 0
    for line in lines:
        m = RECORD.fullmatch(line)
        if not m:
            torn += 1
            continue
        got = seen.get(int(m[1]))
        i = int(m[2])
        if got is None or i >= records or int(m[3]) != i % 97 or got[i]:
            torn += 1
            continue
        got[i] = 1
        whole += 1
    return len(pids) * records - whole, torn


def remove_logs(folder):
    for name in os.listdir(folder):
        os.unlink(os.path.join(folder, name))


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--records", type=int, default=20_000, help="records a process (20000)")
    ap.add_argument("--processes", default="1,4", help="process counts, comma-separated (1,4)")
    ap.add_argument("--runs", type=int, default=5, help="repetitions (5)")
    ap.add_argument("--rotate-bytes", type=int, default=1 << 20,
                    help="RotatingFileHandler's maxBytes (1 MiB)")
    ap.add_argument("--dir", help="folder for the files (a new one under TMPDIR)")
    args = ap.parse_args()
    counts = [int(p) for p in args.processes.split(",")]
    # The log and the backups hold every record of a run, so that a missing
    # record is a lost one; a record's line is about 70 bytes.
    most = max(counts) * args.records
    made = handlers(most + 16, args.rotate_bytes, most * 100 // args.rotate_bytes + 2)
    names = list(made)

    print(f"{args.records} records a process, {args.runs} repetitions, medians; {os.cpu_count()} cpus, "
          f"load {' '.join(f'{x:.1f}' for x in os.getloadavg())}")
    with tempfile.TemporaryDirectory(dir=args.dir) as folder:
        path = os.path.join(folder, "bench.log")
        for procs in counts:
            rates = {name: [] for name in names}
            lost = {name: 0 for name in names}
            torn = {name: 0 for name in names}
            for r in range(args.runs):
                # Each repetition starts at another handler, so that none
                # always comes first or after the same one.
                for k in range(len(names)):
                    name = names[(k + r) % len(names)]
                    remove_logs(folder)
                    rate, pids = one_run(made[name], path, procs, args.records)
                    rates[name].append(rate)
                    lo, to = count(stored_lines(name, folder, path), pids, args.records)
                    lost[name] += lo
                    torn[name] += to
            remove_logs(folder)
            print(f"\n{procs} process{'es' if procs > 1 else ''}: records/s of all together; lost and torn of "
                  f"{args.runs * procs * args.records:,} records")
            print(f"{'handler':<22}{'records/s':>12}{'lost':>10}{'torn':>8}")
            for name in names:
                print(f"{name:<22}{statistics.median(rates[name]):>12,.0f}{lost[name]:>10,}{torn[name]:>8,}")
            for other in RATIOS:
                ratios = [a / b for a, b in zip(rates["clog.Handler"], rates[other])]
                print(f"clog.Handler / {other}: {statistics.median(ratios):.2f}x "
                      f"(repetitions {' '.join(f'{x:.2f}' for x in ratios)})")


if __name__ == "__main__":
    main()
