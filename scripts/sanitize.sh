#!/usr/bin/env bash
# Builds and runs the whole test suite under a sanitizer: asan (AddressSanitizer +
# UndefinedBehaviorSanitizer, the default) or tsan (ThreadSanitizer); asan-core runs only
# the suites without JUCE (engine, inference, logging, model tools), quick enough for CI.
#   scripts/sanitize.sh [asan|asan-core|tsan] [build-dir]
# PARTIVA_SANITIZE_STEPS=build or =test runs only that half; PARTIVA_CTEST_ARGS is
# handed to ctest (e.g. "-R stress").
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
kind=${1:-asan}
case "$kind" in asan|asan-core|tsan) ;; *) echo "usage: $0 [asan|asan-core|tsan] [build-dir]" >&2; exit 2 ;; esac
dir=${2:-$root/build/$kind}
steps=${PARTIVA_SANITIZE_STEPS:-all}

if [[ $steps != test ]]; then
  bash scripts/bootstrap.sh
  cmake --preset "$kind" -B "$dir"
  cmake --build "$dir" -j"$(nproc)"
fi

if [[ $steps != build ]]; then
  # intercept_tls_get_addr=0: GCC 12's runtime can mistake a dynamic TLS block for an old glibc
  # header and crash the leak checker's tracer at exit.
  export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1:strict_string_checks=1:intercept_tls_get_addr=0}
  export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
  export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1:history_size=7:suppressions=$root/scripts/tsan.supp}
  ctest --test-dir "$dir" --output-on-failure -j"$(nproc)" --timeout 3600 ${PARTIVA_CTEST_ARGS:-}
fi
