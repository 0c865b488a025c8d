#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, with AddressSanitizer and
# UndefinedBehaviorSanitizer) in build-fuzz and runs each for a set time.
#   scripts/fuzz.sh [SECONDS] [TARGET...]     default: 60 s, every target
# Each target starts from its seed corpus in fuzz/corpus/<target>; what it
# finds on the way is kept in build-fuzz/corpus/<target>, and a crashing
# input is written to build-fuzz/artifacts/.  Exits non-zero when any
# target crashed.
# With FUZZ_RUNS=N each target instead makes N runs from a fixed random
# seed and only its seed corpus, so the same tree always tries the same
# inputs (how CI runs it: a short budget that cannot turn red by chance).
set -euo pipefail
cd "$(dirname "$0")/.."
secs="${1:-60}"
shift || true
all=(handle json_reader raw args_int base64 truncate)
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=("${all[@]}")

if [ ! -f build-fuzz/CMakeCache.txt ]; then
  CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DZZ_FUZZ=ON -DZZ_SANITIZE=address,undefined -DZZ_TESTS=OFF -DZZ_BENCH=OFF >/dev/null
fi
cmake --build build-fuzz -j2 --target "${targets[@]/#/fuzz_}"

# Texts past the cut are what truncate is about; whole request lines can be
# long; the rest are small pieces of text.
max_len() {
  case "$1" in
    truncate) echo 140000 ;;
    handle) echo 16384 ;;
    *) echo 4096 ;;
  esac
}

export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"
mkdir -p build-fuzz/artifacts
failed=()
printf '%-12s %12s %s\n' target executions result
for t in "${targets[@]}"; do
  work="build-fuzz/corpus/$t"
  budget=(-max_total_time="$secs")
  if [ -n "${FUZZ_RUNS:-}" ]; then
    work="build-fuzz/corpus-fixed/$t"
    rm -rf "$work"
    budget=(-runs="$FUZZ_RUNS" -seed=1)
  fi
  mkdir -p "$work"
  log="build-fuzz/fuzz_$t.log"
  rc=0
  "build-fuzz/fuzz/fuzz_$t" "${budget[@]}" -max_len="$(max_len "$t")" -timeout=10 \
    -rss_limit_mb=4096 -print_final_stats=1 -artifact_prefix="build-fuzz/artifacts/$t-" \
    "$work" "fuzz/corpus/$t" >"$log" 2>&1 || rc=$?
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  if [ "$rc" -eq 0 ]; then
    printf '%-12s %12s ok\n' "$t" "${runs:-?}"
  else
    printf '%-12s %12s CRASH (see %s)\n' "$t" "${runs:-?}" "$log"
    failed+=("$t")
  fi
done
if [ ${#failed[@]} -gt 0 ]; then
  echo "crashed: ${failed[*]}" >&2
  exit 1
fi
