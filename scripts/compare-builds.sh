#!/usr/bin/env bash
# Two revisions of the filter against each other in the benchmark, measured
# the way docs/performance/changes.md ("Measuring") describes: each revision
# built in Release with its BMI2 fast loop aligned to 64 bytes (so that where
# the linker happens to put the loop does not decide; revisions that align it
# in their source are built as they are), both loaded into one
# run with --compare-filter, the run repeated with the two swapped (the build
# loaded second reads faster), and each class's ratio B/A averaged over the
# two orders.
#
#   bash scripts/compare-builds.sh REV_A REV_B [-- zel_bench options]
#
# REV_A, REV_B: anything git rev-parse takes (a commit, HEAD, a branch).
# zel_bench options: default --quick --no-kernels (e.g. -- --reps 5 for the
# whole corpus). Environment: ZEL_BENCH_CPU (the core, default 2),
# ZEL_BENCH_BUILD (the benchmark's build folder, default build/bench),
# ZEL_BENCH_ALIGN_FUNCTIONS=1 (both revisions built with every function at a
# 64-byte boundary, -falign-functions=64, as the decoder library is built
# anyway: a change then moves no other function's code within its cache
# lines; without it, code of one file moves the functions linked after it,
# which alone can shift a class by 1%).
# Prints, per class and writer (the strips class and its writers too): A's
# and B's ratio to zlib, libdeflate's, and B against A in percent.
# Differences under 1% are within what a change of layout alone moves.
set -euo pipefail
cd "$(dirname "$0")/.."

if [ $# -lt 2 ]; then
  echo "usage: $0 REV_A REV_B [-- zel_bench options]" >&2
  exit 2
fi
revA=$(git rev-parse --short "$1")
revB=$(git rev-parse --short "$2")
shift 2
[ $# -gt 0 ] && [ "$1" = "--" ] && shift
options=("$@")
[ ${#options[@]} -eq 0 ] && options=(--quick --no-kernels)

cpu=${ZEL_BENCH_CPU:-2}
build=${ZEL_BENCH_BUILD:-build/bench}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DZEL_BUILD_TESTS=OFF -DZEL_BUILD_FUZZ=OFF -DZEL_BUILD_TOOLS=OFF -DZEL_BUILD_BENCH=ON >/dev/null
cmake --build "$build" --target zel_bench >/dev/null

# One revision's filter, its fast loop aligned to 64 bytes.
build_revision() {
  local rev=$1 name=$2 src=$work/src-$2
  mkdir -p "$src"
  git archive "$rev" | tar -xf - -C "$src"
  local loop='\[\[gnu::target("bmi2")\]\] void fastLoopBmi2('
  local aligned='\[\[gnu::target("bmi2"), gnu::aligned(64)\]\] void fastLoopBmi2('
  if grep -q "$aligned" "$src/inflate/window.cpp"; then
    :  # the revision aligns it itself
  elif grep -q "$loop" "$src/inflate/window.cpp"; then
    sed -i "s|$loop|[[gnu::target(\"bmi2\"), gnu::aligned(64)]] void fastLoopBmi2(|" "$src/inflate/window.cpp"
  else
    echo "warning: $rev: the fast loop's definition was not found; built without aligning it" >&2
  fi
  local flags=()
  if [ "${ZEL_BENCH_ALIGN_FUNCTIONS:-0}" = 1 ]; then flags=(-DCMAKE_CXX_FLAGS=-falign-functions=64); fi
  cmake -S "$src" -B "$work/build-$name" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZEL_BUILD_BENCH=OFF \
    -DZEL_BUILD_FUZZ=OFF -DZEL_BUILD_TOOLS=OFF -DZEL_BUILD_TESTS=OFF "${flags[@]}" >/dev/null
  cmake --build "$work/build-$name" --target zelflate >/dev/null
  cp "$work/build-$name/filter/libzelflate.so" "$work/$name.so"
}
echo "building $revA and $revB" >&2
build_revision "$revA" A
build_revision "$revB" B

norandom=()
if setarch -R true 2>/dev/null; then norandom=(setarch -R); fi

# The class and writer lines of one run, as "order|name|first|second|libdeflate".
run_order() {
  local order=$1 first=$2 second=$3
  echo "running $order on core $cpu" >&2
  "${norandom[@]}" taskset -c "$cpu" "$build/bench/zel_bench" --cache "$build/corpus-cache" \
    --decoders first,second,libdeflate --compare-filter "first=$first" --compare-filter "second=$second" \
    "${options[@]}" 2>/dev/null |
    grep -E '^(raster|photo|mixed|writer [^|]*|strips[^|]*) +[0-9]+ +\|' |
    awk -v o="$order" -F'|' '{
      n = $1; gsub(/  +/, " ", n); sub(/ $/, "", n)
      split($2, x, " "); split($3, y, " "); split($5, l, " ")
      gsub(/x/, "", x[2]); gsub(/x/, "", y[2]); gsub(/x/, "", l[2])
      printf "%s|%s|%s|%s|%s\n", o, n, x[2], y[2], l[2]
    }'
}
{
  run_order AB "$work/A.so" "$work/B.so"
  run_order BA "$work/B.so" "$work/A.so"
} > "$work/lines"

aligned=""
if [ "${ZEL_BENCH_ALIGN_FUNCTIONS:-0}" = 1 ]; then aligned=" (every function at a 64-byte boundary)"; fi
echo "A = $revA, B = $revB$aligned; ratios to zlib, each the mean of the two orders"
awk -F'|' '
  { k = $2; if (!(k in seen)) { seen[k] = 1; keys[++n] = k }
    if ($1 == "AB") { a = $3; b = $4 } else { a = $4; b = $3 }
    sa[k] += log(a); sb[k] += log(b); sl[k] += log($5); c[k]++ }
  END {
    printf "%-28s %8s %8s %11s %8s\n", "class", "A", "B", "libdeflate", "B/A"
    for (i = 1; i <= n; ++i) { k = keys[i]
      printf "%-28s %8.3f %8.3f %11.3f %+7.2f%%\n", k, exp(sa[k] / c[k]), exp(sb[k] / c[k]),
             exp(sl[k] / c[k]), (exp((sb[k] - sa[k]) / c[k]) - 1) * 100 }
  }' "$work/lines"
