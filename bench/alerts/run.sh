#!/bin/sh
# Start-up time (start to mapped window) and memory of VigilAlert and Haltnote, as installed, with
# the settings a deployment has (a log file), on a virtual X server; beside a bare GTK window with
# one Korean label, the floor GTK itself sets. Targets: at most 300 ms (median) and 40 MB RSS each.
#
#   bench/alerts/run.sh [build-dir] [runs]      (defaults: build, 10)
#
# On a machine busy with other work the wall times stretch with the queue of others; the CPU time
# column does not. Run under `chrt -f 10` (as root) to give the programs the CPU as on an idle machine.
set -eu

BUILD=$(cd "${1:-build}" && pwd)
RUNS=${2:-10}
PLUGINS="$BUILD/root/Library/Internet Plug-Ins"
BENCH="$BUILD/bench/alerts"
for need in "$PLUGINS/VigilAlert.app" "$PLUGINS/Haltnote.app" "$BENCH/alerts_startup_bench" "$BENCH/bare_gtk_window"; do
  [ -e "$need" ] || { echo "missing $need: build VigilAlert, Haltnote, alerts_startup_bench and bare_gtk_window first" >&2; exit 1; }
done
command -v Xvfb >/dev/null || { echo "needs Xvfb" >&2; exit 1; }

WORK=$(mktemp -d)
XVFB=""
cleanup() {
  [ -n "$XVFB" ] && kill "$XVFB" 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT INT TERM

display=$((300 + $$ % 300))
while [ -e "/tmp/.X$display-lock" ] || [ -e "/tmp/.X11-unix/X$display" ]; do display=$((display + 1)); done
Xvfb ":$display" -screen 0 1280x800x24 -nolisten tcp -noreset >/dev/null 2>&1 &
XVFB=$!
i=0
until [ -e "/tmp/.X11-unix/X$display" ]; do i=$((i + 1)); [ $i -lt 200 ] || { echo "Xvfb did not start" >&2; exit 1; }; sleep 0.1; done
sleep 1

mkdir -p "$WORK/home"
cat >"$WORK/settings.plist" <<PLIST
<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0"><dict><key>LogFile</key><string>$WORK/alerts.log</string></dict></plist>
PLIST

DISPLAY=":$display" HOME="$WORK/home" WARDHOST_PREFERENCES="$WORK/settings.plist" \
  "$BENCH/alerts_startup_bench" "$RUNS" \
  "$PLUGINS/VigilAlert.app/Contents/MacOS/VigilAlert" \
  "$PLUGINS/Haltnote.app/Contents/MacOS/Haltnote" \
  "$BENCH/bare_gtk_window"
