#!/bin/bash
# What a protected session keeps resident: the agent `Wardhost` (with `Hostkeeper`, which it starts),
# the overlay `Filigro` (with `TendrilW`), the capture guard `Shotblock` (with `Tendril`) and the
# sentinel `Vigil`, each installed in a throw-away root with its real logging (a LogFile) and
# settings, on a virtual X server with a window manager (openbox) and a compositor (xcompmgr).
# Everything runs as a throw-away unprivileged user in a desktop session of its own
# (dbus-run-session), except `Vigil`, which runs as root; the agent finds the sentinel's unit through
# a stand-in for systemd on a private system bus (tests/platform/apps/systemd_mock.py), as on a
# deployed machine. The modules are started as a page starts them: POST /moduleRun with a watermark
# and a capture-guard policy.
#
# Two phases: idle (everything started, no protected client), then protecting (a copy of
# /bin/sleep installed as `vmware-view`, the Horizon client's Linux executable, runs as the user:
# the overlay draws and the guards protect). Each second every process of the programs (and any
# process they started that stays) is sampled: CPU from utime+stime of /proc/PID/stat (the
# scheduler's run time of all its threads, ended ones included), VmRSS from /proc/PID/status.
# The sampler starts no process while it measures, so that the programs' process-event handling
# sees only the machine's own activity. Prints per program and in total, per phase: CPU as a
# percentage of one core, each program's share of the total, resident memory (mean and maximum of
# the samples), beside the goal (together at most 0.5% of one core and 120 MB). It also says
# whether the user may subscribe to the kernel's process events: where it may not, the programs'
# checks read /proc instead of the event-fed application table, which the figures then include.
#
#   sudo bench/resident/resident_bench.sh [build-dir] [idle-seconds] [protecting-seconds]   (build, 60, 60)
#
# Root (the sentinel loads eBPF programs; the user is made and removed here). The whole run is in a
# pid namespace of its own: the sentinel sees only the run's processes, so its stop actions reach
# nothing else on the machine, and it serves its event socket (process-events.sock in the work
# folder) to the user's programs, whose pids it numbers alike. The other programs run as the
# throw-away user, so what they end can only be the run's own processes. At the
# end, and on any failure, every process of the run is ended, the user removed and the work folder
# deleted. Needs the targets Wardhost, Vigil, Filigro, Shotblock and the watchdogs (build/root),
# Xvfb, openbox, xcompmgr, dbus-run-session, curl, python3-dbusmock.
set -euo pipefail

USER_NAME=wardhost-resident
STAMP=/var/tmp/wardhost-resident-bench.stamp
VIGIL_ID=com.kalvori.localwardhost.Vigil
VIGIL_UNIT=wardhost-vigil.service

BUILD=$(cd "${1:-build}" && pwd)
IDLE=${2:-60}
PROTECTING=${3:-60}
HERE=$(cd "$(dirname "$0")" && pwd)
MOCK="$HERE/../../tests/platform/apps/systemd_mock.py"
PLUGINS="$BUILD/root/Library/Internet Plug-Ins"
[ "$(id -u)" -eq 0 ] || { echo "needs root (the sentinel loads eBPF programs; a user is made for the run)" >&2; exit 2; }
[ -e /sys/kernel/btf/vmlinux ] || { echo "the kernel has no BTF: the sentinel cannot load its programs" >&2; exit 2; }
for tool in Xvfb openbox xcompmgr dbus-run-session dbus-daemon dbus-send curl unshare runuser useradd userdel; do
  command -v "$tool" >/dev/null || { echo "needs $tool" >&2; exit 2; }
done
/usr/bin/python3 -c 'import dbusmock' 2>/dev/null || { echo "needs python3-dbusmock" >&2; exit 2; }
for need in "$BUILD/root/Applications/Wardhost.app" \
            "$BUILD/root/Applications/Wardhost.app/Contents/Library/SystemExtensions/$VIGIL_ID.systemextension" \
            "$PLUGINS/Hostkeeper.app" "$PLUGINS/Filigro.app" "$PLUGINS/TendrilW.app" "$PLUGINS/Shotblock.app" \
            "$PLUGINS/Tendril.app" "$BUILD/root/bin/wardhost-settings" "$MOCK"; do
  [ -e "$need" ] || { echo "missing $need: build it first" >&2; exit 1; }
