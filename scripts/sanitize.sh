#!/usr/bin/env bash
# The test suite under sanitizers:
#   build-asan  AddressSanitizer + UndefinedBehaviorSanitizer, whole suite
#               (the SDK/Inspector tests run node, not our code: left out)
#   build-tsan  ThreadSanitizer, the binary driven over pipes with many
#               calls in flight (the tests/e2e program)
#   scripts/sanitize.sh [asan|tsan]...      default: both
set -euo pipefail
cd "$(dirname "$0")/.."
kinds=("$@")
[ ${#kinds[@]} -gt 0 ] || kinds=(asan tsan)

export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:strict_string_checks=1"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1"

for kind in "${kinds[@]}"; do
  dir="build-$kind"
  case "$kind" in
    asan)
      cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZZ_SANITIZE=address,undefined \
        -DZZ_BENCH=OFF >/dev/null
      cmake --build "$dir" -j2
      ctest --test-dir "$dir" --output-on-failure -j2 -E '^sdk\.'
      ;;
    tsan)
      cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZZ_SANITIZE=thread \
        -DZZ_BENCH=OFF >/dev/null
      cmake --build "$dir" -j2 --target zuzizuruve-rov e2e_tests
      "$dir/tests/e2e_tests"
      ;;
    *) echo "unknown sanitizer build: $kind (asan or tsan)" >&2; exit 2 ;;
  esac
done
