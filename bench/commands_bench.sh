#!/bin/sh
# ringverify against cat, and ringresize against cp + sync, on the same log:
# interleaved runs in rotating order, the medians of the times and of the
# ratios taken within each repetition.
#
#   bench/commands_bench.sh BUILD_BIN_DIR [LINES] [REPETITIONS]
#
# The log has LINES slots of 80 text bytes (default 10000000: 970 MB) and has
# gone round (1.2 x LINES lines of 80 bytes appended). It is made in a fresh
# folder under $CLOG_BENCH_DIR (else $TMPDIR, else /tmp), removed at the end.
# Every contender reads a log the page cache holds; each resize works on a
# fresh copy of the log, made and synced before its clock starts. With
# CLOG_BENCH_BEFORE=OTHER_BIN_DIR the commands of another build (an earlier
# commit) run in the same rounds too, as "...@before".
set -eu

bin=${1:?usage: commands_bench.sh BUILD_BIN_DIR [LINES] [REPETITIONS]}
lines=${2:-10000000}
reps=${3:-5}
base=${CLOG_BENCH_DIR:-${TMPDIR:-/tmp}}
dir=$(mktemp -d "$base/commands_bench.XXXXXX")
trap 'rm -rf "$dir"' EXIT INT TERM

now() { date +%s%N; }

# The reference log.
"$bin/ringmake" "$dir/ref.log" -n "$lines" -s 80
awk -v n="$lines" 'BEGIN {
    s = "line of text for the reference log, eighty bytes long, padded out to fit here"
    for (i = 0; i < n + n / 5; i++) printf "%010d %s\n", i, substr(s, 1, 69)
}' | "$bin/ringlog" --no-time "$dir/ref.log"
sync "$dir/ref.log"
size=$(wc -c <"$dir/ref.log")

# Each contender: what is made before its clock starts, and what is timed.
setup() {
    rm -f "$dir/copy.log"
    case $1 in
    resize*) cp "$dir/ref.log" "$dir/work.log" && sync "$dir/work.log" ;;
    esac
}
contender() {
    b=$bin
    case $1 in
    *@before) b=$CLOG_BENCH_BEFORE ;;
    esac
    case $1 in
    cat) cat "$dir/ref.log" >/dev/null ;;
    ringverify*) "$b/ringverify" "$dir/ref.log" >/dev/null ;;
    cp+sync) cp "$dir/ref.log" "$dir/copy.log" && sync "$dir/copy.log" ;;
    resize-grow*) "$b/ringresize" -n $((lines + lines / 5)) "$dir/work.log" >/dev/null ;;
    resize-shrink*) "$b/ringresize" -n $((lines * 4 / 5)) "$dir/work.log" >/dev/null ;;
    resize-wider*) "$b/ringresize" -s 100 "$dir/work.log" >/dev/null ;;
    esac
}
names="cat ringverify cp+sync resize-grow resize-shrink resize-wider"
if [ -n "${CLOG_BENCH_BEFORE:-}" ]; then
    names="$names ringverify@before resize-grow@before resize-shrink@before resize-wider@before"
fi
count=$(echo $names | wc -w)

# One round first, not counted: the page cache holds the log, and memory
# the machine has not used yet is touched once.
for c in $names; do setup "$c"; contender "$c"; done

times=$dir/times
: >"$times"
rep=0
while [ "$rep" -lt "$reps" ]; do
    # Rotating order: each repetition starts one contender later.
    set -- $names
    k=0
    while [ "$k" -lt $((rep % count)) ]; do
        first=$1
        shift
        set -- "$@" "$first"
        k=$((k + 1))
    done
    for c in "$@"; do
        setup "$c"
        t0=$(now)
        contender "$c"
        t1=$(now)
        echo "$rep $c $(((t1 - t0) / 1000))" >>"$times"
    done
    rep=$((rep + 1))
done

echo "log: $lines slots of 97 bytes ($size bytes), $reps repetitions, $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg)"
awk -v reps="$reps" -v names="$names" '
function median(a, n,    i, j, t) {
    for (i = 1; i <= n; i++) for (j = i + 1; j <= n; j++) if (a[j] < a[i]) { t = a[i]; a[i] = a[j]; a[j] = t }
    return n % 2 ? a[(n + 1) / 2] : (a[n / 2] + a[n / 2 + 1]) / 2
}
{ t[$1, $2] = $3 }
END {
    count = split(names, name, " ")
    printf "%-21s %10s %10s %10s\n", "", "median ms", "min ms", "max ms"
    for (k = 1; k <= count; k++) {
        c = name[k]; lo = ""; hi = 0
        for (r = 0; r < reps; r++) { a[r + 1] = t[r, c]; if (lo == "" || t[r, c] < lo) lo = t[r, c]; if (t[r, c] > hi) hi = t[r, c] }
        printf "%-21s %10.1f %10.1f %10.1f\n", c, median(a, reps) / 1000, lo / 1000, hi / 1000
    }
    printf "\nratios within each repetition, median (min to max):\n"
    for (k = 1; k <= count; k++) {
        c = name[k]
        if (c ~ /^ringverify/) base = "cat"; else if (c ~ /^resize/) base = "cp+sync"; else continue
        p[1] = c; p[2] = base; lo = ""; hi = 0
        for (r = 0; r < reps; r++) { x = t[r, p[1]] / t[r, p[2]]; a[r + 1] = x; if (lo == "" || x < lo) lo = x; if (x > hi) hi = x }
        printf "%-21s / %-8s %5.2fx  (%.2f to %.2f)\n", p[1], p[2], median(a, reps), lo, hi
    }
}' "$times"
