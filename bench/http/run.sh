#!/bin/bash
# Throughput, latency and CPU cost of the HTTP server beside nginx, on loopback with wrk.
#
#   bench/http/run.sh [build-dir] [seconds-per-run] [rounds]
#
# Every request is POST /healthCheck with the body "{}".
#
# The bench server (the HTTP server alone, no logging) beside nginx without an access log: for
# plain HTTP and TLS, keep-alive, at 1, 16 and 128 connections: requests/s, p99 latency, the ratio
# to nginx, and CPU time per request (utime+stime of the server's processes over the run). Then new
# TLS connections ("Connection: close", 16 connections), and the server's idle RSS.
#
# Then the agent itself (Wardhost from the build's install root, or the bundle named by
# WARDHOST_APP) beside nginx logging every request to a file (access_log buffer=64k flush=100ms):
# the agent runs with its own HOME and settings (LogFile set, standard output into a file), so its
# two print lines per request go to both. Afterwards the lines it wrote are counted.
#
# Each row runs `rounds` times (default 3), alternating between the two servers so that a busy
# neighbour on a shared machine hits both alike; the ratios compare the medians.
# WARDHOST_BENCH_ROWS=server or =agent runs only the bench-server or only the agent rows.
set -euo pipefail

BUILD=${1:-$(cd "$(dirname "$0")/../.." && pwd)/build}
SECONDS_PER_RUN=${2:-5}
ROUNDS=${3:-3}
SERVER_BIN="$BUILD/bench/http/http_bench_server"
AGENT_APP=${WARDHOST_APP:-$BUILD/root/Applications/Wardhost.app}
ROWS=${WARDHOST_BENCH_ROWS:-all}
case "$ROWS" in all|server|agent) ;; *) echo "WARDHOST_BENCH_ROWS: all, server or agent" >&2; exit 2 ;; esac
if [ "$ROWS" != agent ]; then
  [ -x "$SERVER_BIN" ] || { echo "build http_bench_server first ($SERVER_BIN)" >&2; exit 1; }
fi
if [ "$ROWS" != server ]; then
  [ -x "$AGENT_APP/Contents/MacOS/Wardhost" ] || { echo "build the agent first ($AGENT_APP)" >&2; exit 1; }
fi
command -v wrk >/dev/null || { echo "wrk is not installed" >&2; exit 1; }
NGINX=$(command -v nginx || echo /usr/sbin/nginx)
[ -x "$NGINX" ] || NGINX=""

TMP=$(mktemp -d)
PIDS=()
cleanup() {
  for pid in "${PIDS[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$TMP"
}
trap cleanup EXIT

# A self-signed identity shared by both servers.
PASS=bench-passphrase
echo "$PASS" > "$TMP/pass"
openssl req -x509 -newkey rsa:2048 -nodes -keyout "$TMP/key.pem" -out "$TMP/cert.pem" -days 2 \
  -subj /CN=localhost >/dev/null 2>&1
openssl pkcs12 -export -in "$TMP/cert.pem" -inkey "$TMP/key.pem" -out "$TMP/id.p12" -passout "pass:$PASS"

cat > "$TMP/post.lua" <<'LUA'
wrk.method = "POST"
wrk.body = "{}"
wrk.headers["Content-Type"] = "application/json"
LUA

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

# CPU ticks (utime+stime) of a process and its children.
cpu_ticks() {
  local total=0 pid
  for pid in "$@" $(for p in "$@"; do pgrep -P "$p" || true; done); do
    [ -r "/proc/$pid/stat" ] || continue
    total=$((total + $(awk '{print $14 + $15}' "/proc/$pid/stat")))
  done
  echo $total
}
TICK=$(getconf CLK_TCK)

start_ours() {  # $1 = plain|tls ; sets OURS_PID OURS_PORT
  local args=(--port 0)
  [ "$1" = tls ] && args+=(--identity "$TMP/id.p12" --passphrase-file "$TMP/pass")
  "$SERVER_BIN" "${args[@]}" > "$TMP/ours.out" &
  OURS_PID=$!
  PIDS+=("$OURS_PID")
  for _ in $(seq 100); do grep -q listening "$TMP/ours.out" && break; sleep 0.05; done
  OURS_PORT=$(awk '/listening/{print $2}' "$TMP/ours.out")
}
stop_ours() { kill "$OURS_PID"; wait "$OURS_PID" 2>/dev/null || true; }

