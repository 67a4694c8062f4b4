#!/usr/bin/env bash
# Installs the Debian 12 packages that the build, the tests and every script
# call, when any is missing (apt-get as root, or through sudo), then checks
# that each program they run is on the PATH and each Python module the tests
# and the plot import can be imported. A missing one stops it with its name
# and the package that has it, before a build fails on it less clearly.
#
#   scripts/setup-debian.sh              the build, the tests, fuzzing, the sanitizer
#                                        and valgrind runs, the benchmark
#   ZEL_WITH_WINDOWS=1 scripts/setup-debian.sh
#                                        also the Windows cross build and Wine
#                                        (scripts/windows.sh sets it)
#   ZEL_WITH_AARCH64=1 scripts/setup-debian.sh
#                                        also the aarch64 cross build, its arm64
#                                        libraries and qemu-user (scripts/aarch64.sh
#                                        sets it; adding arm64 upgrades amd64
#                                        packages to the arm64 ones' point release)
set -euo pipefail

# "program package" pairs: every program a script, a CMake file or a test
# runs, and the package that installs it. The packages are installed with
# --no-install-recommends, so each one a program needs is named here.
programs=(
  "cmake cmake" "ctest cmake" "ninja ninja-build"
  "gcc gcc" "g++ g++" "cc gcc" "c++ g++"
  "clang clang" "clang++ clang"
  "pkg-config pkg-config" "readelf binutils"
  "tiffcp libtiff-tools"
  "python3 python3"
  "valgrind valgrind"
  "taskset util-linux"
  "/usr/bin/time time"
  "pigz pigz" "zopfli zopfli"
)
# "module package" pairs: what the tools tests and bench/plot.py import.
modules=(
  "numpy python3-numpy" "PIL python3-pil" "tifffile python3-tifffile" "matplotlib python3-matplotlib"
)
# Libraries and headers (no program to look for): GoogleTest, Google
# Benchmark, zlib, libtiff, libpng, libdeflate and ISA-L (the benchmark's
# rivals), and clang's runtimes for -fsanitize=address,undefined,fuzzer
# (libclang-rt-14-dev, which clang only recommends); and the photographs the
# benchmark reads (the PNG files python3-skimage ships).
libraries=(
  libgtest-dev libgmock-dev libbenchmark-dev
  zlib1g-dev libtiff-dev libpng-dev libdeflate-dev libisal-dev
  libclang-rt-14-dev
  python3-skimage
)
if [ "${ZEL_WITH_WINDOWS:-0}" = 1 ]; then
  # The cross build (scripts/windows.sh): MinGW-w64 with its resource
  # compiler, Wine to run the tests (the package wine has the wine, wineboot
  # and wineserver commands; wine64 only the loader), zlib for MinGW (a test
  # oracle) and GoogleTest's sources, built for Windows by the project.
  programs+=(
    "x86_64-w64-mingw32-gcc-posix gcc-mingw-w64-x86-64-posix"
    "x86_64-w64-mingw32-g++-posix g++-mingw-w64-x86-64-posix"
    "x86_64-w64-mingw32-windres binutils-mingw-w64-x86-64"
    "wine wine" "wineboot wine" "wineserver wine"
  )
  # wine64 is the 64-bit loader (in /usr/lib/wine), which wine runs.
  libraries+=(g++-mingw-w64-x86-64 wine64 libz-mingw-w64-dev googletest)
fi

if [ "${ZEL_WITH_AARCH64:-0}" = 1 ]; then
  # The cross build (scripts/aarch64.sh): Debian's cross compiler, qemu-user
  # to run the tests, and the target's multiarch libraries: the loader, libc
  # and libstdc++ the programs run with under qemu, zlib, libtiff and libpng
  # (the tests and the zelflate program) and GoogleTest. Only packages that
  # sit beside their amd64 twins: not libisal-dev:arm64 (it removes
  # libisal-dev), so the aarch64 side is built without the benchmark.
  programs+=(
    "aarch64-linux-gnu-gcc gcc-aarch64-linux-gnu"
    "aarch64-linux-gnu-g++ g++-aarch64-linux-gnu"
    "qemu-aarch64 qemu-user"
  )
  libraries+=(libc6:arm64 libstdc++6:arm64 zlib1g-dev:arm64 libtiff-dev:arm64 libpng-dev:arm64 libgtest-dev:arm64)
fi

packages=("${libraries[@]}")
for pair in "${programs[@]}" "${modules[@]}"; do
  packages+=("${pair#* }")
done
mapfile -t packages < <(printf '%s\n' "${packages[@]}" | sort -u)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  sudo=()
  if [ "$(id -u)" -ne 0 ]; then
    if ! command -v sudo >/dev/null; then
      echo "setup-debian.sh: these packages are missing and installing them needs root or sudo: ${missing[*]}" >&2
      exit 1
    fi
    sudo=(sudo)
  fi
  echo "installing: ${missing[*]}"
  if [[ " ${missing[*]}" == *:arm64* ]] && ! dpkg --print-foreign-architectures | grep -qx arm64; then
    "${sudo[@]}" dpkg --add-architecture arm64
  fi
  "${sudo[@]}" apt-get update -qq
  # --no-remove: an install that would take another package away (such as an
  # arm64 library that cannot sit beside its amd64 twin) stops here.
  DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq --no-remove --no-install-recommends "${missing[@]}"
fi

failed=0
for pair in "${programs[@]}"; do
  program=${pair% *}
  package=${pair#* }
  if ! command -v "$program" >/dev/null; then
    echo "setup-debian.sh: the program $program is not on the PATH (Debian package $package)" >&2
    failed=1
  fi
done
# The tests run /usr/bin/python3 when it exists (tests/tools/CMakeLists.txt).
python=python3
[ -x /usr/bin/python3 ] && python=/usr/bin/python3
for pair in "${modules[@]}"; do
  module=${pair% *}
  package=${pair#* }
  if ! "$python" -c "import $module" 2>/dev/null; then
    echo "setup-debian.sh: $python cannot import the module $module (Debian package $package)" >&2
    failed=1
  fi
done
exit $failed
