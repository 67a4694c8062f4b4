#!/usr/bin/env bash
# Builds the ThreadSanitizer configuration (preset tsan: the whole project,
# the filter library included, built with -fsanitize=thread) and runs the
# test of many instances decoding at once under it. Exits non-zero when the
# test fails or ThreadSanitizer reports anything (halt_on_error).
#
#   scripts/tsan.sh [build-dir]     (default: the preset's build/tsan)
set -euo pipefail
cd "$(dirname "$0")/.."
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}
if [ $# -gt 0 ]; then
  cmake --preset tsan -B "$1" >/dev/null
  cmake --build "$1" -j "$(nproc)" --target robust_tests
  cd "$1"
  ctest -R '^ManyInstances\.' --output-on-failure
else
  cmake --preset tsan >/dev/null
  cmake --build --preset tsan -j "$(nproc)"
  ctest --preset tsan
fi