# The agent in a root of its own: a copy of the bundle (with the TLS identity in its resources for
# tls), HOME, and a settings file with LogFile, ServicePort and ApplicationsDirectory (so that it
# finds itself installed and copies nothing).
start_agent() {  # $1 = plain|tls ; sets OURS_PID OURS_PORT AGENT_ROOT
  AGENT_ROOT="$TMP/agent-$1"
  local resources="$AGENT_ROOT/Applications/Wardhost.app/Contents/Resources"
  mkdir -p "$AGENT_ROOT/Applications" "$AGENT_ROOT/home"
  cp -a "$AGENT_APP" "$AGENT_ROOT/Applications/"
  rm -rf "$AGENT_ROOT/Applications/Wardhost.app/Contents/Library/SystemExtensions"  # no machine-wide sentinel
  rm -f "$resources"/certificate10y.*
  if [ "$1" = tls ]; then
    cp "$TMP/id.p12" "$resources/certificate10y.p12"
    openssl x509 -in "$TMP/cert.pem" -outform der -out "$resources/certificate10y.der"
  fi
  OURS_PORT=$(free_port)
  cat > "$AGENT_ROOT/settings.plist" <<PLIST
<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0">
<dict>
  <key>ServicePort</key><integer>$OURS_PORT</integer>
  <key>LogFile</key><string>$AGENT_ROOT/agent.log</string>
  <key>ApplicationsDirectory</key><string>$AGENT_ROOT/Applications</string>
  <key>TLSPassphrase</key><string>$PASS</string>
</dict>
</plist>
PLIST
  HOME="$AGENT_ROOT/home" WARDHOST_PREFERENCES="$AGENT_ROOT/settings.plist" \
    "$AGENT_ROOT/Applications/Wardhost.app/Contents/MacOS/Wardhost" > "$AGENT_ROOT/stdout" 2> "$AGENT_ROOT/stderr" &
  OURS_PID=$!
  PIDS+=("$OURS_PID")
  for _ in $(seq 200); do
    grep -q "Server is Creadted & Running" "$AGENT_ROOT/agent.log" 2>/dev/null && break
    sleep 0.05
  done
  grep -q "Server Starts - $OURS_PORT" "$AGENT_ROOT/agent.log" || { echo "the agent did not start:" >&2; cat "$AGENT_ROOT/agent.log" >&2; exit 1; }
}
# Stops the agent with SIGTERM (it writes what is queued on the way out) and counts its lines.
stop_agent() {  # $1 = requests wrk counted
  kill "$OURS_PID"; wait "$OURS_PID" 2>/dev/null || true
  local in_log in_stdout
  in_log=$(grep -c '] print: \[Pellux\] serverHandleHealthCheck start$' "$AGENT_ROOT/agent.log" || true)
  in_stdout=$(grep -c '^\[Pellux\] serverHandleHealthCheck start$' "$AGENT_ROOT/stdout" || true)
  echo "healthCheck start lines: $in_log in the log file, $in_stdout on standard output; wrk counted $1 answers"
}

start_nginx() {  # sets NGINX_PID NGINX_PLAIN NGINX_TLS NGINX_LOG_PLAIN NGINX_LOG_TLS
  NGINX_PLAIN=$(free_port); NGINX_TLS=$(free_port); NGINX_LOG_PLAIN=$(free_port); NGINX_LOG_TLS=$(free_port)
  mkdir -p "$TMP/nginx"
  cat > "$TMP/nginx.conf" <<CONF
daemon off;
worker_processes auto;
pid $TMP/nginx/nginx.pid;
error_log $TMP/nginx/error.log;
events { worker_connections 4096; }
http {
  access_log off;
  client_body_temp_path $TMP/nginx/body;
  proxy_temp_path $TMP/nginx/proxy;
  fastcgi_temp_path $TMP/nginx/fastcgi;
  uwsgi_temp_path $TMP/nginx/uwsgi;
  scgi_temp_path $TMP/nginx/scgi;
  keepalive_requests 100000000;
  default_type application/json;
  ssl_protocols TLSv1.2 TLSv1.3;  # as browsers negotiate, and as the server under test speaks
  ssl_certificate $TMP/cert.pem;
  ssl_certificate_key $TMP/key.pem;
  # The agent's answer: its CORS headers and body.
  add_header Access-Control-Allow-Origin "*" always;
  add_header Access-Control-Allow-Headers "Content-Type, Authorization" always;
  add_header Access-Control-Allow-Private-Network "true" always;
  server {
    listen 127.0.0.1:$NGINX_PLAIN;
    listen 127.0.0.1:$NGINX_TLS ssl;
    location = /healthCheck { return 200 '{"msg":"success"}'; }
  }
  # Beside the agent: every request logged to a file, in batches as the agent's lines are.
  server {
    listen 127.0.0.1:$NGINX_LOG_PLAIN;
    listen 127.0.0.1:$NGINX_LOG_TLS ssl;
    access_log $TMP/nginx/access.log combined buffer=64k flush=100ms;
    location = /healthCheck { return 200 '{"msg":"success"}'; }
  }
}
CONF
  "$NGINX" -c "$TMP/nginx.conf" -p "$TMP/nginx" -e "$TMP/nginx/error.log" &
  NGINX_PID=$!
  PIDS+=("$NGINX_PID")
  for _ in $(seq 100); do
    curl -s -o /dev/null -X POST "http://127.0.0.1:$NGINX_PLAIN/healthCheck" && break
    sleep 0.05
  done
}

