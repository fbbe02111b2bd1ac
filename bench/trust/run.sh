#!/bin/bash
# What the machine's authority costs and what a page waits for, on loopback:
#
#   bench/trust/run.sh [build-dir] [rounds]        (default: build, 20)
#
# 1. New TLS connections: the agent (Wardhost from the build's install root, with an identity made
#    as the package makes it: an EC P-256 leaf signed by a name-constrained authority, sent with the
#    authority) beside nginx serving the same certificate, key and chain. Each is a fresh curl
#    (a new process: a full handshake, no session to resume) that verifies the chain against the
#    authority, POST /healthCheck; `rounds` x 10 connections alternating between the two servers.
#    Printed: the medians of the TLS handshake (time_appconnect - time_connect) and of the whole
#    request, and the agent's ratio to nginx (goal: at most 1.2).
# 2. The page's POST /moduleRun (sent by curl, as the page's fetch would be) to the watermark's
#    first frame on screen, on Xvfb with xcompmgr and two outputs (the build's x11_monitors), a
#    stand-in of the application the policy protects running (firefox-esr: without the sentinel,
#    the agent would end a protected remote-desktop client): red text found on every output in screenshots
#    taken one after another (about 0.2 s apart, which bounds the resolution). Median, fastest and
#    slowest of `rounds`; between rounds the overlay and its companion are ended and the screen is
#    seen clear again.
# Runs as any user; everything lives in a temporary folder.
set -euo pipefail

BUILD=$(cd "${1:-$(dirname "$0")/../../build}" && pwd)
ROUNDS=${2:-20}
HERE=$(cd "$(dirname "$0")" && pwd)
ROOT_TREE="$BUILD/root"
AGENT_APP="$ROOT_TREE/Applications/Wardhost.app"
MONITORS="$BUILD/tests/packaging/x11_monitors"
SCREEN="$HERE/../../tests/packaging/screen_red.py"
for need in "$AGENT_APP/Contents/MacOS/Wardhost" "$MONITORS" "$ROOT_TREE/Library/Internet Plug-Ins/Filigro.app"; do
  [ -e "$need" ] || { echo "build first: $need is missing" >&2; exit 1; }
done
for tool in nginx curl openssl Xvfb xcompmgr import xdpyinfo xrandr python3; do
  command -v "$tool" >/dev/null || [ -x "/usr/sbin/$tool" ] || { echo "$tool is missing (scripts/setup)" >&2; exit 1; }
done
NGINX=$(command -v nginx || echo /usr/sbin/nginx)

