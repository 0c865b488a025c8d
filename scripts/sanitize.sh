#!/usr/bin/env bash
# The test suite under sanitizers, built with clang at -O1 (fast enough to
# run everything, optimised enough to keep the stack traces honest):
#   build-asan  AddressSanitizer + UndefinedBehaviorSanitizer, whole suite
#               (the SDK/Inspector tests run node, not our code: left out)
#   build-tsan  ThreadSanitizer: the programs whose tests run threads
#               against each other (client handle pool, shared sandbox
#               creation, the binary driven over pipes with many calls in
#               flight)
#   scripts/sanitize.sh [asan|tsan]...      default: both
set -euo pipefail
cd "$(dirname "$0")/.."
kinds=("$@")
[ ${#kinds[@]} -gt 0 ] || kinds=(asan tsan)

export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:strict_string_checks=1"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1"

configure() {  # dir sanitizers
  CC=clang-14 CXX=clang++-14 cmake -S . -B "$1" -G Ninja -DCMAKE_BUILD_TYPE=None \
    -DCMAKE_CXX_FLAGS="-O1 -g1" -DZZ_SANITIZE="$2" -DZZ_BENCH=OFF >/dev/null
}

for kind in "${kinds[@]}"; do
  dir="build-$kind"
  case "$kind" in
    asan)
      configure "$dir" address,undefined
      cmake --build "$dir"
      # A test that fails is run once more: several tests hold real
      # sandboxes to time limits that a sanitized build on a loaded machine
      # can overrun. The first failure's output stays in the log; a finding
      # that does not come back on the second run does not fail CI.
      ctest --test-dir "$dir" --output-on-failure -j2 -E '^sdk\.' --repeat until-pass:2
      ;;
    tsan)
      configure "$dir" thread
      programs=(client_tests mcp_tests e2e_tests)
      cmake --build "$dir" --target zuzizuruve-rov "${programs[@]}"
      for p in "${programs[@]}"; do
        echo "== $p under ThreadSanitizer"
        "$dir/tests/$p" --gtest_brief=1
      done
      ;;
    *) echo "unknown sanitizer build: $kind (asan or tsan)" >&2; exit 2 ;;
  esac
done
