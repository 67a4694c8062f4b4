#!/usr/bin/env bash
# The aarch64 build: cross-compiles the filter, the host services library, the
# zelflate program, the example host and the tests with Debian's
# g++-aarch64-linux-gnu against the arm64 multiarch libraries into
# build-aarch64 (or $1), and runs every test under qemu-user (the zelflate
# program's tests through scripts that start the programs under it). Release
# only, with no sanitizers, no fuzz targets and no benchmark (it links ISA-L,
# whose arm64 package cannot sit beside the amd64 one). The x86-64 builds are
# not touched. Non-interactive; exits non-zero when the build or any test
# fails.
set -euo pipefail
cd "$(dirname "$0")/.."
ZEL_WITH_AARCH64=1 bash scripts/setup-debian.sh
build=${1:-build-aarch64}
jobs=$(nproc)

start=$SECONDS
cmake -S . -B "$build" -G Ninja \
  -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/aarch64-linux-gnu.cmake \
  -DCMAKE_BUILD_TYPE=Release \
  -DZEL_BUILD_BENCH=OFF -DZEL_BUILD_FUZZ=OFF
cmake --build "$build" -j "$jobs"
echo "== aarch64 build: $((SECONDS - start)) s"

# Under qemu a program runs several times slower than on the build machine:
# each test may take up to 30 minutes (the whole suite takes about 35 s on 2
# cores) before CTest calls it hung.
start=$SECONDS
status=0
ctest --test-dir "$build" -j "$jobs" --output-on-failure --timeout 1800 || status=$?
echo "== aarch64 tests under qemu-user: $((SECONDS - start)) s"
exit "$status"
