#!/usr/bin/env bash
# Builds and runs the whole test suite under a sanitizer: asan (AddressSanitizer +
# UndefinedBehaviorSanitizer, the default) or tsan (ThreadSanitizer).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
kind=${1:-asan}
case "$kind" in asan|tsan) ;; *) echo "usage: $0 [asan|tsan]" >&2; exit 2 ;; esac

bash scripts/bootstrap.sh
cmake --preset "$kind"
cmake --build --preset "$kind" -j"$(nproc)"

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1:strict_string_checks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}
ctest --preset "$kind" -j"$(nproc)" --timeout 3600 ${PARTIVA_CTEST_ARGS:-}
