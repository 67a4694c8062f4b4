#!/usr/bin/env bash
# Runs the test suite under valgrind memcheck: every GoogleTest program whole
# (all its tests in one run) and every fuzz corpus replay, in parallel, and
# with -t the zelflate program's tests too (the program run under valgrind).
# Exits non-zero when a program fails or valgrind reports an error or a
# definite or indirect leak; each program's report is in <build>/valgrind/.
#
#   scripts/valgrind.sh [-b build-dir] [-t] [program ...]
#
#   -b  build directory (default build/valgrind); configured as
#       RelWithDebInfo without sanitizers when it has no cache yet, then built
#   -t  also the tools tests (python, libtiff, the zelflate program)
#   programs: names of test programs to run (inflate_tests, filter_tests,
#       raster_tests, robust_tests, fuzz_inflate, ...); default all
set -euo pipefail
cd "$(dirname "$0")/.."

build=build/valgrind
tools=0
while getopts "b:t" opt; do
  case $opt in
    b) build=$OPTARG ;;
    t) tools=1 ;;
    *) echo "usage: $0 [-b build-dir] [-t] [program ...]" >&2; exit 2 ;;
  esac
done
shift $((OPTIND - 1))
wanted=" $* "

if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZEL_BUILD_BENCH=OFF >/dev/null
fi
if grep -q '^ZEL_SANITIZE:BOOL=ON' "$build/CMakeCache.txt"; then
  echo "$build is a sanitizer build; valgrind needs one without" >&2
  exit 2
fi
cmake --build "$build" -j "$(nproc)"

vg=(valgrind -q --error-exitcode=99 --leak-check=full --show-leak-kinds=definite,indirect
    --errors-for-leak-kinds=definite,indirect --track-origins=yes --suppressions="$(pwd)/scripts/valgrind.supp")
logs=$build/valgrind
rm -rf "$logs"
mkdir -p "$logs"

# One command per test program: GoogleTest programs without their filter,
# fuzz replays as CTest runs them. With -t also the zelflate program's tests,
# with the program replaced by a script that runs it under valgrind (its
# reports go to files of their own). Other commands (cmake scripts) are left.
build_abs=$(cd "$build" && pwd)
wrapper=$(pwd)/$logs/zelflate
mapfile -t commands < <(cd "$build" && ctest --show-only=json-v1 | python3 -c '
import json, sys, shlex
build, tools, wrapper = sys.argv[1], sys.argv[2] == "1", sys.argv[3]
seen = set()
wrapped = False
for test in json.load(sys.stdin)["tests"]:
    command = test.get("command") or []
    if tools and "--zelflate" in command:
        at = command.index("--zelflate") + 1
        if not wrapped:
            print("program\t" + command[at])
            wrapped = True
        command[at] = wrapper
        print("tool\t" + test["name"] + "\t" + shlex.join(command))
        continue
    if not command or not command[0].startswith(build):
        continue
    if any(a.startswith("--gtest_filter") for a in command):
        command = command[:1]
    if command[0] in seen:
        continue
    seen.add(command[0])
    print("test\t" + shlex.join(command))
' "$build_abs/" "$tools" "$wrapper")

pids=()
names=()
for line in "${commands[@]}"; do
  IFS=$'\t' read -r kind rest <<<"$line"
  case $kind in
    program)
      cat >"$wrapper" <<WRAPPER
#!/usr/bin/env bash
exec ${vg[*]} --log-file=$(pwd)/$logs/zelflate.%p.valgrind "$rest" "\$@"
WRAPPER
      chmod +x "$wrapper"
      # The tests look for the filter library beside the program.
      ln -sf "$(dirname "$rest")/libzelflate.so" "$(dirname "$wrapper")/libzelflate.so"
      continue ;;
    tool)
      IFS=$'\t' read -r name command <<<"$rest"
      eval "args=($command)"
      echo "== $name"
      ("${args[@]}" >"$logs/$name.out" 2>&1) &
      ;;
    *)
      eval "args=($rest)"
      name=$(basename "${args[0]}")
      [ "$wanted" = "  " ] || [[ "$wanted" == *" $name "* ]] || continue
      echo "== $name"
      ("${vg[@]}" --log-file="$logs/$name.valgrind" "${args[@]}" >"$logs/$name.out" 2>&1) &
      ;;
  esac
  pids+=($!)
  names+=("$name")
done

status=0
for i in "${!pids[@]}"; do
  if wait "${pids[$i]}"; then
    echo "${names[$i]}: clean"
  else
    echo "${names[$i]}: FAILED; see $logs/${names[$i]}.out and $logs/${names[$i]}*.valgrind" >&2
    status=1
  fi
done
# Reports of the wrapped program: any non-empty one is an error.
for report in "$logs"/zelflate.*.valgrind; do
  [ -s "$report" ] || continue
  echo "valgrind reported: $report" >&2
  status=1
done
exit $status
