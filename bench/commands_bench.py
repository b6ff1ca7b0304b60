#!/usr/bin/env python3
"""The reading commands against the plain tools, and ringsyslogd's UDP input
against rsyslogd, on the same lines.

    bench/commands_bench.py [--build build] [--lines 10000000] [--reps 5]
                            [--only dump,grep,merge,window,idle,udp]

Every contender of a row runs in each repetition, in an order that rotates
from one repetition to the next; a row's ratio is taken within each
repetition and the median of those is given, beside the median times. Output
goes to a file in the scratch folder (the page cache of the same file
system) for every contender. grep and sort run in the C locale: they then
compare bytes, as ringcat does. Prints a Markdown section for
bench/RESULTS.md.
"""
import argparse
import os
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
START = 1798761600  # 2027-01-01T00:00:00Z


def run_timed(cmd, out_path, env=None):
    with open(out_path, "wb") as out:
        t = time.perf_counter()
        subprocess.run(cmd, stdout=out, stderr=subprocess.DEVNULL, env=env, check=False)
        return time.perf_counter() - t


def rotate(items, k):
    k %= len(items)
    return items[k:] + items[:k]


def make_log(bin_dir, path, text_path, lines, line_size=80):
    if os.path.exists(path):
        os.unlink(path)
    subprocess.run([os.path.join(bin_dir, "ringmake"), path, "-n", str(lines), "-s", str(line_size)],
                   stdin=subprocess.DEVNULL, check=True)
    with open(text_path, "rb") as src:
        subprocess.run([os.path.join(bin_dir, "ringlog"), "--no-time", path], stdin=src, check=True)


def gen(path, lines, step=1, offset=0):
    with open(path, "wb") as out:
        subprocess.run([sys.executable, os.path.join(HERE, "commands_gen.py"), str(lines), str(START), str(step),
                        str(offset)], stdout=out, check=True)


def median(xs):
    return statistics.median(xs) if xs else float("nan")


def pair_rows(name, ours_cmd, theirs_cmd, theirs_name, reps, scratch, env_theirs=None):
    """Times ours against theirs, rotating order; returns a table row."""
    ours, theirs, ratios = [], [], []
    for r in range(reps):
        got = {}
        for who in rotate(["ours", "theirs"], r):
            if who == "ours":
                got[who] = run_timed(ours_cmd, os.path.join(scratch, "out.ours"))
            else:
                got[who] = run_timed(theirs_cmd, os.path.join(scratch, "out.theirs"), env_theirs)
        ours.append(got["ours"])
        theirs.append(got["theirs"])
        ratios.append(got["ours"] / got["theirs"])
    return "| %s | %.3f s | %s %.3f s | %.2f (%.2f-%.2f) |" % (name, median(ours), theirs_name, median(theirs),
                                                           median(ratios), min(ratios), max(ratios))


