#!/bin/bash
# The agent's request routes, measured on the real Wardhost from the build's install root, with its
# own HOME and settings (LogFile set, standard output into a file), on a virtual X display:
#
#  1. POST /moduleCheck and POST /protectListInstallCheck (a list with one installed application, and
#     one with none) beside POST /healthCheck on the same agent, wrk at 16 connections, keep-alive;
#     rounds alternate between the cases; the ratios compare the medians of requests/s, and (paired)
#     the median of each round's ratio (goal: at least 0.8 of /healthCheck).
#  2. The time from a POST /moduleRun that starts Filigro to the overlay's window being mapped: median,
#     minimum and maximum of 20 runs. (The install has no sentinel, so the agent's monitor ends the
#     protected application at once; the window measured is the one Filigro maps when it starts.)
#  3. A POST /moduleRun whose administration server accepts the connection and never answers: the
#     time until the reply (goal: at most the 10-second limit plus 100 ms).
#
#   bench/requests/run.sh [build-dir] [seconds-per-run] [rounds]      (defaults: build, 5, 3)
set -euo pipefail

BUILD=$(cd "${1:-$(dirname "$0")/../../build}" && pwd)
SECONDS_PER_RUN=${2:-5}
ROUNDS=${3:-3}
APP="$BUILD/root/Applications/Wardhost.app"
PLUGINS="$BUILD/root/Library/Internet Plug-Ins"
FIXTURE="$BUILD/tests/platform/apps/apps_fixture_app"
LATENCY="$BUILD/bench/requests/overlay_map_latency"
for need in "$APP/Contents/MacOS/Wardhost" "$PLUGINS/Filigro.app" "$PLUGINS/Filigre.app" "$FIXTURE" "$LATENCY"; do
  [ -e "$need" ] || { echo "missing $need: build Wardhost, Filigro, Filigre, apps_fixture_app, overlay_map_latency" >&2; exit 1; }
done
for tool in wrk Xvfb xcompmgr curl python3; do
  command -v $tool >/dev/null || { echo "$tool is not installed" >&2; exit 1; }
done