done
if [ -z "${WARDHOST_RESIDENT_NAMESPACE:-}" ]; then
  unshare --pid --fork --mount-proc true 2>/dev/null ||
    { echo "cannot make a pid namespace for the run (the sentinel's stop actions would reach the whole machine)" >&2; exit 2; }
  WARDHOST_RESIDENT_NAMESPACE=1 exec unshare --pid --fork --mount-proc --kill-child "$0" "$@"
fi
if [ -e "$STAMP" ]; then  # an earlier run was killed before its clean-up
  userdel "$USER_NAME" >/dev/null 2>&1 || true
  leftover=$(cat "$STAMP")
  case $leftover in /tmp/wardhost-resident.*) rm -rf "$leftover" ;; esac
  rm -f "$STAMP"
fi
if id "$USER_NAME" >/dev/null 2>&1; then echo "the user $USER_NAME exists and was not made by this bench" >&2; exit 2; fi

WORK=$(mktemp -d /tmp/wardhost-resident.XXXXXX)
chmod 755 "$WORK"
echo "$WORK" > "$STAMP"
INSTALL="$WORK/home/Library/Internet Plug-Ins"
EXTENSIONS="$WORK/SystemExtensions"
VIGIL="$EXTENSIONS/$VIGIL_ID.systemextension/Contents/MacOS/$VIGIL_ID"
AGENT="$WORK/Applications/Wardhost.app/Contents/MacOS/Wardhost"
LOGS="$WORK/logs"
LOG="$LOGS/wardhost.log"
HZ=$(getconf CLK_TCK)
now_ms() { echo $(($(date +%s%N) / 1000000)); }
ended() { [ ! -d "/proc/$1" ] || [ "$(cut -d' ' -f3 "/proc/$1/stat" 2>/dev/null)" = Z ]; }