def sleeps_of(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("voluntary_ctxt_switches:"):
                return int(line.split()[1])
    return -1


def free_udp_port():
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def wait_stable(count_fn, quiet=1.0, bound=20.0):
    """Waits until count_fn() stays the same for `quiet` seconds."""
    end = time.monotonic() + bound
    last, since = -1, time.monotonic()
    while time.monotonic() < end:
        n = count_fn()
        if n != last:
            last, since = n, time.monotonic()
        elif time.monotonic() - since >= quiet:
            break
        time.sleep(0.1)
    return last


def udp_round(who, bin_dir, scratch, flood, per_sender, senders):
    """Starts one daemon, floods it, stops it; (offered rate, stored)."""
    port = free_udp_port()
    work = os.path.join(scratch, "udp-" + who)
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    if who == "ringsyslogd":
        log = os.path.join(work, "sys.log")
        subprocess.run([os.path.join(bin_dir, "ringmake"), log, "-n", str(per_sender * senders * 2), "-s", "120"],
                       stdin=subprocess.DEVNULL, check=True)
        daemon = subprocess.Popen([os.path.join(bin_dir, "ringsyslogd"), "-u", os.path.join(work, "sock"), "--udp",
                                   "127.0.0.1:%d" % port, "--sync-interval", "1", log],
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

        def count():
            out = subprocess.run([os.path.join(bin_dir, "ringcat"), log], stdout=subprocess.PIPE).stdout
            return out.count(b" flood ")
    else:
        out_file = os.path.join(work, "out.txt")
        conf = os.path.join(work, "rsyslog.conf")
        os.makedirs(os.path.join(work, "spool"))
        with open(conf, "w") as f:
            f.write('global(workDirectory="%s" net.enableDNS="off")\n' % os.path.join(work, "spool"))
            f.write('module(load="imudp")\n')
            f.write('input(type="imudp" address="127.0.0.1" port="%d" ruleset="in")\n' % port)
            f.write('ruleset(name="in") { action(type="omfile" file="%s") }\n' % out_file)
        daemon = subprocess.Popen(["rsyslogd", "-n", "-f", conf, "-i", os.path.join(work, "pid")],
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

        def count():
            try:
                with open(out_file, "rb") as f:
                    return f.read().count(b" flood ")
            except FileNotFoundError:
                return 0
    try:
        # Listening once a probe gets through.
        probe = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        end = time.monotonic() + 10
        while time.monotonic() < end and count() == 0:
            probe.sendto(b"<13>Jan  3 22:00:00 benchhost app[1]: probe flood -1 0", ("127.0.0.1", port))
            time.sleep(0.1)
        probe.close()
        before = count()
        rate = float(subprocess.run([flood, str(port), str(per_sender), str(senders)], stdout=subprocess.PIPE,
                                    check=True, timeout=120).stdout)
        wait_stable(count)
    finally:
        daemon.send_signal(signal.SIGTERM)
        try:
            daemon.wait(10)
        except subprocess.TimeoutExpired:
            daemon.kill()
            daemon.wait()
    return rate, count() - before


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=os.path.join(HERE, "..", "build"))
    ap.add_argument("--lines", type=int, default=10000000)
    ap.add_argument("--reps", type=int, default=5)
    ap.add_argument("--only", default="dump,grep,merge,window,idle,udp")
    ap.add_argument("--udp-per-sender", type=int, default=250000)
    ap.add_argument("--scratch", default=None)
    a = ap.parse_args()
    only = set(a.only.split(","))
    load = " ".join(open("/proc/loadavg").read().split()[:3])
    bin_dir = os.path.join(os.path.abspath(a.build), "bin")
    ringcat = os.path.join(bin_dir, "ringcat")
    scratch = a.scratch or tempfile.mkdtemp(prefix="commands-bench-")
    os.makedirs(scratch, exist_ok=True)
    c_env = dict(os.environ, LC_ALL="C")
    rows = []
    try:
        text, log = os.path.join(scratch, "lines.txt"), os.path.join(scratch, "lines.log")
        if only & {"dump", "grep", "window", "idle"}:
            gen(text, a.lines)
            make_log(bin_dir, log, text, a.lines)
        if "dump" in only:
            rows.append(pair_rows("dump, %d lines" % a.lines, [ringcat, log], ["cat", text], "cat", a.reps, scratch))
        if "grep" in only:
            for pat in ["error", "served|error", "req.*7 s"]:
                rows.append(pair_rows("-g '%s'" % pat, [ringcat, "-g", pat, log], ["grep", "-E", "-i", pat, text],
                                      "grep -E -i", a.reps, scratch, c_env))
        if "merge" in only:
            n = max(a.lines // 10, 1)
            texts, logs = [], []
            for k in range(3):
                t, l = os.path.join(scratch, "m%d.txt" % k), os.path.join(scratch, "m%d.log" % k)
                gen(t, n, 3, k)
                make_log(bin_dir, l, t, n)
                texts.append(t)
                logs.append(l)
            rows.append(pair_rows("merge of 3 x %d lines" % n, [ringcat] + logs, ["sort", "-m"] + texts, "sort -m",
                                  a.reps, scratch, c_env))
        if "window" in only:
            # One second in the middle of the log (1,000 lines a second).
            mid = START + a.lines // 2000
            since = time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(mid))
            until = time.strftime("%Y-%m-%dT%H:%M:%S.999999Z", time.gmtime(mid))
            times = [run_timed([ringcat, "--since", since, "--until", until, log], os.path.join(scratch, "out.ours"))
                     for _ in range(a.reps)]
            with open(os.path.join(scratch, "out.ours"), "rb") as f:
                got = f.read().count(b"\n")
            rows.append("| one-second window (--since/--until), %d lines printed | %.1f ms | | |" %
                        (got, median(times) * 1000))
        if "idle" in only:
            procs = {
                "ringcat -f": subprocess.Popen([ringcat, "-f", log], stdout=subprocess.DEVNULL),
                "tail -F": subprocess.Popen(["tail", "-F", text], stdout=subprocess.DEVNULL),
            }
            time.sleep(1.0)
            before = {k: sleeps_of(p.pid) for k, p in procs.items()}
            time.sleep(5.0)
            wakes = {k: sleeps_of(p.pid) - before[k] for k, p in procs.items()}
            for p in procs.values():
                p.terminate()
                p.wait()
            rows.append("| idle follower, wake-ups in 5 s | ringcat -f %d | tail -F %d | |" %
                        (wakes["ringcat -f"], wakes["tail -F"]))
        if "udp" in only:
            if not shutil.which("rsyslogd"):
                rows.append("| UDP | rsyslogd not installed: skipped | | |")
            else:
                flood = os.path.join(scratch, "udp_flood")
                subprocess.run(["cc", "-O2", "-o", flood, os.path.join(HERE, "udp_flood.c")], check=True)
                senders, per = 4, a.udp_per_sender
                res = {"ringsyslogd": [], "rsyslogd": []}
                ratios = []
                for r in range(a.reps):
                    got = {}
                    for who in rotate(["ringsyslogd", "rsyslogd"], r):
                        got[who] = udp_round(who, bin_dir, scratch, flood, per, senders)
                        res[who].append(got[who])
                    ratios.append(got["ringsyslogd"][1] / max(got["rsyslogd"][1], 1))
                sent = senders * per
                for who in ["ringsyslogd", "rsyslogd"]:
                    rates = [x[0] for x in res[who]]
                    lost = [1 - x[1] / sent for x in res[who]]
                    rows.append("| UDP, %d senders x %d, %s | offered %.2fM/s | lost %.1f%% (%.1f-%.1f%%) | |" %
                                (senders, per, who, median(rates) / 1e6, 100 * median(lost), 100 * min(lost),
                                 100 * max(lost)))
                rows.append("| UDP stored, ringsyslogd / rsyslogd | | | %.2f (%.2f-%.2f) |" %
                            (median(ratios), min(ratios), max(ratios)))
    finally:
        if not a.scratch:
            shutil.rmtree(scratch, ignore_errors=True)
    commit = subprocess.run(["git", "-C", HERE, "rev-parse", "--short", "HEAD"], stdout=subprocess.PIPE,
                            text=True).stdout.strip()
    print("Commit %s, %s, %d cores, load average %s before the run; %d repetitions, medians." %
          (commit, time.strftime("%Y-%m-%d %H:%M UTC", time.gmtime()), os.cpu_count(),
           load, a.reps))
    print()
    print("| row | clog | the plain tool | clog / plain (min-max) |")
    print("|---|---|---|---|")
    for row in rows:
        print(row)


if __name__ == "__main__":
    main()
