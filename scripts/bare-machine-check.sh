#!/usr/bin/env bash
# Proves that the project sets itself up on a bare machine: builds a minimal
# Debian 12 root (mmdebstrap --variant=minbase, from this machine's configured
# package sources), puts a clean clone of the current commit in it, and runs
# there, as root in a chroot, the README's two commands and then the CI run.
# The two commands are read from the commit's README.md: the indented lines
# of its "## Two commands" section, each without its comment (today
# `bash scripts/run-sample.sh` and `bash scripts/test-all.sh`); then
# `CI=true bash .ci/run`.
#
# Each command's output goes to a log of its own outside the root; a table at
# the end gives each one's result and time, and a failed one's log tail is
# printed. The mounts and the root are removed on exit, whatever happens.
# Exits non-zero when the root cannot be made or any command fails.
#
# Needs root and access to the package sources (as CI has), and about 15 GB
# of free disk where the root is made. Not part of .ci/run: it takes long.
#
#   scripts/bare-machine-check.sh [-n] [-d DIR] [-l LOGDIR] [-p CPUS] [-c COMMAND]...
#
#   -n  print the commands the check would run, and stop (needs no root)
#   -d  where the root is made (default $TMPDIR, or /var/tmp)
#   -l  where the logs go (default build/bare-machine in this checkout)
#   -p  run the commands on these processors only (taskset list, e.g. 0-5;
#       the scripts build with as many jobs as they are given processors)
#   -c  run this command in the clone instead of the three above (repeatable),
#       e.g. -c 'bash scripts/fuzz.sh -t 10'
#
# The apt settings of this machine that concern fetching (Acquire::...: a
# proxy, index checks) are copied into the root, and proxy variables in the
# environment are passed on, so the root reaches the sources as the host does.
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)

base=${TMPDIR:-/var/tmp}
logs=$repo/build/bare-machine
cpus=
commands=()
dry=0
while getopts "nd:l:p:c:" opt; do
  case $opt in
    n) dry=1 ;;
    d) base=$OPTARG ;;
    l) logs=$OPTARG ;;
    p) cpus=$OPTARG ;;
    c) commands+=("$OPTARG") ;;
    *) echo "usage: $0 [-n] [-d DIR] [-l LOGDIR] [-p CPUS] [-c COMMAND]..." >&2; exit 2 ;;
  esac
done

