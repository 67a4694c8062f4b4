#!/usr/bin/env bash
# Builds the benchmark in Release, runs it pinned to one core, and writes the
# results and the plot into a folder.
#
#   scripts/bench.sh [OUTDIR] [-- zel_bench options]
#
#   OUTDIR            where results go (default bench-results/)
#   zel_bench options e.g. --quick, --reps 11, --filter photo (zel_bench --help)
#
# Environment: ZEL_BENCH_CPU    the core to pin to (default 2)
#              ZEL_BENCH_BUILD  the build folder (default build/bench)
#
# Writes OUTDIR/results.txt (the table), results.json, results.csv and
# bench.png (made by bench/plot.py from results.json).
set -euo pipefail
cd "$(dirname "$0")/.."

outdir=bench-results
if [ $# -gt 0 ] && [ "$1" != "--" ]; then
  outdir=$1
  shift
fi
[ $# -gt 0 ] && [ "$1" = "--" ] && shift

cpu=${ZEL_BENCH_CPU:-2}
build=${ZEL_BENCH_BUILD:-build/bench}

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DZEL_BUILD_TESTS=OFF -DZEL_BUILD_FUZZ=OFF -DZEL_BUILD_TOOLS=OFF -DZEL_BUILD_BENCH=ON >/dev/null
cmake --build "$build" --target zel_bench zelflate

mkdir -p "$outdir"
revision=$(git rev-parse --short HEAD 2>/dev/null || echo unknown)
if [ -n "$(git status --porcelain --untracked-files=no 2>/dev/null)" ]; then revision="$revision+changes"; fi
export ZEL_BENCH_REVISION=$revision
# The external writers (pigz, zopfli) run once, on every core, into the cache.
nice "$build/bench/zel_bench" --cache "$build/corpus-cache" --prepare "$@" >&2
echo "running on core $cpu: $build/bench/zel_bench $*" >&2
taskset -c "$cpu" "$build/bench/zel_bench" --cache "$build/corpus-cache" --json "$outdir/results.json" --csv "$outdir/results.csv" "$@" \
  | tee "$outdir/results.txt"

# The plot needs matplotlib, which Debian installs for the system Python.
python=python3
if [ -x /usr/bin/python3 ] && /usr/bin/python3 -c "import matplotlib" 2>/dev/null; then
  python=/usr/bin/python3
fi
"$python" bench/plot.py "$outdir/results.json" "$outdir/bench.png"
echo "wrote $outdir/results.txt, results.json, results.csv and bench.png" >&2
