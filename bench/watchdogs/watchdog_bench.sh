#!/bin/sh
# Memory and CPU of the four watchdogs while their modules run, each installed in a throw-away root
# with its real logging (a LogFile) and settings: Hostkeeper with the real agent, TendrilW with the
# real Filigro (on a virtual X server), Tendril and TendrilC with stand-in modules for Shotblock and
# Browguard (and a stand-in Chrome for TendrilC). Prints, per watchdog, CPU as a percentage of one
# core over the measured interval (from the kernel's per-thread run times, in nanoseconds) and its
# resident memory, beside the targets (at most 0.1% of a core and 6 MB).
#
#   bench/watchdogs/watchdog_bench.sh [build-dir] [seconds]          (defaults: build, 60)
#
# Needs the targets watchdogs, Wardhost, Filigro, Filigre, watchdog_standin_module, apps_fixture_app.
set -eu

BUILD=$(cd "${1:-build}" && pwd)
SECONDS_MEASURED=${2:-60}
PLUGINS="$BUILD/root/Library/Internet Plug-Ins"
STANDIN="$BUILD/tests/watchdogs/watchdog_standin_module"
FIXTURE="$BUILD/tests/platform/apps/apps_fixture_app"
for need in "$PLUGINS/Hostkeeper.app" "$PLUGINS/Tendril.app" "$PLUGINS/TendrilW.app" "$PLUGINS/TendrilC.app" \
            "$PLUGINS/Filigro.app" "$PLUGINS/Filigre.app" "$BUILD/root/Applications/Wardhost.app" "$STANDIN" "$FIXTURE"; do
  [ -e "$need" ] || { echo "missing $need: build it first" >&2; exit 1; }
done
command -v Xvfb >/dev/null || { echo "needs Xvfb" >&2; exit 1; }

