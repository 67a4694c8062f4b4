#!/usr/bin/env bash
# The Windows build: cross-compiles zelflate.dll, zeldfltz.dll and the tests
# with MinGW-w64 into build-mingw (or $1) and runs the tests under Wine, in a
# fresh Wine prefix inside the build folder. Non-interactive; exits non-zero
# when the build or any test fails.
set -euo pipefail
cd "$(dirname "$0")/.."
ZEL_WITH_WINDOWS=1 bash scripts/setup-debian.sh
build=${1:-build-mingw}
jobs=$(nproc)

start=$SECONDS
cmake -S . -B "$build" -G Ninja \
  -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/mingw-w64-x86_64.cmake \
  -DCMAKE_BUILD_TYPE=Release \
  -DZEL_BUILD_TOOLS=OFF -DZEL_BUILD_BENCH=OFF -DZEL_BUILD_FUZZ=OFF
cmake --build "$build" -j "$jobs"
echo "== windows build: $((SECONDS - start)) s"

# The same prefix and settings as the test commands CTest runs (the
# toolchain's emulator): no debug output, no Mono or Gecko installers.
export WINEPREFIX="$PWD/$build/wineprefix"
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="
rm -rf "$WINEPREFIX"
wineboot -i >/dev/null 2>&1
wineserver -w

start=$SECONDS
status=0
# A test is run again once if it fails: under load Wine now and then fails
# to start a test's process, which then fails in no time with no output
# (seen once, on a fresh machine). A test that fails on its own fails again.
ctest --test-dir "$build" -j "$jobs" --output-on-failure --repeat until-pass:2 || status=$?
echo "== windows tests under Wine: $((SECONDS - start)) s"
wineserver -k || true
exit "$status"
