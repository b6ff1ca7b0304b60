#!/usr/bin/env python3
# Lines for the reading commands' benchmark: N lines of 79 characters and a
# newline, in the tools' line form, stamped 1,000 lines a second from START
# (seconds since the epoch), one in a hundred carrying "error". With STEP
# and OFFSET, line i is stamped at i * STEP + OFFSET milliseconds: STEP 3
# and OFFSETs 0, 1, 2 make three logs that interleave.
import sys, time

n = int(sys.argv[1])
start = int(sys.argv[2]) if len(sys.argv) > 2 else 1798761600
step = int(sys.argv[3]) if len(sys.argv) > 3 else 1
offset = int(sys.argv[4]) if len(sys.argv) > 4 else 0
out = sys.stdout.buffer
buf = []
for i in range(0, n * step, step):
    ms = i + offset
    t = start + ms // 1000
    stamp = time.strftime("%Y-%m-%dT%H:%M:%S", time.gmtime(t)) + ".%03d000Z" % (ms % 1000)
    word = "error" if i % 100 == 7 else "info"
    head = "%s bench user.notice app[4242]: %s request %d served" % (stamp, word, i)
    buf.append(head.ljust(79, "x")[:79] + "\n")
    if len(buf) == 10000:
        out.write("".join(buf).encode())
        buf = []
out.write("".join(buf).encode())
