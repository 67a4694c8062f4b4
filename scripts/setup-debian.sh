#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the tools need, when
# any is missing. Runs apt-get as root, or through sudo.
set -euo pipefail
packages=(
  cmake ninja-build g++ clang pkg-config
  libgtest-dev libgmock-dev libbenchmark-dev
  zlib1g-dev libtiff-dev libtiff-tools libpng-dev libdeflate-dev libisal-dev
  python3 python3-pil python3-tifffile python3-numpy python3-matplotlib
  valgrind
  time
)
if [ "${ZEL_WITH_WINDOWS:-0}" = 1 ]; then
  # The cross build (scripts/windows.sh): MinGW-w64, Wine to run the tests,
  # zlib for MinGW (a test oracle) and GoogleTest's sources.
  packages+=(g++-mingw-w64-x86-64 wine64 libz-mingw-w64-dev googletest)
fi
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0
sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
echo "installing: ${missing[*]}"
$sudo apt-get update -qq
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
