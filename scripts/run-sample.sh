#!/usr/bin/env bash
# The main job in one command: installs what is missing, builds the Release
# preset, and runs the zelflate program on its built-in sample image (a
# 640 x 480 RGBA picture with 16-bit samples, Deflate with Predictor 2):
# decodes it through the filter into a PNG, then checks the filter's result
# against libtiff's own decoder.
#
#   scripts/run-sample.sh [OUT.png]     (default: sample.png here)
set -euo pipefail
out="${1:-sample.png}"
case "$out" in /*) ;; *) out="$PWD/$out" ;; esac
cd "$(dirname "$0")/.."

echo "== installing missing Debian packages (scripts/setup-debian.sh)"
bash scripts/setup-debian.sh
echo "== configuring and building the Release preset (build/release)"
cmake --preset release
cmake --build --preset release -j "$(nproc)"

program=build/release/filter/zelflate
if [ ! -x "$program" ]; then
  program=$(find build/release -type f -name zelflate -perm -u+x | head -n 1)
fi
echo "== $program --version"
"$program" --version
echo "== $program decode --sample $out"
"$program" decode --sample "$out"
echo "== $program verify --sample"
"$program" verify --sample
echo "== done: $out holds the sample image decoded by libzelflate"