TMP=$(mktemp -d)
PIDS=()
# The overlays and companions our agent started, in one signal: a pair ended at once stays down.
end_overlays() {
  local pids
  pids=$(for exe in /proc/[0-9]*/exe; do
    case $(readlink "$exe" 2>/dev/null) in "$ROOT_TREE/Library/Internet Plug-Ins/"*) p=${exe#/proc/}; echo "${p%/exe}" ;; esac
  done)
  [ -z "$pids" ] || kill $pids 2>/dev/null || true
}
cleanup() {
  for pid in "${PIDS[@]}"; do kill "$pid" 2>/dev/null || true; done
  end_overlays
  wait 2>/dev/null || true
  rm -rf "$TMP"
}
trap cleanup EXIT
free_port() { python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }
median() { sort -g | awk '{ v[NR] = $1 } END { if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
now_ms() { echo $(($(date +%s%N) / 1000000)); }

# The identity, as the package's wardhost-trust makes it.
PASS=bench-passphrase
openssl req -x509 -new -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -sha256 \
  -subj "/O=Wardhost/CN=Wardhost local authority" -addext "basicConstraints=critical,CA:TRUE,pathlen:0" \
  -addext "keyUsage=critical,keyCertSign,cRLSign" \
  -addext "nameConstraints=critical,permitted;DNS:localhost,permitted;IP:127.0.0.1/255.255.255.255,permitted;IP:::1/ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff" \
  -keyout "$TMP/ca.key" -out "$TMP/ca.pem" 2>/dev/null
openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj "/CN=localhost" \
  -keyout "$TMP/leaf.key" -out "$TMP/leaf.csr" 2>/dev/null
printf 'basicConstraints=critical,CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=serverAuth\nsubjectAltName=DNS:localhost,IP:127.0.0.1,IP:::1\n' > "$TMP/leaf.ext"
openssl x509 -req -in "$TMP/leaf.csr" -CA "$TMP/ca.pem" -CAkey "$TMP/ca.key" -set_serial 7 -days 2 -sha256 \
  -extfile "$TMP/leaf.ext" -out "$TMP/leaf.pem" 2>/dev/null
cat "$TMP/leaf.pem" "$TMP/ca.pem" > "$TMP/chain.pem"

# The agent in a root of its own (a copy of its bundle with the identity), modules from the build.
ROOT="$TMP/root"
RESOURCES="$ROOT/Applications/Wardhost.app/Contents/Resources"
mkdir -p "$ROOT/Applications" "$ROOT/home"
cp -a "$AGENT_APP" "$ROOT/Applications/"
rm -rf "$ROOT/Applications/Wardhost.app/Contents/Library/SystemExtensions"  # no machine-wide sentinel
openssl pkcs12 -export -inkey "$TMP/leaf.key" -in "$TMP/leaf.pem" -certfile "$TMP/ca.pem" -name localhost \
  -passout "pass:$PASS" -out "$RESOURCES/certificate10y.p12"
openssl x509 -in "$TMP/ca.pem" -outform der -out "$RESOURCES/certificate10y.der"
AGENT_PORT=$(free_port)
cat > "$ROOT/settings.plist" <<PLIST
<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0">
<dict>
  <key>ServicePort</key><integer>$AGENT_PORT</integer>
  <key>LogFile</key><string>$ROOT/agent.log</string>
  <key>ApplicationsDirectory</key><string>$ROOT/Applications</string>
  <key>PlugInsDirectory</key><string>$ROOT_TREE/Library/Internet Plug-Ins</string>
  <key>TLSPassphrase</key><string>$PASS</string>
</dict>
</plist>
PLIST

# The display: Xvfb, a compositor, two outputs.
mkfifo "$TMP/display"
Xvfb -displayfd 3 -nolisten tcp -noreset -screen 0 1280x800x24 3>"$TMP/display" >/dev/null 2>&1 &
PIDS+=($!)
read -r -t 15 DISPLAY_NUMBER < "$TMP/display"
export DISPLAY=":$DISPLAY_NUMBER"
xcompmgr >/dev/null 2>&1 &
PIDS+=($!)
mkfifo "$TMP/monitors"
"$MONITORS" 640x800+0+0 640x800+640+0 > "$TMP/monitors" &
PIDS+=($!)
read -r -t 10 _ < "$TMP/monitors"

HOME="$ROOT/home" WARDHOST_PREFERENCES="$ROOT/settings.plist" \
  "$ROOT/Applications/Wardhost.app/Contents/MacOS/Wardhost" > "$ROOT/stdout" 2>&1 &
AGENT_PID=$!
PIDS+=("$AGENT_PID")
for _ in $(seq 200); do
  curl -s --cacert "$TMP/ca.pem" -X POST "https://localhost:$AGENT_PORT/healthCheck" -d '{}' >/dev/null 2>&1 && break
  sleep 0.05
done
curl -sf --cacert "$TMP/ca.pem" -X POST "https://localhost:$AGENT_PORT/healthCheck" -d '{}' >/dev/null ||
  { echo "the agent does not answer over TLS:" >&2; tail -5 "$ROOT/agent.log" >&2; exit 1; }

NGINX_PORT=$(free_port)
mkdir -p "$TMP/nginx"
cat > "$TMP/nginx.conf" <<CONF
daemon off;
master_process off;
worker_processes 1;
pid $TMP/nginx.pid;
error_log $TMP/nginx/error.log;
events { worker_connections 1024; }
http {
  access_log off;
  client_body_temp_path $TMP/nginx;
  server {
    listen 127.0.0.1:$NGINX_PORT ssl;
    server_name localhost;
    ssl_certificate $TMP/chain.pem;
    ssl_certificate_key $TMP/leaf.key;
    ssl_protocols TLSv1.2 TLSv1.3;
    location /healthCheck { return 200 '{"msg":"success"}'; }
  }
}
CONF
"$NGINX" -c "$TMP/nginx.conf" -p "$TMP/nginx" &
PIDS+=($!)
sleep 0.3

# --- 1. New TLS connections.
: > "$TMP/agent.times"
: > "$TMP/nginx.times"
for _ in $(seq "$ROUNDS"); do
  for target in agent nginx; do
    port=$AGENT_PORT
    [ "$target" = agent ] || port=$NGINX_PORT
    for _ in $(seq 10); do
      curl -s -o /dev/null --cacert "$TMP/ca.pem" -X POST "https://localhost:$port/healthCheck" -d '{}' \
        -w '%{time_connect} %{time_appconnect} %{time_total}\n' >> "$TMP/$target.times"
    done
  done
done
handshake() { awk '{ printf "%.3f\n", ($2 - $1) * 1000 }' "$TMP/$1.times" | median; }
total() { awk '{ printf "%.3f\n", $3 * 1000 }' "$TMP/$1.times" | median; }
agent_handshake=$(handshake agent); nginx_handshake=$(handshake nginx)
agent_total=$(total agent); nginx_total=$(total nginx)
echo "new TLS connections (curl, verified against the authority; $(wc -l < "$TMP/agent.times") each, medians in ms):"
printf "  %-7s handshake %7s  whole POST /healthCheck %7s\n" agent "$agent_handshake" "$agent_total" nginx "$nginx_handshake" "$nginx_total"
echo "  ratio agent/nginx: handshake $(awk -v a="$agent_handshake" -v n="$nginx_handshake" 'BEGIN { printf "%.2f", a / n }')," \
  "whole request $(awk -v a="$agent_total" -v n="$nginx_total" 'BEGIN { printf "%.2f", a / n }') (goal: at most 1.2)"

# --- 2. moduleRun to the watermark's first frame.
mkdir -p "$TMP/client"
cp /bin/sleep "$TMP/client/firefox-esr"
"$TMP/client/firefox-esr" 3600 &
PIDS+=($!)
PLUGINS="$ROOT_TREE/Library/Internet Plug-Ins"
# Our own overlay and companion (their executables in the build, started by our agent).
ours() { for exe in /proc/[0-9]*/exe; do case $(readlink "$exe" 2>/dev/null) in "$PLUGINS/$1.app/"*) p=${exe#/proc/}; echo "${p%/exe}" ;; esac; done; }
body='{"module":["watermark"],"watermark":{"text":"WWWW","textSize":60,"textAngle":0,"textAlpha":0.8,"textForegroundColor":"#FF0000","protectList":["org.mozilla.firefox"]}}'
: > "$TMP/frames"
for round in $(seq "$ROUNDS"); do
  start=$(now_ms)
  curl -s -o /dev/null --cacert "$TMP/ca.pem" -X POST "https://localhost:$AGENT_PORT/moduleRun" -d "$body"
  if seen=$(python3 "$SCREEN" "$DISPLAY" wait 15); then
    echo $((${seen%% *} - start)) >> "$TMP/frames"
  else
    echo "  round $round: no watermark on every output within 15 s (Filigro: $(ours Filigro | paste -sd ' '); red: $(python3 "$SCREEN" "$DISPLAY" count | paste -sd ' '))" >&2
    [ "$round" -gt 1 ] || grep -a "Filigro\|launchModule" "$ROOT/agent.log" | tail -6 >&2
  fi
  # The overlay and its companion at once (each restarts the other), then the screen is clear again.
  end_overlays
  for _ in $(seq 100); do
    [ -z "$(ours Filigro)$(ours TendrilW)" ] && python3 "$SCREEN" "$DISPLAY" count | awk '{ s += $3 } END { exit s > 0 }' && break
    sleep 0.1
  done
done
n=$(wc -l < "$TMP/frames")
echo "POST /moduleRun to the watermark's first frame on both outputs ($n of $ROUNDS rounds, ms):" \
  "median $(median < "$TMP/frames"), fastest $(sort -g "$TMP/frames" | head -1), slowest $(sort -g "$TMP/frames" | tail -1)"