WORK=$(mktemp -d)
PIDS=""
cleanup() {
  for pid in $PIDS; do kill "$pid" 2>/dev/null || true; done
  for exe in /proc/[0-9]*/exe; do
    target=$(readlink "$exe" 2>/dev/null || true)
    case "$target" in "$WORK"/*) pid=${exe#/proc/}; kill -9 "${pid%/exe}" 2>/dev/null || true ;; esac
  done
  wait 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT INT TERM

display=$((300 + $$ % 300))
while [ -e "/tmp/.X$display-lock" ] || [ -e "/tmp/.X11-unix/X$display" ]; do display=$((display + 1)); done
Xvfb ":$display" -screen 0 1280x800x24 -nolisten tcp -noreset >/dev/null 2>&1 &
PIDS="$PIDS $!"
i=0
until [ -e "/tmp/.X11-unix/X$display" ]; do i=$((i + 1)); [ $i -lt 200 ] || { echo "Xvfb did not start" >&2; exit 1; }; sleep 0.1; done
sleep 1
xcompmgr -d ":$display" >/dev/null 2>&1 &
PIDS="$PIDS $!"
export DISPLAY=":$display"

# The install: the agent, the two overlays in the home's plug-ins folder, a protected application
# in the applications folder (so the protect list below names one installed application and one
# missing one).
mkdir -p "$WORK/Applications/Horizon.app/Contents/MacOS" "$WORK/home/Library/Internet Plug-Ins"
cp -R "$APP" "$WORK/Applications/"
rm -rf "$WORK/Applications/Wardhost.app/Contents/Library/SystemExtensions"  # no machine-wide sentinel
cp -R "$PLUGINS/Filigro.app" "$PLUGINS/Filigre.app" "$WORK/home/Library/Internet Plug-Ins/"
cp "$FIXTURE" "$WORK/Applications/Horizon.app/Contents/MacOS/Horizon"
cat >"$WORK/Applications/Horizon.app/Contents/Info.plist" <<'PLIST'
<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0"><dict><key>CFBundleIdentifier</key><string>com.vmware.horizon</string></dict></plist>
PLIST
PORT=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
cat >"$WORK/settings.plist" <<PLIST
<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0"><dict>
<key>ServicePort</key><integer>$PORT</integer>
<key>LogFile</key><string>$WORK/agent.log</string>
<key>ApplicationsDirectory</key><string>$WORK/Applications</string>
<key>SealingKey</key><string>1234567890123456</string>
</dict></plist>
PLIST
export HOME="$WORK/home" WARDHOST_PREFERENCES="$WORK/settings.plist"
"$WORK/Applications/Wardhost.app/Contents/MacOS/Wardhost" >"$WORK/agent.stdout" 2>&1 &
AGENT=$!
PIDS="$PIDS $AGENT"
URL="http://localhost:$PORT"
i=0
until curl -s -o /dev/null -X POST "$URL/healthCheck" -d '{}'; do
  i=$((i + 1)); [ $i -lt 100 ] || { echo "the agent did not start" >&2; exit 1; }; sleep 0.1
done
"$WORK/Applications/Horizon.app/Contents/MacOS/Horizon" >/dev/null 2>&1 &
PIDS="$PIDS $!"
# Filigro must be running for the module check to find it.
curl -s -o /dev/null -X POST "$URL/moduleRun" -d '{"module":["watermark"],"watermark":{"text":"bench"}}'
sleep 2

# ---- 1. check routes beside healthCheck ----
# The cases: a name, the route, the body. The module check names one running module and one that is
# not; the protect-list check is measured with one installed application in its list (the path that
# also checks the application's folder exists) and with none.
CASES=(
  "healthCheck healthCheck {}"
  "moduleCheck moduleCheck {\"module\":[\"watermark\",\"pellux\"]}"
  "protectList(1-installed) protectListInstallCheck {\"protectList\":[\"com.vmware.horizon\",\"us.zoom.xos\"]}"
  "protectList(none) protectListInstallCheck {\"protectList\":[\"us.zoom.xos\",\"com.citrix.receiver.icaviewer.mac\"]}"
)
declare -A ROUTE BODY RESULTS CPU
NAMES=()
for case in "${CASES[@]}"; do
  read -r name route body <<<"$case"
  NAMES+=("$name")
  ROUTE[$name]=$route
  BODY[$name]=$body
  printf 'wrk.method = "POST"\nwrk.body = [[%s]]\nwrk.headers["Content-Type"] = "application/json"\n' "$body" \
    >"$WORK/$name.lua"
done
# What the measured requests are answered, so a reader can see which paths they take.
echo "Replies:"
for name in "${NAMES[@]}"; do
  printf '  %-26s %s\n' "$name" "$(curl -s -X POST "$URL/${ROUTE[$name]}" -d "${BODY[$name]}")"
done
agentTicks() { awk '{print $14 + $15}' "/proc/$AGENT/stat"; }
TICK_US=$((1000000 / $(getconf CLK_TCK)))
run() {  # $1: case name; prints requests/s and the agent's CPU time per request in microseconds
  local before after out
  before=$(agentTicks)
  out=$(wrk -t2 -c16 -d"${SECONDS_PER_RUN}s" -s "$WORK/$1.lua" "$URL/${ROUTE[$1]}")
  after=$(agentTicks)
  awk -v ticks=$((after - before)) -v us="$TICK_US" '
    /^Requests\/sec/ {rps = $2}
    / requests in / {n = $1}
    END {printf "%s %.1f\n", rps, ticks * us / n}' <<<"$out"
}
median() { sort -n | awk '{a[NR] = $1} END {print (NR % 2) ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2}'; }
for round in $(seq "$ROUNDS"); do
  for name in "${NAMES[@]}"; do
    read -r r c < <(run "$name")
    RESULTS[$name]+="$r "
    CPU[$name]+="$c "
  done
done
echo "Routes at 16 connections, keep-alive (${SECONDS_PER_RUN}s x ${ROUNDS} rounds, medians; wrk shares the machine,"
echo "so the agent's own CPU time per request is shown beside the rate; \"paired\" is the median of each round's"
echo "ratio to that round's /healthCheck, which a machine whose speed drifts between rounds moves less):"
health=$(echo ${RESULTS[healthCheck]} | tr ' ' '\n' | median)
for name in "${NAMES[@]}"; do
  m=$(echo ${RESULTS[$name]} | tr ' ' '\n' | median)
  c=$(echo ${CPU[$name]} | tr ' ' '\n' | median)
  paired=$(paste -d' ' <(echo ${RESULTS[$name]} | tr ' ' '\n') <(echo ${RESULTS[healthCheck]} | tr ' ' '\n') |
    awk 'NF == 2 {print $1 / $2}' | median)
  awk -v r="$name" -v m="$m" -v h="$health" -v p="$paired" -v c="$c" -v all="${RESULTS[$name]}" \
    'BEGIN { printf "  %-26s %9.0f req/s   %.2fx healthCheck (paired %.2fx)   %6.1f us CPU/request   (runs: %s)\n", r, m, m / h, p, c, all }'
done

# ---- 2. moduleRun to overlay window mapped ----
POLICY='{"module":["watermark"],"watermark":{"text":"Confidential","textRepeat":true}}'
samples=""
for run in $(seq 20); do
  # A new policy ends the older overlays; wait until their windows are gone before the next run.
  ms=$("$LATENCY" "$PORT" "$POLICY" 20)
  samples="$samples $ms"
  sleep 1.5
done
echo "POST /moduleRun starting Filigro to its overlay window mapped, 20 runs (ms):"
echo "$samples" | tr ' ' '\n' | grep . | sort -n | awk '{a[NR] = $1} END {printf "  median %.1f   min %.1f   max %.1f\n", (a[10] + a[11]) / 2, a[1], a[NR]}'

# ---- 3. moduleRun with a silent administration server ----
python3 - "$WORK/silent.port" <<'PY' &
import socket, sys, time
s = socket.socket(); s.bind(("127.0.0.1", 0)); s.listen(16)
open(sys.argv[1], "w").write(str(s.getsockname()[1]))
conns = []
while True:
    c, _ = s.accept(); conns.append(c)   # accepted, never answered
PY
PIDS="$PIDS $!"
i=0
until [ -s "$WORK/silent.port" ]; do i=$((i + 1)); [ $i -lt 100 ] || exit 1; sleep 0.05; done
SILENT="http://127.0.0.1:$(cat "$WORK/silent.port")"
echo "POST /moduleRun with an administration server that never answers (limit 10 s + 100 ms):"
for run in 1 2 3; do
  curl -s -o /dev/null -w '  %{time_total} s\n' -X POST "$URL/moduleRun" -d "{\"admin\":{\"url\":\"$SILENT\"}}"
done