# run <label> <url> <connections> <pid> [extra wrk args] -> prints a row, sets RPS P99 P50 CPU REQUESTS
run() {
  local label=$1 url=$2 conns=$3 pid=$4; shift 4
  local threads=2; [ "$conns" -lt 2 ] && threads=1
  local before after out requests
  before=$(cpu_ticks "$pid")
  out=$(wrk -t"$threads" -c"$conns" -d"${SECONDS_PER_RUN}s" --latency -s "$TMP/post.lua" "$@" "$url" 2>&1)
  after=$(cpu_ticks "$pid")
  RPS=$(awk '/Requests\/sec/{print $2}' <<<"$out")
  requests=$(awk '/requests in/{print $1}' <<<"$out")
  REQUESTS=${requests:-0}
  P50=$(awk '$1=="50%"{print $2}' <<<"$out")
  P99=$(awk '$1=="99%"{print $2}' <<<"$out")
  local errors; errors=$(awk '/Non-2xx|Socket errors/{printf "%s ", $0}' <<<"$out")
  CPU=$(awk -v t=$((after - before)) -v r="$requests" -v hz="$TICK" 'BEGIN{ if (r > 0) printf "%.1f", t / hz * 1e6 / r; else print "-" }')
  printf "%-34s %5s conns %10s req/s  p50 %8s  p99 %8s  cpu %7s us/req %s\n" "$label" "$conns" "$RPS" "$P50" "$P99" "$CPU" "$errors"
}

to_us() { awk -v v="$1" 'BEGIN{ n=v+0; if (v ~ /us$/) print n; else if (v ~ /ms$/) print n*1000; else if (v ~ /s$/) print n*1e6; else print n }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN{ if (b > 0) printf "%.2f", a / b; else print "-" }'; }
median() { printf "%s\n" "$@" | sort -g | awk '{v[NR]=$1} END{ if (NR % 2) print v[(NR+1)/2]; else print (v[NR/2]+v[NR/2+1])/2 }'; }

# compare <key> <ours label> <ours url> <nginx label> <nginx url> <connections> <latency: P99|P50>
#   [extra wrk args] -> runs both servers ROUNDS times, alternating; R[ours,key] and R[nginx,key]
#   hold the medians "req/s latency-us cpu-us".
compare() {
  local key=$1 ours_label=$2 ours_url=$3 nginx_label=$4 nginx_url=$5 conns=$6 latency=$7; shift 7
  local -a ors=() olat=() ocpu=() nrs=() nlat=() ncpu=()
  local round
  for round in $(seq "$ROUNDS"); do
    run "$ours_label" "$ours_url" "$conns" "$OURS_PID" "$@"
    TOTAL_REQUESTS=$((TOTAL_REQUESTS + REQUESTS))
    ors+=("$RPS"); olat+=("$(to_us "${!latency}")"); ocpu+=("$CPU")
    if [ -n "$NGINX" ]; then
      run "$nginx_label" "$nginx_url" "$conns" "$NGINX_PID" "$@"
      nrs+=("$RPS"); nlat+=("$(to_us "${!latency}")"); ncpu+=("$CPU")
    fi
  done
  R[ours,$key]="$(median "${ors[@]}") $(median "${olat[@]}") $(median "${ocpu[@]}")"
  [ -n "$NGINX" ] && R[nginx,$key]="$(median "${nrs[@]}") $(median "${nlat[@]}") $(median "${ncpu[@]}")"
  return 0
}