commit=$(git -C "$repo" rev-parse HEAD)
if [ ${#commands[@]} -eq 0 ]; then
  # The README's "## Two commands" section, up to the next heading: its lines
  # indented by four spaces, each without a trailing comment.
  mapfile -t commands < <(git -C "$repo" show "$commit:README.md" | awk '
    /^## / { inside = ($0 == "## Two commands"); next }
    inside && /^    [^ ]/ { sub(/^    /, ""); sub(/[[:space:]]+#.*$/, ""); print }')
  if [ ${#commands[@]} -ne 2 ]; then
    echo "bare-machine-check.sh: README.md's \"## Two commands\" section gives ${#commands[@]} indented commands, not 2" >&2
    exit 2
  fi
  commands+=("CI=true bash .ci/run")
fi
if [ "$dry" = 1 ]; then
  printf '%s\n' "${commands[@]}"
  exit 0
fi

if [ "$(id -u)" -ne 0 ]; then
  echo "bare-machine-check.sh: needs root (mmdebstrap, mount and chroot)" >&2
  exit 2
fi
if ! command -v mmdebstrap >/dev/null; then
  echo "== installing mmdebstrap"
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends mmdebstrap
fi

if [ -n "$(git -C "$repo" status --porcelain --untracked-files=no)" ]; then
  echo "note: the checkout has uncommitted changes; the check runs commit ${commit:0:12} without them" >&2
fi

mkdir -p "$base"
free_kb=$(df -Pk "$base" | awk 'NR == 2 { print $4 }')
if [ "$free_kb" -lt $((15 * 1024 * 1024)) ]; then
  echo "bare-machine-check.sh: $base has $((free_kb / 1024 / 1024)) GB free; the check needs about 15 GB (-d DIR)" >&2
  exit 2
fi

work=$(mktemp -d "$base/zel-bare.XXXXXX")
root=$work/root
mkdir -p "$logs"
logs=$(cd "$logs" && pwd)
rm -f "$logs"/*.log

mounted=()
running=
cleanup() {
  local status=$?
  set +e
  # A step cut short: its command (mmdebstrap or chroot) first.
  if [ -n "$running" ]; then
    kill -TERM "$running" 2>/dev/null
    wait "$running" 2>/dev/null
  fi
  # Processes still running inside the root (an interrupted command) keep
  # its mounts busy: end them first.
  local pid
  for proc in /proc/[0-9]*; do
    [ "$(readlink "$proc/root" 2>/dev/null)" = "$root" ] || continue
    pid=${proc#/proc/}
    kill -KILL "$pid" 2>/dev/null
  done
  sleep 1
  local i
  for ((i = ${#mounted[@]} - 1; i >= 0; i--)); do
    umount "${mounted[$i]}" 2>/dev/null || umount -l "${mounted[$i]}"
  done
  if grep -q " $root[/ ]" /proc/mounts; then
    echo "bare-machine-check.sh: mounts are left under $root; not removing it" >&2
    grep " $root[/ ]" /proc/mounts >&2
    exit 1
  fi
  rm -rf --one-file-system "$work"
  exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT TERM HUP

# The package sources and fetching settings of this machine.
sources=()
if [ -s /etc/apt/sources.list ] && grep -qE '^[[:space:]]*deb[[:space:]]' /etc/apt/sources.list; then
  sources+=(/etc/apt/sources.list)
fi
for f in /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources; do
  [ -f "$f" ] && sources+=("$f")
done
if [ ${#sources[@]} -eq 0 ]; then
  echo "bare-machine-check.sh: no package sources in /etc/apt/sources.list or /etc/apt/sources.list.d" >&2
  exit 2
fi
aptopts=()
for f in /etc/apt/apt.conf /etc/apt/apt.conf.d/*; do
  [ -f "$f" ] && grep -qiE '^[[:space:]]*Acquire' "$f" && aptopts+=(--aptopt="$f")
done
environment=(HOME=/root PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin
             LANG=C.UTF-8 TERM=dumb)
for v in http_proxy https_proxy ftp_proxy no_proxy HTTP_PROXY HTTPS_PROXY NO_PROXY; do
  [ -n "${!v:-}" ] && environment+=("$v=${!v}")
done

results=()
failed=0
# step NAME LABEL COMMAND...: runs the command with its output in
# $logs/NAME.log and records its result and time under LABEL.
step() {
  local name=$1 label=$2
  shift 2
  local log=$logs/$name.log
  local start=$SECONDS rc=0
  echo "== $label"
  # In the background and waited for, so that a signal reaches the trap at
  # once rather than when the command is done.
  "$@" >"$log" 2>&1 </dev/null &
  running=$!
  wait "$running" || rc=$?
  running=
  local took=$((SECONDS - start))
  if [ $rc -eq 0 ]; then
    results+=("$(printf '%-4s %6d s  %s' ok "$took" "$label")")
  else
    results+=("$(printf '%-4s %6d s  %s (exit %d)' FAIL "$took" "$label" "$rc")")
    failed=1
    echo "-- $label: failed (exit $rc) after $took s; the end of $log:" >&2
    tail -n 60 "$log" >&2
  fi
  echo "   exit $rc, $took s"
  return $rc
}

summary() {
  echo
  echo "== bare Debian 12 machine, commit ${commit:0:12}; logs in $logs"
  printf '%s\n' "${results[@]}"
}

step 00-mmdebstrap "mmdebstrap --variant=minbase bookworm" mmdebstrap --variant=minbase --mode=root "${aptopts[@]}" bookworm "$root" "${sources[@]}" \
  || { summary; exit 1; }

# A clean clone of the commit, as CI has it.
step 01-clone "git clone of ${commit:0:12}" bash -c '
  git clone -q --no-hardlinks "$1" "$2" &&
  { git -C "$2" cat-file -e "$3^{commit}" 2>/dev/null || git -C "$2" fetch -q "$1" "$3"; } &&
  git -C "$2" checkout -q --detach "$3"' clone "$repo" "$root/root/zelflate" "$commit" \
  || { summary; exit 1; }

cp -L /etc/resolv.conf "$root/etc/resolv.conf" 2>/dev/null || true
mount -t proc proc "$root/proc" && mounted+=("$root/proc")
mount --bind /sys "$root/sys" && mounted+=("$root/sys")
mount --bind /dev "$root/dev" && mounted+=("$root/dev")
mkdir -p "$root/dev/pts" "$root/dev/shm"
mount --bind /dev/pts "$root/dev/pts" && mounted+=("$root/dev/pts")
mount -t tmpfs -o mode=1777 shm "$root/dev/shm" && mounted+=("$root/dev/shm")

pin=()
[ -n "$cpus" ] && pin=(taskset -c "$cpus")
n=2
for command in "${commands[@]}"; do
  # The log is named after the command's number and its first words.
  slug=$(echo "$command" | tr -c 'A-Za-z0-9.\n-' '_' | sed -E 's/_+/_/g; s/^_|_$//g' | cut -c1-40)
  name=$(printf '%02d-%s' "$n" "$slug")
  n=$((n + 1))
  # Every command runs, whether the one before it passed or not.
  step "$name" "$command" "${pin[@]}" chroot "$root" /usr/bin/env -i "${environment[@]}" \
    /bin/bash -c "cd /root/zelflate && $command" || true
done

summary
exit $failed
