#!/bin/bash
# How long the local service is gone when the agent is killed: the real agent and Hostkeeper, with
# their real logging (a LogFile) and settings, in a throw-away root. Each round kills the serving
# agent with SIGKILL at a random moment of Hostkeeper's one-second check and measures the time until
# POST /healthCheck answers again from the agent Hostkeeper started (Hostkeeper itself started by the
# first agent, as on a desktop). Prints each round, then the
# median and the worst, and which processes hold the port at the end (the agent alone).
#
#   bench/restart/restart_bench.sh [build-dir] [rounds]          (defaults: build, 20)
#
# Needs the targets Wardhost and Hostkeeper (build/root), and curl.
set -eu

BUILD=$(cd "${1:-build}" && pwd)
ROUNDS=${2:-20}
PLUGINS="$BUILD/root/Library/Internet Plug-Ins"
SETTINGS_TOOL="$BUILD/root/bin/wardhost-settings"
for need in "$PLUGINS/Hostkeeper.app" "$BUILD/root/Applications/Wardhost.app" "$SETTINGS_TOOL"; do
  [ -e "$need" ] || { echo "missing $need: build it first" >&2; exit 1; }
done
command -v curl >/dev/null || { echo "needs curl" >&2; exit 1; }

WORK=$(mktemp -d)
cleanup() {
  # Stop everything from the work folder first so that nothing restarts what is being killed.
  for signal in STOP KILL; do
    for exe in /proc/[0-9]*/exe; do
      target=$(readlink "$exe" 2>/dev/null || true)
      case "$target" in "$WORK"/*) pid=${exe#/proc/}; kill -"$signal" "${pid%/exe}" 2>/dev/null || true ;; esac
    done
  done
  rm -rf "$WORK"
}
trap cleanup EXIT INT TERM

INSTALL="$WORK/home/Library/Internet Plug-Ins"
mkdir -p "$INSTALL" "$WORK/Applications"
cp -R "$PLUGINS/Hostkeeper.app" "$INSTALL/"
cp -R "$BUILD/root/Applications/Wardhost.app" "$WORK/Applications/"
rm -rf "$WORK/Applications/Wardhost.app/Contents/Library/SystemExtensions"  # no machine-wide sentinel
PORT=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
SETTINGS="$WORK/settings.plist"
"$SETTINGS_TOOL" "$SETTINGS" set ApplicationsDirectory "$WORK/Applications"
"$SETTINGS_TOOL" "$SETTINGS" set-int ServicePort "$PORT"
"$SETTINGS_TOOL" "$SETTINGS" set LogFile "$WORK/wardhost.log"
AGENT="$WORK/Applications/Wardhost.app/Contents/MacOS/Wardhost"

serves() {
  curl -s -m 0.5 -X POST "http://127.0.0.1:$PORT/healthCheck" -d '{}' 2>/dev/null | grep -q '"msg":"success"'
}
agent_pid() {
  for exe in /proc/[0-9]*/exe; do
    [ "$(readlink "$exe" 2>/dev/null || true)" = "$AGENT" ] && { pid=${exe#/proc/}; echo "${pid%/exe}"; return; }
  done
}
now_ms() { echo $(( $(date +%s%N) / 1000000 )); }

# As on a desktop: the agent starts, and starts Hostkeeper itself at its first tick.
HOME="$WORK/home" WARDHOST_PREFERENCES="$SETTINGS" "$AGENT" >/dev/null 2>&1 &
i=0
until serves; do i=$((i + 1)); [ $i -lt 200 ] || { echo "the agent did not start serving" >&2; exit 1; }; sleep 0.05; done
i=0
until [ -n "$(find /proc -mindepth 2 -maxdepth 2 -name exe -lname "$INSTALL/Hostkeeper.app/*" 2>/dev/null)" ]; do
  i=$((i + 1)); [ $i -lt 100 ] || { echo "the agent did not start Hostkeeper" >&2; exit 1; }; sleep 0.05
done

times=()
for round in $(seq 1 "$ROUNDS"); do
  sleep "0.$(printf '%03d' $((RANDOM % 1000)))"
  pid=$(agent_pid)
  [ -n "$pid" ] || { echo "no agent runs" >&2; exit 1; }
  start=$(now_ms)
  kill -KILL "$pid"
  while [ -d "/proc/$pid" ] && [ "$(cut -d' ' -f3 "/proc/$pid/stat" 2>/dev/null)" != "Z" ]; do sleep 0.005; done
  until serves; do
    [ $(( $(now_ms) - start )) -lt 10000 ] || { echo "round $round: not served again within 10 s" >&2; exit 1; }
    sleep 0.01
  done
  took=$(( $(now_ms) - start ))
  times+=("$took")
  echo "round $round: served again after $took ms"
done

sorted=($(printf '%s\n' "${times[@]}" | sort -n))
n=${#sorted[@]}
if [ $((n % 2)) -eq 1 ]; then median=${sorted[$((n / 2))]}; else median=$(( (sorted[n / 2 - 1] + sorted[n / 2]) / 2 )); fi
echo "agent killed, served again through Hostkeeper: median $median ms, worst ${sorted[$((n - 1))]} ms over $n rounds (goal: at most 3000 ms)"
holders=$(for inode in $(awk -v p="$(printf '%04X' "$PORT")" '$4 == "0A" && $2 ~ ":"p"$" {print $10}' /proc/net/tcp /proc/net/tcp6); do
  find /proc/[0-9]*/fd -lname "socket:\[$inode\]" 2>/dev/null | cut -d/ -f3; done | sort -u | tr '\n' ' ')
echo "port $PORT held by: $holders(the agent is $(agent_pid))"
