#!/usr/bin/env bash
# A capture guard's benchmark as an unprivileged user would see it: the guard, its capture tools
# and the benchmark run as `nobody`, which may not read the kernel's process connector, beside the
# built Vigil as root serving its event socket (or, with --without-vigil, with no sentinel: the
# guard's table falls back to reading /proc). Everything runs in a pid namespace of its own, so the
# sentinel sees only the benchmark's processes and its stop actions reach nothing else. Reports the
# guard's figures and the sentinel's CPU (utime+stime) and resident set over the run.
#
#   sudo bench/captureguard/unprivileged.sh BUILD_DIR shotblock|browguard [seconds-per-phase] [launches] [--without-vigil]
set -euo pipefail

build=$(readlink -f "$1")
guard=$2
seconds=${3:-60}
launches=${4:-50}
mode=${5:-}
[ "$(id -u)" = 0 ] || { echo "needs root (the sentinel and the switch to nobody)" >&2; exit 2; }
bench="$build/bench/captureguard/${guard}_bench"
vigil="$build/root/Applications/Wardhost.app/Contents/Library/SystemExtensions/com.kalvori.localwardhost.Vigil.systemextension/Contents/MacOS/com.kalvori.localwardhost.Vigil"
for need in "$bench" "$vigil"; do [ -x "$need" ] || { echo "missing $need: build it first" >&2; exit 1; }; done

work=$(mktemp -d /tmp/guard-unprivileged-XXXXXX)
chmod 0755 "$work"
trap 'rm -rf "$work"' EXIT
"$build/root/bin/wardhost-settings" "$work/vigil.plist" set LogFile "$work/vigil.log" >/dev/null

unshare --pid --fork --mount-proc --kill-child bash -c '
  set -u
  work=$1 vigil=$2 bench=$3 build=$4 seconds=$5 launches=$6 mode=$7
  export WARDHOST_EVENT_SOCKET=$work/process-events.sock
  if [ "$mode" != --without-vigil ]; then
    WARDHOST_PREFERENCES=$work/vigil.plist "$vigil" >"$work/vigil.out" 2>&1 &
    sentinel=$!
    for _ in $(seq 100); do [ -S "$WARDHOST_EVENT_SOCKET" ] && break; sleep 0.1; done
    [ -S "$WARDHOST_EVENT_SOCKET" ] || { echo "the sentinel did not serve its socket" >&2; cat "$work/vigil.out" >&2; exit 1; }
    read -r -a before < <(cut -d" " -f14,15 /proc/$sentinel/stat)
    started=$(date +%s.%N)
  fi
  setpriv --reuid=nobody --regid=nogroup --clear-groups -- "$bench" "$build" "$seconds" "$launches"
  if [ "$mode" != --without-vigil ]; then
    read -r -a after < <(cut -d" " -f14,15 /proc/$sentinel/stat)
    ended=$(date +%s.%N)
    awk -v t0="$started" -v t1="$ended" -v hz="$(getconf CLK_TCK)" -v ticks="$(( after[0] + after[1] - before[0] - before[1] ))" \
        -v rss="$(awk "/VmRSS/ {print \$2}" /proc/$sentinel/status)" -v peak="$(awk "/VmHWM/ {print \$2}" /proc/$sentinel/status)" \
        "BEGIN { printf \"Vigil (root, serving the event socket) over the whole run: CPU %.3f %% of one core   RSS %.1f MB   peak %.1f MB\\n\", 100 * ticks / hz / (t1 - t0), rss / 1024, peak / 1024 }"
    kill "$sentinel"
    wait "$sentinel" 2>/dev/null || true
  else
    echo "no Vigil: the guard reads /proc"
  fi
' sh "$work" "$vigil" "$bench" "$build" "$seconds" "$launches" "$mode"
