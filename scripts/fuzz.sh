#!/usr/bin/env bash
# Builds the fuzz targets with clang (libFuzzer, ASan and UBSan) and fuzzes
# each for a while, all at once. Exits non-zero when any target found a
# crash, a leak or a timeout; the inputs are left in <build>/fuzz-artifacts.
#
#   scripts/fuzz.sh [-t seconds] [-j workers] [-k] [-b build-dir] [target ...]
#
#   -t  seconds of fuzzing per target (default 60, or $FUZZ_TIME)
#   -j  libFuzzer workers per target (-fork); 1 fuzzes in one process
#   -k  with -j above 1: go on fuzzing after a crash (each is kept)
#   -b  build directory (default build/fuzz)
#   targets: inflate huff_table zelmain (default all)
#
# Each target's corpus grows in <build>/fuzz-work/<target> from run to run;
# the seeds the build writes and fuzz/regressions/<target> are read as well.
# At the end a line per target gives the executions and the coverage
# libFuzzer reached (cov: edges, ft: features).
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${FUZZ_TIME:-60}
workers=1
keep_going=0
build=build/fuzz
while getopts "t:j:kb:" opt; do
  case $opt in
    t) seconds=$OPTARG ;;
    j) workers=$OPTARG ;;
    k) keep_going=1 ;;
    b) build=$OPTARG ;;
    *) echo "usage: $0 [-t seconds] [-j workers] [-k] [-b build-dir] [target ...]" >&2; exit 2 ;;
  esac
done
shift $((OPTIND - 1))
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(inflate huff_table zelmain)

bash scripts/setup-debian.sh
# clang must link a libFuzzer program with ASan and UBSan: its runtimes are in
# libclang-rt-14-dev, which the package clang only recommends. Say so here
# rather than let the build fail on a missing library.
probe=$(mktemp -d)
trap 'rm -rf "$probe"' EXIT
echo 'extern "C" int LLVMFuzzerTestOneInput(const unsigned char*, unsigned long) { return 0; }' >"$probe/probe.cpp"
if ! clang++ -fsanitize=fuzzer,address,undefined "$probe/probe.cpp" -o "$probe/probe" >"$probe/log" 2>&1; then
  echo "fuzz.sh: clang++ cannot link a libFuzzer program with ASan and UBSan" \
       "(Debian 12: the packages clang and libclang-rt-14-dev):" >&2
  head -5 "$probe/log" >&2
  exit 1
fi
# The compilers named on every configure (an existing folder configured with
# another one is reconfigured from scratch), and no replay programs instead
# of libFuzzer ones (ZEL_FUZZ_REQUIRE_ENGINE).
cmake -S . -B "$build" -G Ninja -DCMAKE_C_COMPILER="$(command -v clang)" -DCMAKE_CXX_COMPILER="$(command -v clang++)" \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZEL_SANITIZE=ON -DZEL_FUZZ_REQUIRE_ENGINE=ON \
  -DZEL_BUILD_TESTS=OFF -DZEL_BUILD_TOOLS=OFF -DZEL_BUILD_BENCH=OFF >/dev/null
build_targets=(fuzz_seeds)
for t in "${targets[@]}"; do build_targets+=("fuzz_$t"); done
cmake --build "$build" -j "$(nproc)" --target "${build_targets[@]}"

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
pids=()
for t in "${targets[@]}"; do
  work=$build/fuzz-work/$t
  artifacts=$build/fuzz-artifacts/$t
  rm -rf "$artifacts"
  mkdir -p "$work" "$artifacts"
  inputs=("$work" "$build/fuzz/corpus/$t")
  [ -d "fuzz/regressions/$t" ] && inputs+=("fuzz/regressions/$t")
  options=(-max_total_time="$seconds" -timeout=30 -rss_limit_mb=4096 -print_final_stats=1
           -artifact_prefix="$artifacts/")
  [ "$workers" -gt 1 ] && options+=(-fork="$workers")
  [ "$workers" -gt 1 ] && [ "$keep_going" = 1 ] && options+=(-ignore_crashes=1 -ignore_timeouts=1 -ignore_ooms=1)
  echo "== fuzz_$t: $seconds s, $workers worker(s)"
  "$build/fuzz/fuzz_$t" "${options[@]}" "${inputs[@]}" >"$build/fuzz-$t.log" 2>&1 &
  pids+=($!)
done

status=0
for i in "${!targets[@]}"; do
  t=${targets[$i]}
  rc=0
  wait "${pids[$i]}" || rc=$?
  log=$build/fuzz-$t.log
  # The last status line: "#N ... cov: C ft: F" (fork mode: "#N: cov: C ft: F").
  last=$(grep -E '^#[0-9]+:?[[:space:]].*cov: ' "$log" | tail -1 || true)
  execs=$(sed -nE 's/^stat::number_of_executed_units: *([0-9]+)/\1/p' "$log" | tail -1)
  [ -n "$execs" ] || execs=$(echo "$last" | sed -nE 's/^#([0-9]+).*/\1/p')
  cov=$(echo "$last" | sed -nE 's/.*cov: ([0-9]+).*/\1/p')
  ft=$(echo "$last" | sed -nE 's/.* ft: ([0-9]+).*/\1/p')
  found=$(find "$build/fuzz-artifacts/$t" -type f | wc -l)
  echo "fuzz_$t: ${execs:-?} executions, cov ${cov:-?}, ft ${ft:-?}, corpus $(find "$build/fuzz-work/$t" -type f | wc -l) files, $found found"
  if [ "$rc" -ne 0 ] || [ "$found" -ne 0 ]; then
    echo "fuzz_$t: FAILED (exit $rc); see $log and $build/fuzz-artifacts/$t" >&2
    grep -m1 -A2 -E 'check failed|ERROR: (AddressSanitizer|LeakSanitizer|libFuzzer)|runtime error' "$log" >&2 || true
    status=1
  fi
done
exit $status
