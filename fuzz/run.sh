#!/usr/bin/env bash
# Builds the libFuzzer harnesses with Clang and runs each for a bounded time,
# failing on any crash, hang, leak or sanitizer report.
#
#   fuzz/run.sh                      # 60 s per harness
#   FUZZ_SECONDS=3600 fuzz/run.sh    # longer
#   fuzz/run.sh open                 # one harness (open, parse, syslog)
#
# Each run starts from the committed seed corpus (corpus/<harness>/) and
# first replays every input kept under regressions/<harness>/. New inputs
# go to a scratch corpus (FUZZ_WORK, default build-fuzz/work/<harness>),
# findings to build-fuzz/artifacts/<harness>/: copy a crash there into
# regressions/<harness>/ once it is fixed, so that it stays fixed.
set -euo pipefail
cd "$(dirname "$0")/.."

secs=${FUZZ_SECONDS:-60}
build=${FUZZ_BUILD_DIR:-build-fuzz}
harnesses=("$@")
[ ${#harnesses[@]} -gt 0 ] || harnesses=(open parse syslog)

cmake -S . -B "$build" -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCLOG_FUZZ=ON -DCLOG_BUILD_TESTS=OFF >/dev/null
targets=()
for h in "${harnesses[@]}"; do targets+=(--target "fuzz_$h"); done
cmake --build "$build" -j "$(nproc)" "${targets[@]}"

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

for h in "${harnesses[@]}"; do
  bin="$build/bin/fuzz_$h"
  work=${FUZZ_WORK:-$build/work}/$h
  art="$build/artifacts/$h"
  mkdir -p "$work" "$art"

  kept=()
  for f in fuzz/regressions/"$h"/*; do [ -f "$f" ] && kept+=("$f"); done
  if [ ${#kept[@]} -gt 0 ]; then
    echo "== fuzz_$h: replaying ${#kept[@]} kept input(s)"
    "$bin" -timeout=10 -rss_limit_mb=2048 "${kept[@]}"
  fi

  # libFuzzer reports every new input; keep that in a file and show the end.
  log="$build/fuzz_$h.log"
  echo "== fuzz_$h: fuzzing for ${secs}s (log: $log)"
  if ! "$bin" -max_total_time="$secs" -timeout=10 -rss_limit_mb=2048 -detect_leaks=1 \
      -print_final_stats=1 -artifact_prefix="$art/" "$work" "fuzz/corpus/$h" >"$log" 2>&1; then
    tail -n 80 "$log" >&2
    echo "fuzz_$h found a problem; the input is in $art/" >&2
    exit 1
  fi
  grep -E '^(Done|stat::(number_of_executed_units|average_exec_per_sec|new_units_added|peak_rss_mb))' "$log" || true
done