declare -A R
TOTAL_REQUESTS=0
[ -n "$NGINX" ] && start_nginx

server_modes=(plain tls); agent_modes=(plain tls)
[ "$ROWS" = agent ] && server_modes=()
[ "$ROWS" = server ] && agent_modes=()

for mode in "${server_modes[@]}"; do
  start_ours "$mode"
  scheme=http; [ "$mode" = tls ] && scheme=https
  if [ "$mode" = plain ]; then
    echo "idle RSS of the server: $(awk '/VmRSS/{print $2, $3}' /proc/$OURS_PID/status)"
    echo
  fi
  port=${NGINX_PLAIN:-0}; [ "$mode" = tls ] && port=${NGINX_TLS:-0}
  for conns in 1 16 128; do
    compare "$mode,$conns" "ours  $mode keep-alive" "$scheme://127.0.0.1:$OURS_PORT/healthCheck" \
      "nginx $mode keep-alive" "$scheme://127.0.0.1:$port/healthCheck" "$conns" P99
  done
  if [ "$mode" = tls ]; then
    compare new "ours  tls new connections" "https://127.0.0.1:$OURS_PORT/healthCheck" \
      "nginx tls new connections" "https://127.0.0.1:$port/healthCheck" 16 P50 -H "Connection: close"
  fi
  echo "RSS after load: $(awk '/VmRSS/{print $2, $3}' /proc/$OURS_PID/status)"
  stop_ours
  echo
done

for mode in "${agent_modes[@]}"; do
  start_agent "$mode"
  scheme=http; [ "$mode" = tls ] && scheme=https
  answer=$(curl -sk -X POST -d '{}' "$scheme://127.0.0.1:$OURS_PORT/healthCheck")
  [ "$answer" = '{"msg":"success"}' ] || { echo "unexpected agent answer: $answer" >&2; exit 1; }
  port=${NGINX_LOG_PLAIN:-0}; [ "$mode" = tls ] && port=${NGINX_LOG_TLS:-0}
  TOTAL_REQUESTS=0
  for conns in 1 16 128; do
    compare "agent,$mode,$conns" "agent $mode keep-alive" "$scheme://127.0.0.1:$OURS_PORT/healthCheck" \
      "nginx+log $mode keep-alive" "$scheme://127.0.0.1:$port/healthCheck" "$conns" P99
  done
  echo "RSS of the agent after load: $(awk '/VmRSS/{print $2, $3}' /proc/$OURS_PID/status)"
  stop_agent "$TOTAL_REQUESTS"
  echo
done

if [ -n "$NGINX" ]; then
  echo "ratios to nginx (ours / nginx, medians of $ROUNDS rounds)"
  echo "                                         req/s    p99   cpu/req"
  for key in plain,1 plain,16 plain,128 tls,1 tls,16 tls,128 \
             agent,plain,1 agent,plain,16 agent,plain,128 agent,tls,1 agent,tls,16 agent,tls,128; do
    [ -n "${R[ours,$key]:-}" ] || continue
    read -r ors op99 ocpu <<<"${R[ours,$key]}"
    read -r nrs np99 ncpu <<<"${R[nginx,$key]}"
    IFS=, read -r a b c <<<"$key"
    if [ "$a" = agent ]; then label="agent $b ${c} conns (nginx logging)"; else label="$a ${b} conns"; fi
    printf "  %-38s %6s %6s %6s\n" "$label" "$(ratio "$ors" "$nrs")" "$(ratio "$op99" "$np99")" "$(ratio "$ocpu" "$ncpu")"
  done
  if [ -n "${R[ours,new]:-}" ]; then
    read -r ors op50 ocpu <<<"${R[ours,new]}"
    read -r nrs np50 ncpu <<<"${R[nginx,new]}"
    printf "  new TLS connections, 16 conns         %6s  p50 %6s  cpu %6s\n" \
      "$(ratio "$ors" "$nrs")" "$(ratio "$op50" "$np50")" "$(ratio "$ocpu" "$ncpu")"
  fi
  echo "goals at 16 connections: req/s >= 0.8, p99 <= 1.5, cpu/req <= 1.3; new TLS p50 <= 1.5"
  echo "goals for the agent at 16 connections beside nginx logging: req/s >= 0.8, cpu/req <= 1.3"
fi