WORK=$(mktemp -d)
XVFB=""
cleanup() {
  # Stop everything from the work folder first so that nothing restarts what is being killed.
  for signal in STOP KILL; do
    for exe in /proc/[0-9]*/exe; do
      target=$(readlink "$exe" 2>/dev/null || true)
      case "$target" in "$WORK"/*) pid=${exe#/proc/}; kill -"$signal" "${pid%/exe}" 2>/dev/null || true ;; esac
    done
  done
  [ -z "$XVFB" ] || kill "$XVFB" 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT INT TERM

display=$((600 + $$ % 300))
while [ -e "/tmp/.X$display-lock" ] || [ -e "/tmp/.X11-unix/X$display" ]; do display=$((display + 1)); done
Xvfb ":$display" -screen 0 1280x800x24 -nolisten tcp -noreset >/dev/null 2>&1 &
XVFB=$!
i=0
until [ -e "/tmp/.X11-unix/X$display" ]; do i=$((i + 1)); [ $i -lt 200 ] || { echo "Xvfb did not start" >&2; exit 1; }; sleep 0.1; done

INSTALL="$WORK/home/Library/Internet Plug-Ins"
mkdir -p "$INSTALL" "$WORK/Applications" "$WORK/browsers/Google Chrome.app/Contents/MacOS"
for program in Hostkeeper Tendril TendrilW TendrilC Filigro Filigre; do cp -R "$PLUGINS/$program.app" "$INSTALL/"; done
cp -R "$BUILD/root/Applications/Wardhost.app" "$WORK/Applications/"
rm -rf "$WORK/Applications/Wardhost.app/Contents/Library/SystemExtensions"  # no machine-wide sentinel
plist() {
  cat >"$1/Contents/Info.plist" <<PLIST
<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0"><dict><key>CFBundleIdentifier</key><string>$2</string></dict></plist>
PLIST
}
for module in Shotblock Browguard; do
  mkdir -p "$INSTALL/$module.app/Contents/MacOS"
  cp "$STANDIN" "$INSTALL/$module.app/Contents/MacOS/$module"
  plist "$INSTALL/$module.app" "com.kalvori.$module"
done
cp "$FIXTURE" "$WORK/browsers/Google Chrome.app/Contents/MacOS/Google Chrome"
plist "$WORK/browsers/Google Chrome.app" com.google.Chrome
port=$(awk 'BEGIN { srand(); print 40000 + int(rand() * 20000) }')
cat >"$WORK/settings.plist" <<PLIST
<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0"><dict>
<key>LogFile</key><string>$WORK/watchdogs.log</string>
<key>ApplicationsDirectory</key><string>$WORK/Applications</string>
<key>ServicePort</key><integer>$port</integer>
<key>SystemExtensionsDirectory</key><string>$WORK/SystemExtensions</string>
</dict></plist>
PLIST

export HOME="$WORK/home" WARDHOST_PREFERENCES="$WORK/settings.plist" DISPLAY=":$display"
POLICY='{"text":"Confidential","protectList":["com.vmware.horizon"]}'
"$INSTALL/Hostkeeper.app/Contents/MacOS/Hostkeeper" >/dev/null 2>&1 &
STANDIN_COMPANION="com.kalvori.Tendril:Tendril.app/Contents/MacOS/Tendril" \
  "$INSTALL/Shotblock.app/Contents/MacOS/Shotblock" "$POLICY" >/dev/null 2>&1 &
"$INSTALL/Filigro.app/Contents/MacOS/Filigro" "$POLICY" >/dev/null 2>&1 &
"$WORK/browsers/Google Chrome.app/Contents/MacOS/Google Chrome" >/dev/null 2>&1 &
"$INSTALL/TendrilC.app/Contents/MacOS/TendrilC" "$POLICY" >/dev/null 2>&1 &

pid_of() {
  for exe in /proc/[0-9]*/exe; do
    if [ "$(readlink "$exe" 2>/dev/null || true)" = "$1" ]; then p=${exe#/proc/}; echo "${p%/exe}"; return; fi
  done
}
wait_pid() {
  i=0
  while :; do
    p=$(pid_of "$1")
    [ -z "$p" ] || { echo "$p"; return; }
    i=$((i + 1)); [ $i -lt 100 ] || { echo "$1 did not start" >&2; exit 1; }
    sleep 0.2
  done
}
for module in "$WORK/Applications/Wardhost.app/Contents/MacOS/Wardhost" "$INSTALL/Shotblock.app/Contents/MacOS/Shotblock" \
              "$INSTALL/Filigro.app/Contents/MacOS/Filigro" "$INSTALL/Browguard.app/Contents/MacOS/Browguard"; do
  wait_pid "$module" >/dev/null
done
PIDS=""
for program in Hostkeeper Tendril TendrilW TendrilC; do
  PIDS="$PIDS $program:$(wait_pid "$INSTALL/$program.app/Contents/MacOS/$program")"
done
sleep 3

# Run time of every thread of a process, in nanoseconds (the first field of each thread's schedstat).
run_ns() { cat /proc/"$1"/task/*/schedstat 2>/dev/null | awk '{ s += $1 } END { printf "%.0f", s }'; }
status_kb() { awk -v k="$2:" '$1 == k { print $2 }' "/proc/$1/status"; }
pss_kb() { awk '/^Pss:/ { print $2 }' "/proc/$1/smaps_rollup"; }

BEFORE=""
for entry in $PIDS; do BEFORE="$BEFORE ${entry#*:}:$(run_ns "${entry#*:}")"; done
sleep "$SECONDS_MEASURED"
echo "Watchdog    (over ${SECONDS_MEASURED}s, modules running; targets: cpu <= 0.100% of a core, rss <= 6.0 MB)"
for entry in $PIDS; do
  program=${entry%%:*}; pid=${entry#*:}
  before=$(echo "$BEFORE" | tr ' ' '\n' | awk -F: -v p="$pid" '$1 == p { print $2 }')
  [ -d "/proc/$pid" ] || { echo "$program ended during the measurement" >&2; exit 1; }
  awk -v w="$program" -v b="$before" -v a="$(run_ns "$pid")" -v s="$SECONDS_MEASURED" \
      -v rss="$(status_kb "$pid" VmRSS)" -v anon="$(status_kb "$pid" RssAnon)" -v hwm="$(status_kb "$pid" VmHWM)" \
      -v pss="$(pss_kb "$pid")" -v threads="$(status_kb "$pid" Threads)" \
    'BEGIN { printf "%-11s cpu %6.3f%% of a core (%.1f ms)   rss %4.2f MB (anonymous %4.2f MB)   pss %4.2f MB   peak %4.2f MB   %d threads\n",
             w, 100 * (a - b) / 1e9 / s, (a - b) / 1e6, rss / 1024, anon / 1024, pss / 1024, hwm / 1024, threads }'
done
echo "Load average during the run: $(cut -d' ' -f1-3 /proc/loadavg)"
