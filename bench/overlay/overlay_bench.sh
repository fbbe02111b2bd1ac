#!/bin/sh
# CPU and memory of the watermark overlays Filigro and Filigre on a virtual X server with a
# compositor: first idle (no protected application), then showing a watermark with a minute date
# line. Prints CPU as a percentage of one core over the measured interval, and resident memory.
#
#   bench/overlay/overlay_bench.sh [build-dir] [seconds-per-phase]     (defaults: build-overlay, 60)
set -eu

BUILD=$(cd "${1:-build-overlay}" && pwd)
SECONDS_PER_PHASE=${2:-60}
PLUGINS="$BUILD/root/Library/Internet Plug-Ins"
FIXTURE="$BUILD/tests/platform/apps/apps_fixture_app"
for need in "$PLUGINS/Filigro.app" "$PLUGINS/Filigre.app" "$FIXTURE"; do
  [ -e "$need" ] || { echo "missing $need: build Filigro, Filigre and apps_fixture_app first" >&2; exit 1; }
done
command -v Xvfb >/dev/null && command -v xcompmgr >/dev/null || { echo "needs Xvfb and xcompmgr" >&2; exit 1; }

WORK=$(mktemp -d)
PIDS=""
cleanup() {
  for pid in $PIDS; do kill "$pid" 2>/dev/null || true; done
  # The overlays started Filigre themselves: end whatever still runs from the work folder.
  for exe in /proc/[0-9]*/exe; do
    target=$(readlink "$exe" 2>/dev/null || true)
    case "$target" in "$WORK"/*) pid=${exe#/proc/}; kill -9 "${pid%/exe}" 2>/dev/null || true ;; esac
  done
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

INSTALL="$WORK/home/Library/Internet Plug-Ins"
mkdir -p "$INSTALL" "$WORK/apps/Horizon.app/Contents/MacOS"
cp -R "$PLUGINS/Filigro.app" "$PLUGINS/Filigre.app" "$INSTALL/"
cp "$FIXTURE" "$WORK/apps/Horizon.app/Contents/MacOS/Horizon"
cat >"$WORK/apps/Horizon.app/Contents/Info.plist" <<'PLIST'
<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0"><dict><key>CFBundleIdentifier</key><string>com.vmware.horizon</string></dict></plist>
PLIST
cat >"$WORK/settings.plist" <<PLIST
<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0"><dict><key>LogFile</key><string>$WORK/overlay.log</string></dict></plist>
PLIST

POLICY='{"text":"Confidential","dateFormat":"yyyy/MM/dd HH:mm","textRepeat":true,"textModeRepeat":1}'
HOME="$WORK/home" WARDHOST_PREFERENCES="$WORK/settings.plist" "$INSTALL/Filigro.app/Contents/MacOS/Filigro" "$POLICY" >/dev/null 2>&1 &
FILIGRO=$!
PIDS="$PIDS $FILIGRO"
FILIGRE=""
i=0
while [ -z "$FILIGRE" ]; do
  for exe in /proc/[0-9]*/exe; do
    [ "$(readlink "$exe" 2>/dev/null || true)" = "$INSTALL/Filigre.app/Contents/MacOS/Filigre" ] && { FILIGRE=${exe#/proc/}; FILIGRE=${FILIGRE%/exe}; }
  done
  i=$((i + 1)); [ $i -lt 100 ] || { echo "Filigre did not start" >&2; exit 1; }
  sleep 0.2
done
sleep 3

ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
rss_kb() { awk '/^VmRSS:/ {print $2}' "/proc/$1/status"; }
hwm_kb() { awk '/^VmHWM:/ {print $2}' "/proc/$1/status"; }
pss_kb() { awk '/^Pss:/ {print $2}' "/proc/$1/smaps_rollup"; }
anon_kb() { awk '/^RssAnon:/ {print $2}' "/proc/$1/status"; }
HZ=$(getconf CLK_TCK)

measure() {
  phase=$1
  a0=$(ticks $FILIGRO); b0=$(ticks $FILIGRE)
  sleep "$SECONDS_PER_PHASE"
  a1=$(ticks $FILIGRO); b1=$(ticks $FILIGRE)
  for which in Filigro Filigre; do
    if [ $which = Filigro ]; then pid=$FILIGRO; d=$((a1 - a0)); else pid=$FILIGRE; d=$((b1 - b0)); fi
    awk -v p="$phase" -v w="$which" -v d="$d" -v hz="$HZ" -v s="$SECONDS_PER_PHASE" -v rss="$(rss_kb $pid)" -v hwm="$(hwm_kb $pid)" -v anon="$(anon_kb $pid)" -v pss="$(pss_kb $pid)" \
      'BEGIN { printf "%-8s %-8s cpu %6.3f%% of a core (%d ticks in %ds)   rss %5.1f MB (anonymous %5.1f MB, shared files %5.1f MB)   pss %5.1f MB   peak %5.1f MB\n", p, w, 100 * d / hz / s, d, s, rss / 1024, anon / 1024, (rss - anon) / 1024, pss / 1024, hwm / 1024 }'
  done
}

echo "Phase    Program  (measured over ${SECONDS_PER_PHASE}s each, display :$display)"
measure idle
"$WORK/apps/Horizon.app/Contents/MacOS/Horizon" &
PIDS="$PIDS $!"
sleep 4
grep -q "startWaterMark" "$WORK/overlay.log" || echo "warning: Filigro did not show the watermark" >&2
measure showing
if [ -n "${OVERLAY_BENCH_SMAPS:-}" ]; then
  echo "Largest resident mappings of Filigro (kB):"
  awk '/^[0-9a-f]/ {name = $6} /^Rss:/ {r[name] += $2} END {for (n in r) if (r[n] > 300) print r[n], n}' "/proc/$FILIGRO/smaps" | sort -rn | head -15
fi
