#!/usr/bin/env python3
"""Records per second through clog.Handler beside the logging module's own
file handlers, with one formatter for all, in 1 and 4 processes logging into
one file at once.

Run it from the built tree, so that the package finds the library built
beside it:

    PYTHONPATH=build/bindings/python python3 bench/handler_bench.py

Each process makes its own handler on the shared file, waits for the start,
logs --records records through a logger with that one handler, and reports
when it started and ended; the rate is every process's records over the time
from the first start to the last end. Each figure is the median of --runs
runs. The ratios are clog.Handler's rate over FileHandler's.
"""

import argparse
import logging
import logging.handlers
import os
import statistics
import sys
import tempfile
import time

import clog

FORMAT = "%(asctime)s %(levelname)s %(name)s[%(process)d]: %(message)s"
LOG_LINES, LOG_LINE_SIZE = 200_000, 200

HANDLERS = {
    "clog.Handler": lambda path: clog.Handler(path, LOG_LINES, LOG_LINE_SIZE),
    "FileHandler": lambda path: logging.FileHandler(path),
    "WatchedFileHandler": lambda path: logging.handlers.WatchedFileHandler(path),
    # Large enough never to roll over: the check before each record remains.
    "RotatingFileHandler": lambda path: logging.handlers.RotatingFileHandler(
        path, maxBytes=1 << 40, backupCount=3),
}


def log_records(make, path, records, start_fd, report_fd):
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
    ended = time.monotonic()
    handler.close()
    os.write(report_fd, f"{began!r} {ended!r}\n".encode())


def one_run(make, path, processes, records):
    """Records per second of `processes` processes logging at once."""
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
    return processes * records / (max(e for _, e in times) - min(b for b, _ in times))


def remove_logs(folder):
    for name in os.listdir(folder):
        os.unlink(os.path.join(folder, name))


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--records", type=int, default=20_000, help="records a process (20000)")
    ap.add_argument("--processes", default="1,4", help="process counts, comma-separated (1,4)")
    ap.add_argument("--runs", type=int, default=3, help="runs a figure is the median of (3)")
    ap.add_argument("--dir", help="folder for the files (a new one under TMPDIR)")
    args = ap.parse_args()
    counts = [int(p) for p in args.processes.split(",")]

    rates = {}
    with tempfile.TemporaryDirectory(dir=args.dir) as folder:
        path = os.path.join(folder, "bench.log")
        for procs in counts:
            # The handlers' runs interleaved, so that a slow moment of the
            # machine falls on all of them alike.
            samples = {name: [] for name in HANDLERS}
            for _ in range(args.runs):
                for name, make in HANDLERS.items():
                    remove_logs(folder)
                    samples[name].append(one_run(make, path, procs, args.records))
            for name in HANDLERS:
                rates[name, procs] = statistics.median(samples[name])

    print(f"{args.records} records a process, median of {args.runs} runs, records/s")
    print(f"{'handler':<22}" + "".join(f"{f'{p} process' + ('es' if p > 1 else ''):>16}" for p in counts))
    for name in HANDLERS:
        print(f"{name:<22}" + "".join(f"{rates[name, p]:>16,.0f}" for p in counts))
    targets = {1: 0.9, 4: 0.5}
    for p in counts:
        ratio = rates["clog.Handler", p] / rates["FileHandler", p]
        target = f" (target {targets[p]}x)" if p in targets else ""
        print(f"clog.Handler / FileHandler, {p} process{'es' if p > 1 else ''}: {ratio:.2f}x{target}")


if __name__ == "__main__":
    main()