XVFB=""
VIGIL_NAMESPACE=""
USER_ID=""
cleanup() {
  local status=$?
  trap - EXIT INT TERM
  exec 3>&2 2>/dev/null  # no job reports for what is ended here
  # Stop the programs first, so that none restarts another while they are ended.
  local signal exe pid
  for signal in STOP KILL; do
    for exe in /proc/[0-9]*/exe; do
      pid=${exe#/proc/}; pid=${pid%/exe}
      case $(readlink "$exe" 2>/dev/null || true) in "$WORK"/*) kill -"$signal" "$pid" 2>/dev/null || true ;; esac
    done
  done
  [ -z "$VIGIL_NAMESPACE" ] || kill -KILL "$VIGIL_NAMESPACE" 2>/dev/null || true
  # The X server on SIGTERM removes its lock and socket.
  if [ -n "$XVFB" ]; then
    kill -TERM "$XVFB" 2>/dev/null || true
    for _ in $(seq 50); do ! ended "$XVFB" || break; sleep 0.1; done
  fi
  # Whatever else the throw-away user runs (the session, its buses, the window manager): the run's.
  if [ -n "$USER_ID" ]; then
    for pid in /proc/[0-9]*; do
      [ "$(stat -c %u "$pid" 2>/dev/null)" = "$USER_ID" ] && kill -KILL "${pid#/proc/}" 2>/dev/null
    done
    sleep 0.3
  fi
  if [ "$status" -ne 0 ]; then
    for log in "$LOGS"/*.log "$WORK"/*.log "$WORK"/*.out; do
      [ -s "$log" ] && { echo "--- $(basename "$log") (last lines)" >&3; tail -12 "$log" >&3; }
    done
  fi
  if [ -s "$WORK/display" ] && [ -n "$XVFB" ] && ended "$XVFB"; then
    display=$(cat "$WORK/display")
    [ ! -e "/tmp/.X$display-lock" ] || [ "$(tr -d ' ' < "/tmp/.X$display-lock")" != "$XVFB" ] ||
      rm -f "/tmp/.X$display-lock" "/tmp/.X11-unix/X$display"
  fi
  userdel "$USER_NAME" >/dev/null 2>&1 || true
  rm -rf "$WORK"
  rm -f "$STAMP"
  exit "$status"
}
trap cleanup EXIT
trap 'exit 1' INT TERM
fail() { echo "resident_bench: $*" >&2; exit 1; }
useradd --system --no-create-home --home-dir "$WORK/home" --shell /usr/sbin/nologin "$USER_NAME" || fail "useradd failed"
USER_ID=$(id -u "$USER_NAME")

as_user() { runuser -u "$USER_NAME" -- "$@"; }

# The pid of the live process whose executable is $1 (running as $2, when given), after up to $3 s.
wait_for() {
  local deadline=$(($(now_ms) + $3 * 1000)) exe pid
  while :; do
    for exe in /proc/[0-9]*/exe; do
      [ "$(readlink "$exe" 2>/dev/null || true)" = "$1" ] || continue
      pid=${exe#/proc/}; pid=${pid%/exe}
      [ -z "$2" ] || [ "$(stat -c %U "/proc/$pid")" = "$2" ] || continue
      echo "$pid"; return 0
    done
    [ "$(now_ms)" -lt "$deadline" ] || return 1
    sleep 0.1
  done
}
wait_log() {  # wait_log FILE TEXT SECONDS
  local deadline=$(($(now_ms) + $3 * 1000))
  until grep -aqF -- "$2" "$1" 2>/dev/null; do
    [ "$(now_ms)" -lt "$deadline" ] || return 1
    sleep 0.1
  done
}

# ---- The throw-away root ----
mkdir -p "$INSTALL" "$WORK/Applications" "$EXTENSIONS" "$LOGS" "$WORK/runtime" "$WORK/client" "$WORK/bus" "$WORK/probe"
for bundle in "$PLUGINS"/*.app; do cp -R "$bundle" "$INSTALL/"; done
cp -R "$BUILD/root/Applications/Wardhost.app" "$WORK/Applications/"
cp -R "$WORK/Applications/Wardhost.app/Contents/Library/SystemExtensions/$VIGIL_ID.systemextension" "$EXTENSIONS/"
cp /bin/sleep "$WORK/client/vmware-view"
cp /bin/true "$WORK/probe/Filigro-probe"
cp "$MOCK" "$WORK/bus/systemd_mock.py"
chown -R "$USER_NAME:" "$WORK/home" "$LOGS" "$WORK/runtime" "$WORK/bus"
chmod 700 "$WORK/runtime"
PORT=$(/usr/bin/python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
SETTINGS_TOOL="$BUILD/root/bin/wardhost-settings"
SETTINGS="$WORK/settings.plist"
"$SETTINGS_TOOL" "$SETTINGS" set LogFile "$LOG"
"$SETTINGS_TOOL" "$SETTINGS" set ApplicationsDirectory "$WORK/Applications"
"$SETTINGS_TOOL" "$SETTINGS" set-int ServicePort "$PORT"
"$SETTINGS_TOOL" "$SETTINGS" set SystemExtensionsDirectory "$EXTENSIONS"
"$SETTINGS_TOOL" "$SETTINGS" set SystemExtensionUnit "$VIGIL_UNIT"
VIGIL_SETTINGS="$WORK/vigil-settings.plist"
"$SETTINGS_TOOL" "$VIGIL_SETTINGS" set LogFile "$WORK/vigil.log"
"$SETTINGS_TOOL" "$VIGIL_SETTINGS" set ApplicationsDirectory "$WORK/Applications"
chmod 644 "$SETTINGS" "$VIGIL_SETTINGS"
scheme=http
[ -e "$WORK/Applications/Wardhost.app/Contents/Resources/certificate10y.p12" ] && scheme=https
URL="$scheme://localhost:$PORT"

# ---- The X server, as the user, on a display it picks itself ----
mkfifo "$WORK/display-pipe"
as_user Xvfb -displayfd 3 -nolisten tcp -noreset -screen 0 1280x800x24 3>"$WORK/display-pipe" >"$WORK/xvfb.out" 2>&1 &
read -r -t 15 display < "$WORK/display-pipe" || fail "Xvfb did not start"
echo "$display" > "$WORK/display"
XVFB=$(wait_for "$(readlink -f "$(command -v Xvfb)")" "$USER_NAME" 5) || fail "no Xvfb process"

# ---- The sentinel, as root, serving its event socket; ready once it reports the end of a watched
# program started here ----
EVENT_SOCKET="$WORK/process-events.sock"
WARDHOST_PREFERENCES="$VIGIL_SETTINGS" WARDHOST_EVENT_SOCKET="$EVENT_SOCKET" bash -c '
  "$1" >"$2/vigil.out" 2>&1 &
  until grep -qF "$2/probe/Filigro-probe exited with 0" "$2/vigil.out"; do
    [ -d /proc/$! ] || exit 1
    "$2/probe/Filigro-probe"
    sleep 0.05
  done
  touch "$2/vigil-ready"
  wait' sh "$VIGIL" "$WORK" 2>"$WORK/vigil-namespace.out" &
VIGIL_NAMESPACE=$!
disown "$VIGIL_NAMESPACE"  # it is ended at the end: no job report
deadline=$(($(now_ms) + 15000))
until [ -e "$WORK/vigil-ready" ]; do
  ended "$VIGIL_NAMESPACE" && fail "the sentinel ended: $(tail -3 "$WORK/vigil.out")"
  [ "$(now_ms)" -lt "$deadline" ] || fail "the sentinel reported no exit of a watched program within 15 s"
  sleep 0.1
done
VIGIL_PID=$(wait_for "$VIGIL" root 5) || fail "no sentinel process"

# ---- A private system bus with the stand-in for systemd: the sentinel's unit enabled and active ----
mkfifo "$WORK/bus-address"
as_user dbus-daemon --session --nofork --nopidfile --print-address=3 3>"$WORK/bus-address" >"$WORK/system-bus.out" 2>&1 &
read -r -t 15 BUS < "$WORK/bus-address" || fail "the private system bus did not start"
as_user env DBUS_SYSTEM_BUS_ADDRESS="$BUS" /usr/bin/python3 -m dbusmock --system -t "$WORK/bus/systemd_mock.py" \
  -p "{\"units\": {\"$VIGIL_UNIT\": {\"UnitFileState\": \"enabled\", \"ActiveState\": \"active\", \"MainPID\": $VIGIL_PID}}}" \
  >"$WORK/systemd-mock.out" 2>&1 &
deadline=$(($(now_ms) + 15000))
until as_user dbus-send --bus="$BUS" --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
    org.freedesktop.DBus.NameHasOwner string:org.freedesktop.systemd1 2>/dev/null | grep -q "boolean true"; do
  [ "$(now_ms)" -lt "$deadline" ] || fail "the systemd stand-in did not come up within 15 s"
  sleep 0.1
done

# ---- The desktop session: window manager, compositor and the agent ----
# The window manager and the compositor start beside the session, not from the agent's process,
# so that they are not taken for processes the agent started.
as_user env DISPLAY=":$display" HOME="$WORK/home" openbox >"$WORK/openbox.out" 2>&1 &
as_user env DISPLAY=":$display" xcompmgr >"$WORK/xcompmgr.out" 2>&1 &
sleep 1
as_user env -i HOME="$WORK/home" USER="$USER_NAME" LOGNAME="$USER_NAME" SHELL=/bin/sh \
  PATH=/usr/local/bin:/usr/bin:/bin DISPLAY=":$display" XDG_RUNTIME_DIR="$WORK/runtime" \
  DBUS_SYSTEM_BUS_ADDRESS="$BUS" WARDHOST_PREFERENCES="$SETTINGS" WARDHOST_EVENT_SOCKET="$EVENT_SOCKET" \
  dbus-run-session -- "$AGENT" \
  >"$WORK/agent.out" 2>&1 &
SESSION=$!
wait_for "$AGENT" "$USER_NAME" 20 >/dev/null || fail "the agent did not start"
deadline=$(($(now_ms) + 15000))
until [ "$(as_user curl -sk --max-time 2 -X POST "$URL/healthCheck" -d '{}' 2>/dev/null)" = '{"msg":"success"}' ]; do
  [ "$(now_ms)" -lt "$deadline" ] || fail "no answer to POST $URL/healthCheck within 15 s"
  sleep 0.1
done
wait_for "$INSTALL/Hostkeeper.app/Contents/MacOS/Hostkeeper" "$USER_NAME" 10 >/dev/null || fail "the agent did not start Hostkeeper"

# ---- The modules, as a page starts them ----
BODY='{"module":["watermark","pellux"],'
BODY+='"watermark":{"text":"Confidential","dateFormat":"yyyy/MM/dd HH:mm","textRepeat":true,"textModeRepeat":1},'
BODY+='"pellux":{"protectList":["com.vmware.horizon"]}}'
answer=$(as_user curl -sk --max-time 10 -X POST "$URL/moduleRun" -d "$BODY") || fail "POST /moduleRun failed"
case $answer in *'"result":1,'*) ;; *) fail "POST /moduleRun answered $answer" ;; esac
for program in Filigro TendrilW Shotblock Tendril; do
  wait_for "$INSTALL/$program.app/Contents/MacOS/$program" "$USER_NAME" 15 >/dev/null || fail "$program did not start"
done
wait_log "$LOG" "Final protectAppList" 15 || fail "Shotblock did not read its policy"
sleep 5  # start-up settles

# ---- Sampling ----
# Each sample walks the process tree from the session and the sentinel (and keeps every process
# it found before, should one be left to another parent), reading /proc with the shell's own
# reads: no process is started. A process counts when its executable is one of the installed
# bundles, or when a counted process started it (as "starter>name"); a process is known by its pid
# and start time, so a restarted program is a new process.
mkfifo "$WORK/pause"
exec {PAUSE}<> "$WORK/pause"  # never written: a read on it waits out its time-out
pause() { read -r -t "$1" -u "$PAUSE" _ || true; }
declare -A LABEL=() TRACKED=() PID_LABEL=()
label_for() {  # label_for PID KEY COMM PARENT: sets LABEL[KEY]
  local exe starter
  exe=$(readlink "/proc/$1/exe" 2>/dev/null || true)
  case $exe in
    "$VIGIL") LABEL[$2]=Vigil ;;
    "$WORK/Applications/"*.app/Contents/MacOS/* | "$INSTALL/"*.app/Contents/MacOS/*) LABEL[$2]=${exe##*/} ;;
    *) starter=${PID_LABEL[$4]:-}; LABEL[$2]=${starter:+${starter%%>*}>$3} ;;
  esac
}
sample() {  # sample FILE NUMBER: appends one sample, its lines after "@ NUMBER MILLISECONDS"
  local out=$1 number=$2 at=${EPOCHREALTIME/./}
  local -a queue=("$SESSION" "$VIGIL_PID" "${!TRACKED[@]}") fields kids
  local -A seen=()
  local text="@ $number $((at / 1000))"$'\n' pid stat rest comm key children rss name value ns thread run _
  while [ ${#queue[@]} -gt 0 ]; do
    pid=${queue[0]}
    queue=("${queue[@]:1}")
    [ -z "${seen[$pid]:-}" ] || continue
    seen[$pid]=1
    if ! { read -r stat < "/proc/$pid/stat"; } 2>/dev/null; then unset "TRACKED[$pid]"; continue; fi
    rest=${stat##*) }
    read -ra fields <<< "$rest"
    [ "${fields[0]}" != Z ] || { unset "TRACKED[$pid]"; continue; }
    comm=${stat#*(}; comm=${comm%)*}; comm=${comm// /_}
    key=$pid:${fields[19]}
    [ -n "${LABEL[$key]+set}" ] || label_for "$pid" "$key" "$comm" "${fields[1]}"
    PID_LABEL[$pid]=${LABEL[$key]}
    for children in /proc/"$pid"/task/*/children; do
      kids=()
      { read -ra kids < "$children"; } 2>/dev/null || true  # the list has no line end
      queue+=("${kids[@]}")
    done
    [ -n "${LABEL[$key]}" ] || continue
    TRACKED[$pid]=1
    rss=""
    { while read -r name value _; do [ "$name" = VmRSS: ] && { rss=$value; break; }; done < "/proc/$pid/status"; } 2>/dev/null
    [ -n "$rss" ] || continue
    # The scheduler's run time of each live thread, in nanoseconds (a thread that ended is gone
    # from here; utime+stime keeps it).
    ns=0
    for thread in /proc/"$pid"/task/*/schedstat; do
      { read -r run _ < "$thread"; } 2>/dev/null && ns=$((ns + run))
    done
    text+="${LABEL[$key]} $key $((fields[11] + fields[12])) $rss $ns"$'\n'
  done
  printf '%s' "$text" >> "$out"
}

# measure PHASE SECONDS: samples every second (aligned on the phase's start) and prints the table.
measure() {
  local phase=$1 seconds=$2 file="$WORK/samples-$1" start i wait
  : > "$file"
  start=${EPOCHREALTIME/./}
  for ((i = 0; i <= seconds; i++)); do
    local due=$((start + i * 1000000)) now=${EPOCHREALTIME/./}
    if [ "$now" -lt "$due" ]; then
      printf -v wait '%d.%06d' $(((due - now) / 1000000)) $(((due - now) % 1000000))
      pause "$wait"
    fi
    sample "$file" "$i"
  done
  awk -v phase="$phase" -v hz="$HZ" -v order="Wardhost Hostkeeper Filigro Filigre TendrilW Shotblock Tendril Vigil" '
    $1 == "@" { n = $2; samples = n + 1; if (n == 0) t0 = $3; t1 = $3; next }
    {
      label = $1; key = $2; ticks = $3; rss = $4; ns = $5
      if (!(label in seen)) { seen[label] = 1; extra[++extras] = label }
      if (!(key in first)) {
        # A process there at the first sample counts from then; one started later, from its start.
        first[key] = (n == 0) ? ticks : 0
        firstNs[key] = (n == 0) ? ns : 0
        firstAt[key] = n
        if (n > 0) started[label]++
        labelOf[key] = label
      }
      last[key] = ticks; lastNs[key] = ns; lastAt[key] = n
      rssAt[label, n] += rss; totalAt[n] += rss
    }
    END {
      seconds = (t1 - t0) / 1000  # from the first sample to the last
      for (key in first) {
        cpu[labelOf[key]] += last[key] - first[key]
        cpuNs[labelOf[key]] += lastNs[key] - firstNs[key]
        processes[labelOf[key]]++
        if (lastAt[key] < samples - 1) ended[labelOf[key]]++
      }
      count = split(order, names, " ")
      for (i = 1; i <= extras; i++) { known = 0; for (j = 1; j <= count; j++) if (names[j] == extra[i]) known = 1; if (!known) names[++count] = extra[i] }
      for (i = 1; i <= count; i++) { totalCpu += cpu[names[i]]; totalNs += cpuNs[names[i]] }
      printf "\n%s phase: %.2f s from the first sample to the last (%d samples)\n", phase, seconds, samples
      printf "%-22s %11s %8s %7s %12s %10s %12s %11s %10s\n", "program", "cpu % core", "cpu ms", "share", "sched % core", "sched ms", "rss mean MB", "rss max MB", "processes"
      for (i = 1; i <= count; i++) {
        name = names[i]
        if (!(name in seen)) { printf "%-22s %11s\n", name, "(not running)"; continue }
        sum = 0; max = 0; present = 0
        for (s = 0; s < samples; s++) if ((name, s) in rssAt) { v = rssAt[name, s]; sum += v; if (v > max) max = v }
        note = processes[name] ""
        if (started[name] || ended[name]) note = note sprintf(" (%d started, %d ended)", started[name], ended[name])
        printf "%-22s %10.3f%% %8.0f %6.1f%% %11.3f%% %10.1f %12.2f %11.2f %10s\n", name, 100 * cpu[name] / hz / seconds,
               1000 * cpu[name] / hz, totalCpu ? 100 * cpu[name] / totalCpu : 0, 100 * cpuNs[name] / 1e9 / seconds,
               cpuNs[name] / 1e6, sum / samples / 1024, max / 1024, note
      }
      sum = 0; max = 0
      for (s = 0; s < samples; s++) { sum += totalAt[s]; if (totalAt[s] > max) max = totalAt[s] }
      cpuPercent = 100 * totalCpu / hz / seconds
      schedPercent = 100 * totalNs / 1e9 / seconds
      printf "%-22s %10.3f%% %8.0f %6.1f%% %11.3f%% %10.1f %12.2f %11.2f\n", "total", cpuPercent, 1000 * totalCpu / hz, 100,
             schedPercent, totalNs / 1e6, sum / samples / 1024, max / 1024
      printf "goal: cpu <= 0.500%% of a core: %s (%.3f%% from utime+stime, %.3f%% from the threads'"'"' run times); rss <= 120 MB: %s (max %.2f MB, mean %.2f MB)\n",
             cpuPercent <= 0.5 && schedPercent <= 0.5 ? "met" : "MISSED", cpuPercent, schedPercent,
             max / 1024 <= 120 ? "met" : "MISSED", max / 1024, sum / samples / 1024
    }' "$file"
}

# Whether the user may subscribe to the kernel's process events (the proc connector): without
# them the programs' checks read /proc instead of the event-fed application table.
events=$(as_user /usr/bin/python3 -c '
import os, select, socket, struct
try:
    s = socket.socket(socket.AF_NETLINK, socket.SOCK_DGRAM, 11)  # NETLINK_CONNECTOR
    s.bind((0, 1))  # CN_IDX_PROC
    body = struct.pack("I", 1)  # PROC_CN_MCAST_LISTEN
    message = struct.pack("IIIIHH", 1, 1, 1, 0, len(body), 0) + body
    s.send(struct.pack("IHHII", 16 + len(message), 3, 0, 1, 0) + message)
    print("subscribed" if select.select([s], [], [], 1.0)[0] else "no acknowledgement")
except OSError as e:
    print("refused (%s)" % e.strerror)' 2>&1 || true)
[ -n "$events" ] || events="unknown"
echo "Resident programs of a protected session (display :$display, $(nproc) cores, load average at start $(cut -d' ' -f1-3 /proc/loadavg))"
echo "process events (proc connector) for $USER_NAME: $events"
echo "where each program's running-application table has its events from (its first line saying so):"
sed -n 's/^\([A-Za-z]*\)\[[0-9]*\] log: \[Workspace\] process events: /  \1: /p' "$LOG" | sort -u -t: -k1,1
echo "cpu: utime+stime from /proc/PID/stat over the phase (in ticks of $((1000 / HZ)) ms); sched: the sum of its threads' run times from"
echo "/proc/PID/task/*/schedstat (ns); share: of the total's utime+stime; rss: VmRSS sampled each second; a process a program started counts as program>name"
sample /dev/null -1  # names the processes found (each a readlink, once) before the measurement
measure idle "$IDLE"

# ---- A protected client: the overlay draws, the guards protect ----
before_vigil=$(grep -ac "Vigil_Log\] - didFinishWithResult" "$LOG" || true)
as_user "$WORK/client/vmware-view" 100000 >/dev/null 2>&1 &
CLIENT=$!
wait_log "$LOG" "ProtectApp is Running" 15 || echo "warning: Shotblock did not report the protected client running" >&2
wait_log "$LOG" "startWaterMark" 15 || echo "warning: Filigro did not show the watermark" >&2
sleep 3
sample /dev/null -1
measure protecting "$PROTECTING"
[ -d "/proc/$CLIENT" ] || echo "warning: the protected client was ended during the run: $(grep -a "forceTerminate" "$LOG" | tail -1)" >&2
! grep -aq "forceTerminate protectApp" "$LOG" || echo "warning: the agent force-ended the protected client" >&2
[ "$(grep -ac "Vigil_Log\] - didFinishWithResult" "$LOG" || true)" -gt "$before_vigil" ] ||
  echo "warning: the agent did not check the sentinel for the protected client" >&2
# What else the run keeps (the X server, the session's buses and their services, the stand-in for
# systemd): not counted above.
echo "Not counted (the user's desktop session and the bench's stand-ins), rss at the end:"
for d in /proc/[0-9]*; do
  [ "$(stat -c %u "$d" 2>/dev/null)" = "$USER_ID" ] || continue
  exe=$(readlink "$d/exe" 2>/dev/null || true)
  case $exe in "$WORK"/* | "" | */runuser | */sleep) continue ;; esac
  rss=$(awk '/^VmRSS:/ {print $2}' "$d/status" 2>/dev/null || true)
  [ -n "$rss" ] || continue
  printf '  %-18s %7.2f MB\n' "$(cat "$d/comm" 2>/dev/null)" "$(awk -v r="$rss" 'BEGIN {print r / 1024}')"
done
echo "Load average at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
