#!/usr/bin/env bash
# The package on this machine as a deployment gets it: installed with apt, the sentinel run as its
# system unit says (as root, under the unit's capability bounding set), the agent run as a fresh
# unprivileged user in a desktop session of its own as the user unit says, then removed (every
# program of every user must end within 5 s) and purged (no file of the package may be left).
#
#   install_test.sh DEB_DIR VERSION X11_MONITORS   (root; DEB_DIR holds wardhost_VERSION-*.deb;
#                                                  X11_MONITORS: the build's tests/packaging/x11_monitors)
#
# Each step prints what it does and its figures; a failure names its step. The whole run happens in
# a pid namespace of its own: the sentinel then sees only this test's processes, and its stop
# actions, which end processes by name, reach nothing else on the machine. Whatever happens, the
# package is purged and the test user removed at the end; a run that was killed before its clean-up
# is cleaned up by the next one (the stamp file below says the package was installed by this test).
# Exit status 77: skipped, with the reason printed.
set -uo pipefail

deb_dir=${1:?usage: install_test.sh DEB_DIR VERSION X11_MONITORS}
version=${2:?usage: install_test.sh DEB_DIR VERSION X11_MONITORS}
monitors_tool=${3:?usage: install_test.sh DEB_DIR VERSION X11_MONITORS}
user=wardhost-pkgtest
stamp=/var/tmp/wardhost-install-test.stamp
lib=/usr/lib/wardhost
resources="$lib/Applications/Wardhost.app/Contents/Resources"
authority_dir=/var/lib/wardhost/authority
anchor=/usr/share/ca-certificates/wardhost/wardhost-local-authority.crt
system_bundle=/etc/ssl/certs/ca-certificates.crt
firefox_policy=/etc/firefox/policies/policies.json
nickname="Wardhost local authority"
apt_options=(-y -q --no-install-recommends -o DPkg::Lock::Timeout=120)
export DEBIAN_FRONTEND=noninteractive

step_name=start
step() {
  step_name=$1
  echo "== $step_name: $2"
}
failed_step=""
fail() {
  failed_step=$step_name
  echo "FAIL [$step_name]: $*"
  exit 1
}
skip() {
  echo "SKIP: $*"
  exit 77
}
now_ms() { echo $(($(date +%s%N) / 1000000)); }
seconds_since() { # milliseconds since $1, as seconds with two decimals
  local ms=$(($(now_ms) - $1))
  printf '%d.%02d' $((ms / 1000)) $((ms % 1000 / 10))
}

# The values of the directive $2 in the unit file $1, on one line.
unit_value() { sed -nE "s/^$2=(.*)$/\1/p" "$1" | paste -sd ' '; }

# The pids of live processes whose executable lies under the folder $1 (in this pid namespace).
running_from() {
  local exe pid
  for exe in /proc/[0-9]*/exe; do
    pid=${exe#/proc/}
    pid=${pid%/exe}
    case $(readlink "$exe" 2>/dev/null) in "$1"/*) echo "$pid" ;; esac
  done
}

user_of() { ps -o user:32= -p "$1" | tr -d ' '; }

# One line per live program of the package: pid, user, executable.
list_programs() {
  local pid
  for pid in $(running_from "$lib"); do
    printf '   %-7s %-18s %s\n' "$pid" "$(user_of "$pid")" "$(readlink "/proc/$pid/exe")"
  done
}

# The pid of the program $1 (its path under the package's folder) running as $2, after up to $3 seconds.
wait_for_program() {
  local deadline=$(($(now_ms) + $3 * 1000)) pid
  while :; do
    for pid in $(running_from "$lib"); do
      if [ "$(readlink "/proc/$pid/exe")" = "$1" ] && [ "$(user_of "$pid")" = "$2" ]; then
        echo "$pid"
        return 0
      fi
    done
    [ "$(now_ms)" -lt "$deadline" ] || return 1
    sleep 0.1
  done
}

package_state() { dpkg-query -W -f='${Status}' wardhost 2>/dev/null || true; }

# ---------------------------------------------------------------------------------------------
# Before anything is changed: what is needed, and nothing of a real installation in the way.

preconditions() {
  [ "$(id -u)" -eq 0 ] || skip "needs root (installs a package and adds a user)"
  local tool
  for tool in apt-get dpkg-deb useradd userdel runuser unshare setpriv Xvfb dbus-run-session openbox curl \
              systemd-analyze /usr/bin/python3 openssl certutil chromium xcompmgr xrandr xdotool xclip xprop \
              xmessage xdpyinfo import; do
    command -v "$tool" >/dev/null || skip "$tool is missing (scripts/setup installs it)"
  done
  deb=$(ls "$deb_dir"/wardhost_"$version"-*.deb 2>/dev/null | tail -1)
  [ -x "$monitors_tool" ] || skip "no $monitors_tool: build the tests first"
  [ -n "$deb" ] || skip "no package wardhost_$version-*.deb in $deb_dir: run scripts/package first"
  if [ -n "$(package_state)" ] && [ "$(package_state)" != "unknown ok not-installed" ] && [ ! -e "$stamp" ]; then
    skip "wardhost is installed on this machine ($(package_state)); this test would remove it"
  fi
  if id "$user" >/dev/null 2>&1 && [ ! -e "$stamp" ]; then
    skip "the user $user exists and was not made by this test"
  fi
}

if [ -z "${WARDHOST_INSTALL_TEST_NAMESPACE:-}" ]; then
  preconditions
  unshare --pid --fork --mount-proc true 2>/dev/null ||
    skip "cannot make a pid namespace (the sentinel would watch, and its stop actions reach, the whole machine)"
  # SIGTERM when unshare ends (ctest's time-out), so that the clean-up below still runs.
  WARDHOST_INSTALL_TEST_NAMESPACE=1 exec unshare --pid --fork --mount-proc --kill-child=SIGTERM "$0" "$@"
fi

# ---------------------------------------------------------------------------------------------
# Inside the namespace: this script is its process 1.

deb=$(realpath "$(ls "$deb_dir"/wardhost_"$version"-*.deb | tail -1)")
work=$(mktemp -d /tmp/wardhost-install-test.XXXXXX)
chmod 755 "$work"
vigil_pid=""
session_pid=""
page_server_pid=""
monitors_pid=""
stand_in_pids=""
xvfb_pid=""
system_bus_pid=""
systemd_mock_pid=""
client_pid=""
here=$(cd "$(dirname "$0")" && pwd)
# Variables the session gets besides the user unit's, from steps that stand in for a system service
# the machine lacks (e.g. DBUS_SYSTEM_BUS_ADDRESS=... of a private bus with a systemd stand-in).
session_environment=()

cleanup() {
  local status=$? at=${failed_step:-$step_name}
  trap - EXIT TERM INT
  step cleanup "end the session and the sentinel, purge the package, remove the test user"
  local pid
  for pid in $session_pid $xvfb_pid $vigil_pid $client_pid $systemd_mock_pid $system_bus_pid $page_server_pid $stand_in_pids $monitors_pid; do
    kill -TERM "$pid" 2>/dev/null
  done
  # Whatever else the test user still runs here (the namespace holds only this test's processes).
  if uid=$(id -u "$user" 2>/dev/null); then
    for pid in /proc/[0-9]*; do
      [ "$(stat -c %u "$pid" 2>/dev/null)" = "$uid" ] && kill -KILL "${pid#/proc/}" 2>/dev/null
    done
  fi
  sleep 0.2
  if [ -e "$stamp" ]; then
    case $(package_state) in
      "" | "unknown ok not-installed") ;;
      *) apt-get purge "${apt_options[@]}" wardhost >"$work/cleanup-purge.log" 2>&1 ||
           { echo "   apt-get purge failed:"; tail -5 "$work/cleanup-purge.log"; status=1; } ;;
    esac
    [ -z "${home:-}" ] || cp "$home/agent.log" "$work/agent-logfile.log" 2>/dev/null
    ! id "$user" >/dev/null 2>&1 || userdel -r "$user" >/dev/null 2>&1 || { echo "   userdel $user failed"; status=1; }
    [ ! -e "$stamp.group" ] || groupdel wardhost >/dev/null 2>&1 || true
    rm -f "$stamp" "$stamp.group"
  fi
  [ "$status" -eq 0 ] || for log in "$work"/*.out "$work"/*.log; do
    [ -s "$log" ] && { echo "--- $(basename "$log") (last lines)"; tail -15 "$log"; }
  done
  rm -rf "$work"
  echo "== result: $([ "$status" -eq 0 ] && echo passed || echo "failed in $at")"
  exit "$status"
}
trap cleanup EXIT
trap 'echo "terminated"; exit 1' TERM INT

leftovers() {
  [ -e "$stamp" ] || return 0
  step leftovers "an earlier run did not clean up: purge its package, remove its user"
  apt-get purge "${apt_options[@]}" wardhost >/dev/null 2>&1
  userdel -r "$user" >/dev/null 2>&1
  [ ! -e "$stamp.group" ] || groupdel wardhost >/dev/null 2>&1
  rm -f "$stamp" "$stamp.group"
}

# The deb's paths that exist before the install (shared folders): the purge may leave those.
record_existing_paths() {
  dpkg-deb --fsys-tarfile "$deb" | tar -t | sed -e 's|^\./|/|' -e 's|/$||' | grep -v '^/\?$' > "$work/deb-paths"
  local path
  while IFS= read -r path; do [ -e "$path" ] && echo "$path"; done < "$work/deb-paths" > "$work/existing-before"
}

step_install() {
  step install "apt-get install $(basename "$deb") ($(du -k "$deb" | cut -f1) KiB)"
  record_existing_paths
  # The group the install makes (system groups stay after a purge): this test removes it again.
  getent group wardhost >/dev/null || echo made-by-test > "$stamp.group"
  firefox_policy_before=""
  [ ! -e "$firefox_policy" ] || firefox_policy_before=$(sha256sum < "$firefox_policy")
  touch "$stamp"
  local start
  start=$(now_ms)
  apt-get install "${apt_options[@]}" "$deb" > "$work/install.log" 2>&1 || fail "apt-get install failed"
  install_seconds=$(seconds_since "$start")
  echo "   installed in $install_seconds s; installed size $(dpkg-query -W -f='${Installed-Size}' wardhost) KiB"
  dpkg -L wardhost > "$work/files"

  vigil_unit=$(grep -E '/systemd/system/wardhost-vigil\.service$' "$work/files" | head -1)
  agent_unit=$(grep -E '/systemd/user/wardhost\.service$' "$work/files" | head -1)
  [ -n "$vigil_unit" ] || fail "no system unit wardhost-vigil.service in the package"
  [ -n "$agent_unit" ] || fail "no user unit wardhost.service in the package"
  dpkg-query -W -f='${Conffiles}\n' wardhost | grep -q ' /etc/wardhost/com.kalvori.localwardhost.plist ' ||
    fail "/etc/wardhost/com.kalvori.localwardhost.plist is not a conffile"
  local link
  for link in /etc/systemd/system/multi-user.target.wants/wardhost-vigil.service \
              /etc/systemd/user/graphical-session.target.wants/wardhost.service; do
    [ -L "$link" ] || fail "$link is missing: the unit is not enabled"
  done
  [ ! -e "$lib/Library/Internet Plug-Ins/a" ] || fail "the stop marker a is there after the install"
  echo "   units: $vigil_unit, $agent_unit (both enabled)"
}

# "owner:group mode" of a path.
owner_mode() { stat -c '%U:%G %a' "$1"; }

# Whether the system's CA bundle holds the PEM certificate $1 (its base64 body, line by line).
in_system_bundle() {
  [ -r "$system_bundle" ] || return 1
  grep -v -- '-----' "$1" > "$work/body"
  grep -qxFf "$work/body" "$system_bundle" &&
    [ "$(grep -cxFf "$work/body" "$system_bundle")" -eq "$(wc -l < "$work/body")" ]
}

# The leaf of certificate10y.p12, opened with the passphrase $1, as $work/leaf.pem.
open_identity() {
  WARDHOST_TLS_PASS=$1 openssl pkcs12 -in "$resources/certificate10y.p12" -passin env:WARDHOST_TLS_PASS \
    -clcerts -nokeys -out "$work/leaf.pem" 2>"$work/pkcs12.log"
}

step_trust() {
  step trust "the machine's authority, the identity it signed, their modes, and the stores that trust it"
  local ca="$authority_dir/authority.crt" key="$authority_dir/authority.key"
  [ -s "$ca" ] && [ -s "$key" ] || fail "no authority in $authority_dir"
  local text
  text=$(openssl x509 -in "$ca" -noout -text) || fail "$ca is no certificate"
  grep -A1 "Basic Constraints: critical" <<< "$text" | grep -q "CA:TRUE" || fail "$ca is no critical CA:TRUE authority"
  # The name constraints: critical, and exactly the three loopback names permitted.
  local permitted
  permitted=$(sed -n '/Name Constraints: critical/,/^ *X509v3 [^N]/p' <<< "$text" | grep -E '^ +(DNS|IP):' | tr -d ' ' | sort | paste -sd ' ')
  [ "$permitted" = "DNS:localhost IP:0:0:0:0:0:0:0:1/FFFF:FFFF:FFFF:FFFF:FFFF:FFFF:FFFF:FFFF IP:127.0.0.1/255.255.255.255" ] ||
    fail "the authority's critical name constraints are not localhost, 127.0.0.1 and ::1: ${permitted:-(none)}"
  echo "   authority: $(openssl x509 -in "$ca" -noout -subject | sed 's/^subject=//'), $(openssl x509 -in "$ca" -noout -enddate)"
  echo "   permitted: $permitted (critical)"
  [ "$(owner_mode "$key")" = "root:root 600" ] || fail "$key is $(owner_mode "$key"), not root:root 600"
  [ "$(owner_mode "$authority_dir")" = "root:root 700" ] || fail "$authority_dir is $(owner_mode "$authority_dir")"
  [ "$(owner_mode "$resources/certificate10y.p12")" = "root:wardhost 640" ] ||
    fail "certificate10y.p12 is $(owner_mode "$resources/certificate10y.p12"), not root:wardhost 640"
  [ "$(owner_mode "$resources/certificate10y.der")" = "root:root 644" ] ||
    fail "certificate10y.der is $(owner_mode "$resources/certificate10y.der")"
  # Nothing of it is in the package: each machine makes its own.
  ! grep -qE 'certificate10y|authority' "$work/files" || fail "the package ships a key or certificate: $(grep -E 'certificate10y|authority' "$work/files")"
  openssl x509 -in "$ca" -outform der | cmp -s - "$resources/certificate10y.der" ||
    fail "certificate10y.der is not the machine's authority"
  open_identity quillop || fail "certificate10y.p12 does not open with the default TLSPassphrase: $(head -2 "$work/pkcs12.log")"
  openssl verify -CAfile "$ca" "$work/leaf.pem" > "$work/verify.log" 2>&1 || fail "the leaf does not verify: $(cat "$work/verify.log")"
  echo "   identity: $(openssl x509 -in "$work/leaf.pem" -noout -ext subjectAltName | tail -1 | tr -d ' '), $(openssl x509 -in "$work/leaf.pem" -noout -enddate), verifies against the authority"
  # The identity is the group's only: a system user outside it cannot read the key.
  ! runuser -u nobody -- cat "$resources/certificate10y.p12" >/dev/null 2>&1 || fail "nobody can read certificate10y.p12"
  # The stores.
  in_system_bundle "$ca" || fail "the authority is not in $system_bundle"
  openssl verify -CAfile "$system_bundle" "$work/leaf.pem" >/dev/null 2>&1 || fail "the leaf does not verify against $system_bundle"
  if [ -z "$firefox_policy_before" ]; then
    grep -qF "\"$anchor\"" "$firefox_policy" 2>/dev/null || fail "$firefox_policy does not install $anchor"
    python3 -c 'import json,sys; p=json.load(open(sys.argv[1]))["policies"]["Certificates"]["Install"]; assert p == [sys.argv[2]], p' \
      "$firefox_policy" "$anchor" 2>"$work/policy.log" || fail "$firefox_policy: $(tail -1 "$work/policy.log")"
    echo "   system store ($system_bundle) and Firefox's $firefox_policy hold it"
  else
    [ "$(sha256sum < "$firefox_policy")" = "$firefox_policy_before" ] || fail "the deployer's $firefox_policy was changed"
    echo "   system store ($system_bundle) holds it; the deployer's $firefox_policy is left as it was"
  fi
  [ -L /etc/systemd/system/timers.target.wants/wardhost-trust-renew.timer ] || fail "the renewal timer is not enabled"
  cp "$ca" "$work/authority.pem"
}

# The renewal as the timer runs it: nothing changes while all is current; a TLSPassphrase the
# deployer set afterwards gets an identity sealed with it, under the same authority.
step_renew() {
  step renew "the renewal: nothing to do, then a new TLSPassphrase in the system-wide settings"
  local command fingerprint start
  local unit
  unit=$(grep -E '/systemd/system/wardhost-trust-renew\.service$' "$work/files" | head -1)
  [ -n "$unit" ] || fail "no wardhost-trust-renew.service in the package"
  unit_words "$unit" ExecStart command
  fingerprint=$(openssl x509 -in "$work/leaf.pem" -noout -fingerprint -sha256)
  start=$(now_ms)
  "${command[@]}" > "$work/renew.log" 2>&1 || fail "${command[*]} failed: $(tail -3 "$work/renew.log")"
  open_identity quillop && [ "$(openssl x509 -in "$work/leaf.pem" -noout -fingerprint -sha256)" = "$fingerprint" ] ||
    fail "a current identity was issued anew: $(cat "$work/renew.log")"
  echo "   ${command[*]}: nothing to do ($(seconds_since "$start") s)"
  /usr/bin/wardhost-settings /etc/wardhost/com.kalvori.localwardhost.plist set TLSPassphrase 'renewal test' ||
    fail "cannot set TLSPassphrase"
  start=$(now_ms)
  "${command[@]}" > "$work/renew.log" 2>&1 || fail "${command[*]} failed: $(tail -3 "$work/renew.log")"
  open_identity 'renewal test' || fail "the identity is not sealed with the new TLSPassphrase: $(cat "$work/renew.log")"
  openssl verify -CAfile "$work/authority.pem" "$work/leaf.pem" >/dev/null 2>&1 || fail "the renewed leaf does not verify"
  cmp -s "$work/authority.pem" "$authority_dir/authority.crt" || fail "the renewal made a new authority"
  [ "$(owner_mode "$resources/certificate10y.p12")" = "root:wardhost 640" ] || fail "the renewed identity is $(owner_mode "$resources/certificate10y.p12")"
  echo "   issued anew, sealed with the new passphrase, same authority ($(seconds_since "$start") s): $(tail -1 "$work/renew.log")"
  # An authority near its end (30 days left, as one made ten years ago would be): the renewal makes
  # a new one, issues the identity under it and puts it in the system store in place of the old.
  local ca="$authority_dir/authority.crt"
  openssl req -x509 -new -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 30 -sha256 \
    -subj "/O=Wardhost/CN=Wardhost local authority" -addext "basicConstraints=critical,CA:TRUE,pathlen:0" \
    -addext "keyUsage=critical,keyCertSign,cRLSign" \
    -addext "nameConstraints=critical,permitted;DNS:localhost,permitted;IP:127.0.0.1/255.255.255.255" \
    -keyout "$authority_dir/authority.key" -out "$ca" 2>/dev/null || fail "cannot make an old authority"
  cp "$ca" "$work/old-authority.pem"
  # In the system store as the package put the authority there.
  cp "$ca" "$anchor" && update-ca-certificates > /dev/null 2>&1 && in_system_bundle "$ca" ||
    fail "cannot put the old authority in the system store"
  start=$(now_ms)
  "${command[@]}" > "$work/renew.log" 2>&1 || fail "${command[*]} failed: $(tail -3 "$work/renew.log")"
  openssl x509 -in "$ca" -noout -checkend $((3000 * 86400)) >/dev/null || fail "the renewal kept the authority near its end"
  [ "$(owner_mode "$authority_dir/authority.key")" = "root:root 600" ] || fail "the new authority's key is $(owner_mode "$authority_dir/authority.key")"
  open_identity 'renewal test' && openssl verify -CAfile "$ca" "$work/leaf.pem" >/dev/null 2>&1 ||
    fail "the identity is not issued under the new authority"
  in_system_bundle "$ca" || fail "the new authority is not in $system_bundle"
  ! in_system_bundle "$work/old-authority.pem" || fail "the old authority is still in $system_bundle"
  cp "$ca" "$work/authority.pem"
  echo "   an authority 30 days from its end: replaced ($(openssl x509 -in "$ca" -noout -enddate)), identity issued under it, system store updated ($(seconds_since "$start") s)"
}

# The agent, in its session, added the authority to the user's own NSS database (Chromium's).
step_user_store() {
  step user_store "the agent adds the authority to $user's ~/.pki/nssdb"
  local deadline=$(($(now_ms) + 15000))
  until runuser -u "$user" -- certutil -L -d "sql:$home/.pki/nssdb" -n "$nickname" -a > "$work/nss.pem" 2>/dev/null; do
    [ "$(now_ms)" -lt "$deadline" ] || fail "no \"$nickname\" in $home/.pki/nssdb 15 s after the agent's start: $(grep -a trustAuthority "$home/agent.log" | tail -2)"
    sleep 0.1
  done
  openssl x509 -in "$work/nss.pem" -outform der | cmp -s - "$resources/certificate10y.der" || fail "the NSS database holds another certificate"
  local flags
  flags=$(runuser -u "$user" -- certutil -L -d "sql:$home/.pki/nssdb" | sed -n "s/^$nickname *//p" | tr -d ' ')
  [ "$flags" = "C,," ] || fail "trust flags $flags, not C,,"
  echo "   certutil -L: \"$nickname\" $flags, $(seconds_since "$agent_start") s after the agent's start ($(grep -a "trustAuthority" "$home/agent.log" | tail -1 | sed 's/.*trustAuthority - //'))"
}

# On GNOME the agent turns the package's Shell extension on in its user's own settings (dconf, over
# the session's bus).
step_shell_extension() {
  step shell_extension "the agent enables the package's GNOME Shell extension for $user"
  local uuid=wardhost-focus@kalvori.com value
  [ -f "/usr/share/gnome-shell/extensions/$uuid/metadata.json" ] || fail "the package installed no $uuid"
  if ! runuser -u "$user" -- gsettings list-schemas 2>/dev/null | grep -qx org.gnome.shell; then
    echo "   not run: no GNOME Shell settings schema on this machine"
    return 0
  fi
  local deadline=$(($(now_ms) + 10000))
  until value=$(runuser -u "$user" -- env HOME="$home" XDG_RUNTIME_DIR="$runtime" gsettings get org.gnome.shell enabled-extensions 2>&1) &&
      [[ $value == *"'$uuid'"* ]]; do
    [ "$(now_ms)" -lt "$deadline" ] || fail "enabled-extensions is $value 10 s after the agent's start: $(grep -a "focus extension" "$home/agent.log" | tail -2)"
    sleep 0.1
  done
  echo "   enabled-extensions: $value ($(grep -a "focus extension" "$home/agent.log" | tail -1 | sed 's/.*focus extension - //'))"
}

# After the removal the authority is in no system store any more; its key stays until the purge.
step_untrusted() {
  step untrusted "after the removal: the authority in no system store, its key kept for a reinstall"
  ! in_system_bundle "$work/authority.pem" || fail "the authority is still in $system_bundle"
  [ ! -e "$anchor" ] || fail "$anchor is left"
  ! grep -qF wardhost /etc/ca-certificates.conf || fail "/etc/ca-certificates.conf still names it"
  if [ -z "$firefox_policy_before" ]; then [ ! -e "$firefox_policy" ] || fail "$firefox_policy is left"; fi
  [ -s "$authority_dir/authority.key" ] || fail "the authority's key went with the removal"
  echo "   not in $system_bundle nor Firefox's policy; $authority_dir kept"
}

step_purged_trust() {
  step purged_trust "after the purge: no authority anywhere"
  [ ! -e /var/lib/wardhost ] || fail "/var/lib/wardhost is left: $(find /var/lib/wardhost | head -3)"
  ! in_system_bundle "$work/authority.pem" || fail "the authority is in $system_bundle"
  if [ -z "$firefox_policy_before" ]; then [ ! -e "$firefox_policy" ] || fail "$firefox_policy is left"; fi
  echo "   gone; the user's own NSS entry stays for the user to delete (README)"
}

# ---------------------------------------------------------------------------------------------
# The whole path as a person meets it: the user's Chromium (headless, with no option that ignores
# certificate errors) opens a page of another origin, which calls the agent; the modules it starts
# protect a stand-in client on screen.

# The page's replies (its DOM) after Chromium ran it as the user with HOME=$1, from the URL $2;
# more options after it.
run_page() {
  local browser_home=$1 url=$2
  shift 2
  runuser -u "$user" -- env -i HOME="$browser_home" PATH=/usr/bin:/bin DISPLAY=":$display" \
    timeout 60 chromium --headless --no-sandbox --disable-gpu --no-first-run --disable-background-networking \
    --disable-component-update --disable-sync --user-data-dir="$browser_home/.chromium-test" \
    --virtual-time-budget=20000 "$@" --dump-dom "$url" 2>"$work/chromium.log" |
    sed -n '/<pre id="replies">/,/<\/pre>/p' | sed -e 's/<[^>]*>//g' -e '/^$/d'
}

# The page's reply line for the call $2 in the replies $1 (without the call's name).
reply_of() { sed -n "s/^$2 //p" <<< "$1" | grep -v '^[0-9]*$' | head -1; }

uri_encode() { /usr/bin/python3 -c 'import sys, urllib.parse; print(urllib.parse.quote(sys.argv[1], safe=""))' "$1"; }

step_page_server() {
  step page_server "a page of the protected service from its own origin, http://127.0.0.1:$page_port"
  mkdir -p "$work/page" && cp "$here/agent_page.html" "$work/page/index.html" && chmod -R a+rX "$work/page"
  runuser -u "$user" -- /usr/bin/python3 -m http.server --bind :: --directory "$work/page" "$page_port" \
    > "$work/page-server.log" 2>&1 &
  page_server_pid=$!
  local deadline=$(($(now_ms) + 10000))
  until curl -sf -o /dev/null "http://127.0.0.1:$page_port/index.html" && curl -sf -o /dev/null "http://localhost:$page_port/index.html"; do
    [ "$(now_ms)" -lt "$deadline" ] || fail "the page server did not answer: $(tail -3 "$work/page-server.log")"
    sleep 0.1
  done
  echo "   python3 -m http.server (pid $page_server_pid) serves it at 127.0.0.1 and localhost"
}

# A home without the agent's entry in its NSS database: Chromium must refuse the agent there, so
# what trusts it in the user's own profile is the entry the agent added.
step_page_untrusted() {
  step page_untrusted "Chromium without the agent's NSS entry refuses the agent's certificate"
  local stranger="$work/stranger" replies start
  mkdir -p "$stranger" && chown "$user:" "$stranger"
  start=$(now_ms)
  replies=$(run_page "$stranger" "http://127.0.0.1:$page_port/index.html?agent=https://localhost:$port")
  [ "$(reply_of "$replies" healthCheck)" = "refused TypeError" ] ||
    fail "healthCheck from a profile that does not trust the authority: ${replies:-(no page; $(tail -2 "$work/chromium.log"))}"
  echo "   healthCheck refused TypeError ($(seconds_since "$start") s for the page)"
}

# The pid of the live process whose executable is $1, after up to 5 s (runuser starts its command
# as a child, so $! is not the program's own pid).
pid_of_exe() {
  local deadline=$(($(now_ms) + 5000)) exe
  while :; do
    for exe in /proc/[0-9]*/exe; do
      if [ "$(readlink "$exe" 2>/dev/null)" = "$1" ]; then
        exe=${exe#/proc/}
        echo "${exe%/exe}"
        return 0
      fi
    done
    [ "$(now_ms)" -lt "$deadline" ] || return 1
    sleep 0.01
  done
}

# A window of the stand-in program $1 (a copy of xmessage under that name), as the user; sets
# stand_in_pid and stand_in_window. The window carries the process's pid in _NET_WM_PID, as a
# toolkit's windows do.
start_window_stand_in() {
  mkdir -p "$work/stand-ins" && cp /usr/bin/xmessage "$work/stand-ins/$1" && chmod 755 "$work/stand-ins" "$work/stand-ins/$1"
  runuser -u "$user" -- env DISPLAY=":$display" "$work/stand-ins/$1" -name "$1" "$1" > /dev/null 2>&1 &
  stand_in_pids+=" $!"
  stand_in_pid=$(pid_of_exe "$work/stand-ins/$1") || fail "$1 did not start"
  stand_in_window=$(DISPLAY=":$display" timeout 10 xdotool search --sync --classname "^$1\$" | head -1) ||
    fail "no window of $1"
  DISPLAY=":$display" xprop -id "$stand_in_window" -f _NET_WM_PID 32c -set _NET_WM_PID "$stand_in_pid" ||
    fail "cannot set _NET_WM_PID"
}

activate_window() {
  DISPLAY=":$display" xdotool windowactivate --sync "$1" 2>/dev/null ||
    DISPLAY=":$display" xprop -root -f _NET_ACTIVE_WINDOW 32x -set _NET_ACTIVE_WINDOW "$1"
  sleep 0.3
}

step_page() {
  step page "the page calls healthCheck, moduleRun (watermark and capture guard), moduleCheck"
  start_window_stand_in editor
  editor_window=$stand_in_window
  start_window_stand_in vmware-view
  client_window=$stand_in_window
  activate_window "$client_window"
  echo "   stand-ins: vmware-view (pid $stand_in_pid, the protected client, in front), editor"
  local body='{"module":["pellux","watermark"],"pellux":{"blockScreenCapture":true,"blockClipBoard":true},"watermark":{"text":"WWWW","textSize":60,"textAngle":0,"textAlpha":0.8,"textForegroundColor":"#FF0000"}}'
  local before
  before=$(/usr/bin/python3 "$here/screen_red.py" ":$display" count | paste -sd ' ')
  local start replies
  start=$(now_ms)
  replies=$(run_page "$home" "http://127.0.0.1:$page_port/index.html?agent=https://localhost:$port&run=$(uri_encode "$body")")
  echo "$replies" | sed 's/^/   page: /'
  [ "$(reply_of "$replies" healthCheck)" = '200 {"msg":"success"}' ] || fail "healthCheck: ${replies:-(no page; $(tail -2 "$work/chromium.log"))}"
  reply_of "$replies" moduleRun | grep -q '^200 {"result":1,"message":"success"' || fail "moduleRun: $(reply_of "$replies" moduleRun)"
  reply_of "$replies" moduleCheck | grep -q '^200 {' || fail "moduleCheck: $(reply_of "$replies" moduleCheck)"
  sent_module_run=$(sed -n 's/^sent moduleRun //p' <<< "$replies")
  echo "   Chromium ran the page in $(seconds_since "$start") s; red pixels before: $before"
}

step_watermark_on_screen() {
  step watermark "the watermark is on every output"
  local seen
  seen=$(/usr/bin/python3 "$here/screen_red.py" ":$display" wait 15) ||
    fail "no watermark on every output within 15 s: $(/usr/bin/python3 "$here/screen_red.py" ":$display" count | paste -sd ' ')"
  local at=${seen%% *}
  echo "   red text on each output (${seen#* } pixels sampled); first such frame $((at - sent_module_run)) ms after the page sent moduleRun (frames every ~0.2 s)"
}

step_capture_tool() {
  step capture_tool "a capture tool started now is ended"
  mkdir -p "$work/tools" && cp /bin/sleep "$work/tools/gnome-screenshot" && chmod 755 "$work/tools" "$work/tools/gnome-screenshot"
  local deadline start pid
  start=$(now_ms)
  # Started as a desktop's launcher starts it: the program itself as the user (setpriv executes it
  # in place; runuser would keep a parent and exec a child later).
  setpriv --reuid="$user" --regid="$user" --init-groups -- "$work/tools/gnome-screenshot" 60 &
  pid=$!
  deadline=$((start + 8000))
  while kill -0 "$pid" 2>/dev/null && [ "$(cut -d' ' -f3 "/proc/$pid/stat" 2>/dev/null)" != Z ]; do
    [ "$(now_ms)" -lt "$deadline" ] || { kill "$pid"; fail "gnome-screenshot still runs 8 s after its start: $(grep -a 'Pellux Capture' "$home/agent.log" | tail -3)"; }
    sleep 0.02
  done
  wait "$pid" 2>/dev/null
  echo "   gnome-screenshot (pid $pid) ended $(seconds_since "$start") s after its start"
}

step_clipboard() {
  step clipboard "what was copied in the protected client is gone once the user switches away"
  : > "$work/clipboard-mark"; clipboard_log_from=$(wc -l < "$home/agent.log")
  activate_window "$client_window"
  local start
  printf 'secret' | runuser -u "$user" -- env DISPLAY=":$display" xclip -selection clipboard >/dev/null 2>&1
  local deadline=$(($(now_ms) + 5000))
  until [ "$(runuser -u "$user" -- env DISPLAY=":$display" timeout 5 xclip -o -selection clipboard 2>/dev/null)" = secret ]; do
    [ "$(now_ms)" -lt "$deadline" ] || fail "the copy did not reach the clipboard"
    sleep 0.05
  done
  start=$(now_ms)
  activate_window "$editor_window"
  deadline=$(($(now_ms) + 5000))
  until [ -z "$(runuser -u "$user" -- env DISPLAY=":$display" timeout 5 xclip -o -selection clipboard 2>/dev/null)" ]; do
    [ "$(now_ms)" -lt "$deadline" ] || fail "the clipboard still holds the copy 5 s after switching away: $(tail -n +"$clipboard_log_from" "$home/agent.log" | grep -a "Shotblock" | grep -av captureAppKill | tail -8)"
    sleep 0.05
  done
  echo "   copied \"secret\" in vmware-view; empty $(seconds_since "$start") s after the editor came to the front"
}

# Pages that may not reach the agent: one of an origin outside AllowedOrigins, one whose own name
# was made to resolve to 127.0.0.1 (DNS rebinding).
step_refusals() {
  step refusals "an origin outside AllowedOrigins and a rebinding name are refused"
  local replies code
  replies=$(run_page "$home" "http://localhost:$page_port/index.html?agent=https://localhost:$port")
  [ "$(reply_of "$replies" healthCheck)" = "refused TypeError" ] || fail "the page of http://localhost:$page_port reached the agent: $replies"
  code=$(runuser -u "$user" -- curl -s -o /dev/null -w '%{http_code}' -X POST -H "Origin: http://localhost:$page_port" \
    "https://localhost:$port/healthCheck" -d '{}')
  [ "$code" = 403 ] || fail "a request from http://localhost:$page_port got $code, not 403"
  echo "   page of http://localhost:$page_port: healthCheck refused TypeError (the agent answers its origin 403)"
  replies=$(run_page "$home" "http://rebound.example:$page_port/index.html?agent=https://rebound.example:$port" \
    --host-resolver-rules="MAP rebound.example 127.0.0.1")
  [ "$(reply_of "$replies" healthCheck)" = "refused TypeError" ] || fail "a page on rebound.example reached the agent: $replies"
  code=$(runuser -u "$user" -- curl -s -o /dev/null -w '%{http_code}' -X POST -H "Host: rebound.example:$port" \
    "https://localhost:$port/healthCheck" -d '{}')
  [ "$code" = 421 ] || fail "Host rebound.example got $code, not 421"
  echo "   page of rebound.example: refused TypeError (the certificate names localhost only; Host rebound.example gets 421)"
}

step_end_stand_ins() {
  step end_stand_ins "the stand-in windows close"
  local pid
  for pid in $stand_in_pids; do kill -TERM "$pid" 2>/dev/null; done
  for pid in $stand_in_pids; do wait "$pid" 2>/dev/null; done
  stand_in_pids=""
  echo "   closed"
}

step_verify_installed_units() {
  step units "systemd-analyze verify of the installed units"
  mkdir -m 700 "$work/verify-runtime"
  local out
  out=$(systemd-analyze verify "$vigil_unit" 2>&1) || fail "$vigil_unit: $out"
  [ -z "$(grep -F wardhost <<< "$out")" ] || fail "$vigil_unit: $out"
  local renewal
  for renewal in $(grep -E '/systemd/system/wardhost-trust-(renew|members)\.(service|timer|path)$' "$work/files"); do
    out=$(systemd-analyze verify "$renewal" 2>&1) || fail "$renewal: $out"
    [ -z "$(grep -F wardhost <<< "$out")" ] || fail "$renewal: $out"
  done
  out=$(XDG_RUNTIME_DIR="$work/verify-runtime" systemd-analyze --user verify "$agent_unit" 2>&1) ||
    fail "$agent_unit: $out"
  [ -z "$(grep -F wardhost <<< "$out")" ] || fail "$agent_unit: $out"
  echo "   all clean (the sentinel's, the agent's, the renewal's service and timer, the members' service and path)"
}

# The words of the directive $2 (ExecStart, Environment) of the unit file $1 into the array named
# $3. The units use no prefixes, quoting or specifiers; a unit that does fails here rather than run
# differently from systemd.
unit_words() {
  local line
  line=$(unit_value "$1" "$2")
  case $line in
    [-@:+!]* | *\"* | *\'* | *\$* | *%*) fail "$1: $2=$line has a form this test does not run" ;;
  esac
  read -ra "$3" <<< "$line"
}

step_vigil() {
  step vigil "the sentinel as root, as $(basename "$vigil_unit") runs it"
  if [ ! -e /sys/kernel/btf/vmlinux ]; then
    echo "   not run: the kernel has no BTF, the sentinel cannot load its programs here"
    return 0
  fi
  local command caps bounding=-all cap no_new_privs=()
  unit_words "$vigil_unit" ExecStart command
  caps=$(unit_value "$vigil_unit" CapabilityBoundingSet)
  for cap in $caps; do
    cap=${cap,,}
    bounding+=",+${cap#cap_}"
  done
  [ "$(unit_value "$vigil_unit" NoNewPrivileges)" = yes ] && no_new_privs=(--no-new-privs)
  echo "   ExecStart: ${command[*]}"
  echo "   CapabilityBoundingSet: ${caps:-(all)}"
  local start
  start=$(now_ms)
  if [ -n "$caps" ]; then
    setpriv --bounding-set="$bounding" "${no_new_privs[@]}" -- "${command[@]}" > "$work/vigil.out" 2>&1 &
  else
    setpriv "${no_new_privs[@]}" -- "${command[@]}" > "$work/vigil.out" 2>&1 &
  fi
  vigil_pid=$!
  # Ready once it reports the end of a watched program: a short-lived program whose path holds
  # "Filigro" and that exits with status 0 (a normal end, which sets off nothing).
  mkdir -p "$work/probe"
  cp /bin/true "$work/probe/Filigro-probe"
  local deadline=$(($(now_ms) + 10000))
  until grep -qF "$work/probe/Filigro-probe exited with 0" "$work/vigil.out"; do
    kill -0 "$vigil_pid" 2>/dev/null || fail "the sentinel ended: $(tail -3 "$work/vigil.out")"
    [ "$(now_ms)" -lt "$deadline" ] || fail "the sentinel reported no exit of a watched program within 10 s"
    "$work/probe/Filigro-probe"
    sleep 0.05
  done
  vigil_ready_seconds=$(seconds_since "$start")
  [ "$(user_of "$vigil_pid")" = root ] || fail "the sentinel does not run as root"
  echo "   runs as root (pid $vigil_pid); first event reported $vigil_ready_seconds s after its start"
  echo "   install to sentinel running: $install_seconds s + $vigil_ready_seconds s"
}

step_user() {
  step user "a fresh unprivileged user $user, ServicePort in its own settings file"
  # Made after the install, as an administrator makes one: wardhost-trust-members.path sees
  # /etc/passwd change and starts its service, run here as that unit says.
  useradd -m -s /bin/sh "$user" || fail "useradd failed"
  [ -L /etc/systemd/system/paths.target.wants/wardhost-trust-members.path ] || fail "the members' path unit is not enabled"
  local unit command
  unit=$(grep -E '/systemd/system/wardhost-trust-members\.service$' "$work/files" | head -1)
  [ -n "$unit" ] || fail "no wardhost-trust-members.service in the package"
  unit_words "$unit" ExecStart command
  "${command[@]}" > "$work/members.log" 2>&1 || fail "${command[*]} failed: $(tail -3 "$work/members.log")"
  id -nG "$user" | tr ' ' '\n' | grep -qx wardhost || fail "$user did not join the group wardhost: $(cat "$work/members.log")"
  ! id -nG nobody | tr ' ' '\n' | grep -qx wardhost || fail "the system account nobody joined the group wardhost"
  home=$(getent passwd "$user" | cut -d: -f6)
  port=$(/usr/bin/python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
  page_port=$(/usr/bin/python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
  settings="$home/.config/wardhost/com.kalvori.localwardhost.plist"
  # Written as the user, with the installed tool: the user's file overrides the system-wide one.
  runuser -u "$user" -- mkdir -p "$home/.config/wardhost" &&
    runuser -u "$user" -- /usr/bin/wardhost-settings "$settings" set-int ServicePort "$port" &&
    runuser -u "$user" -- /usr/bin/wardhost-settings "$settings" set LogFile "$home/agent.log" &&
    runuser -u "$user" -- /usr/bin/wardhost-settings "$settings" set-list AllowedOrigins "http://127.0.0.1:$page_port" ||
    fail "wardhost-settings could not write $settings as $user"
  echo "   uid $(id -u "$user") (joined the group wardhost by the members' unit), home $home, ServicePort $port, AllowedOrigins http://127.0.0.1:$page_port"
}

step_session() {
  step session "the agent as $user in a session of its own, as $(basename "$agent_unit") runs it"
  runtime="$work/runtime"
  mkdir -m 700 "$runtime" && chown "$user:" "$runtime"
  # Xvfb as the user, on a display number it picks itself and writes to the pipe when ready.
  mkfifo "$work/display"
  runuser -u "$user" -- Xvfb -displayfd 3 -nolisten tcp -noreset -screen 0 1280x800x24 3>"$work/display" \
    > "$work/xvfb.log" 2>&1 &
  xvfb_pid=$!
  read -r -t 15 display < "$work/display" || fail "Xvfb did not start"
  # Two outputs side by side: the watermark must cover each.
  mkfifo "$work/monitors"
  DISPLAY=":$display" "$monitors_tool" 640x800+0+0 640x800+640+0 > "$work/monitors" 2>"$work/monitors.log" &
  monitors_pid=$!
  local ready=""
  read -r -t 10 ready < "$work/monitors"
  [ "$ready" = ready ] || fail "x11_monitors did not set the monitors: $(cat "$work/monitors.log")"

  local command environment
  unit_words "$agent_unit" ExecStart command
  unit_words "$agent_unit" Environment environment
  echo "   display :$display; ExecStart: ${command[*]}; Environment: ${environment[*]:-(none)}"
  local start
  start=$(now_ms)
  agent_start=$start
  runuser -u "$user" -- env -i HOME="$home" USER="$user" LOGNAME="$user" SHELL=/bin/sh \
    PATH=/usr/local/bin:/usr/bin:/bin DISPLAY=":$display" XDG_RUNTIME_DIR="$runtime" \
    "${session_environment[@]}" "${environment[@]}" \
    dbus-run-session -- sh -c 'openbox >/dev/null 2>&1 & xcompmgr >/dev/null 2>&1 & exec "$@"' sh "${command[@]}" \
    > "$work/agent.out" 2>&1 &
  session_pid=$!
  agent_pid=$(wait_for_program "${command[0]}" "$user" 20) ||
    fail "the agent did not start as $user; running:
$(list_programs)"
  echo "   agent runs as $user (pid $agent_pid), found $(seconds_since "$start") s after the start"
  local answer
  scheme=https
  local deadline=$(($(now_ms) + 15000))
  # Asked as the user: the agent serves its own user's connections only. curl checks the agent's
  # certificate against the system store, where the package put the machine's authority.
  until answer=$(runuser -u "$user" -- curl -s --max-time 2 -X POST "$scheme://localhost:$port/healthCheck" -d '{}') &&
      [ "$answer" = '{"msg":"success"}' ]; do
    kill -0 "$agent_pid" 2>/dev/null || fail "the agent ended: $(tail -3 "$work/agent.out")"
    [ "$(now_ms)" -lt "$deadline" ] || fail "no answer to POST $scheme://localhost:$port/healthCheck within 15 s: $(runuser -u "$user" -- curl -sS --max-time 2 -X POST "$scheme://localhost:$port/healthCheck" -d '{}' 2>&1 | tail -1)"
    sleep 0.1
  done
  echo "   POST $scheme://localhost:$port/healthCheck answered $answer $(seconds_since "$start") s after the start (certificate verified)"
}

# The agent keeps its watchdog running, started from the package's module folder.
step_watchdog() {
  step watchdog "the agent starts Hostkeeper from $lib/Library/Internet Plug-Ins"
  local pid
  pid=$(wait_for_program "$lib/Library/Internet Plug-Ins/Hostkeeper.app/Contents/MacOS/Hostkeeper" "$user" 5) ||
    fail "no Hostkeeper of $user within 5 s"
  echo "   Hostkeeper runs as $user (pid $pid)"
}

# A module run: the watermark overlay and its companion, as the user.
step_modules() {
  step modules "POST /moduleRun with a watermark policy"
  local answer
  answer=$(runuser -u "$user" -- curl -s --max-time 10 -X POST "$scheme://localhost:$port/moduleRun" \
    -d '{"module":["watermark"],"watermark":{"text":"install test"}}') || fail "POST /moduleRun failed"
  echo "   answer: $answer"
  local program pid
  for program in Filigro TendrilW; do
    pid=$(wait_for_program "$lib/Library/Internet Plug-Ins/$program.app/Contents/MacOS/$program" "$user" 10) ||
      fail "$program of $user did not start"
    echo "   $program runs as $user (pid $pid)"
  done
}

step_remove() {
  step remove "apt-get remove: every program of every user ends within 5 s"
  echo "   running before:"
  list_programs
  local -A names=() ended=()
  local pid
  for pid in $(running_from "$lib"); do names[$pid]=$(basename "$(readlink "/proc/$pid/exe")"); done
  [ "${#names[@]}" -gt 0 ] || fail "nothing of the package runs"
  # Times count from the start of the package's removal script, which makes the stop markers first;
  # apt-get's own preparation before it (reading the package lists and dpkg's database) is shown apart.
  local apt_start start="" apt_pid apt_status="" marker="$lib/Library/Internet Plug-Ins/a"
  apt_start=$(now_ms)
  apt-get remove "${apt_options[@]}" wardhost > "$work/remove.log" 2>&1 &
  apt_pid=$!
  # Until every program has ended (its /proc entry gone or a zombie) and apt-get is done.
  while :; do
    if [ -z "$start" ] && [ -e "$marker" ]; then
      start=$(now_ms)
      echo "   the removal script made the stop markers $(seconds_since "$apt_start") s after apt-get started"
    fi
    for pid in "${!names[@]}"; do
      [ -n "${ended[$pid]:-}" ] || [ -e "/proc/$pid/exe" ] || ended[$pid]=$(seconds_since "${start:-$apt_start}")
    done
    if [ -z "$apt_status" ] && ! kill -0 "$apt_pid" 2>/dev/null; then
      wait "$apt_pid"
      apt_status=$?
      apt_seconds=$(seconds_since "$apt_start")
    fi
    [ "${#ended[@]}" -eq "${#names[@]}" ] && [ -n "$apt_status" ] && break
    [ $(($(now_ms) - apt_start)) -lt 60000 ] || break
    sleep 0.05
  done
  local last=0 late="" slow=""
  for pid in "${!names[@]}"; do
    echo "   ${names[$pid]} ($pid) ended after ${ended[$pid]:-(still running after 60 s)}"
    [ -n "${ended[$pid]:-}" ] || { late+=" ${names[$pid]}"; continue; }
    [ $((10#${ended[$pid]/./})) -le "$last" ] || last=$((10#${ended[$pid]/./}))
    # The programs that watch the stop markers end by themselves within 2 s; the sentinel and the
    # alert windows are ended by the removal script afterwards.
    case ${names[$pid]} in
      com.kalvori.localwardhost.Vigil | VigilAlert | Haltnote) ;;
      *) [ $((10#${ended[$pid]/./})) -le 200 ] || slow+=" ${names[$pid]} (${ended[$pid]} s)" ;;
    esac
  done
  echo "   the last program ended $((last / 100)).$(printf %02d $((last % 100))) s after the markers; apt-get remove returned $apt_status after ${apt_seconds:-?} s"
  [ "${apt_status:-1}" -eq 0 ] || fail "apt-get remove failed"
  [ -n "$start" ] || fail "the removal script made no stop marker"
  [ -z "$late" ] || fail "still running:$late"
  [ -z "$slow" ] || fail "ended more than 2 s after the stop markers:$slow"
  [ "$last" -le 500 ] || fail "the programs took more than 5 s to end"
  [ -z "$(running_from "$lib")" ] || fail "a program of the package runs again: $(list_programs)"
  [ -e /etc/wardhost/com.kalvori.localwardhost.plist ] || fail "the removal took the conffile (only a purge does)"
  [ ! -e "$lib" ] || fail "$lib is left after the removal: $(find "$lib" | head -5)"
}

step_purge() {
  step purge "apt-get purge: nothing of the package is left"
  apt-get purge "${apt_options[@]}" wardhost > "$work/purge.log" 2>&1 || fail "apt-get purge failed"
  [ "$(package_state)" = "" ] || [ "$(package_state)" = "unknown ok not-installed" ] ||
    fail "dpkg still knows the package: $(package_state)"
  local path left=()
  while IFS= read -r path; do
    [ "$path" != /. ] || continue
    [ -e "$path" ] || [ -L "$path" ] || continue
    grep -qxF -- "$path" "$work/existing-before" || left+=("$path")
  done < "$work/files"
  [ "${#left[@]}" -eq 0 ] || fail "left after the purge: ${left[*]}"
  [ ! -e /etc/wardhost ] || fail "/etc/wardhost is left: $(ls -A /etc/wardhost)"
  local enabled
  enabled=$(find /etc/systemd /var/lib/systemd/deb-systemd-helper-enabled /var/lib/systemd/deb-systemd-user-helper-enabled \
    /var/lib/systemd/deb-systemd-helper-masked /var/lib/systemd/deb-systemd-user-helper-masked \
    -name '*wardhost*' 2>/dev/null)
  [ -z "$enabled" ] || fail "unit enablement left: $enabled"
  echo "   $(wc -l < "$work/files") paths of the package, none left but the $(wc -l < "$work/existing-before") shared folders"
}

# There is no systemd here: a stand-in for its D-Bus service (tests/platform/apps/systemd_mock.py)
# on a private bus tells the agent what systemd would, the sentinel's unit enabled and active (with
# the sentinel's pid when it runs), and the session gets that bus as its system bus. The bus runs as
# the user: the agent is its only client besides the stand-in.
step_system_bus() {
  step system_bus "a stand-in for systemd on a private system bus: $(basename "$vigil_unit") enabled and active"
  local template="$here/../platform/apps/systemd_mock.py"
  [ -r "$template" ] || fail "no systemd stand-in at $template"
  mkdir -m 755 "$work/bus" && chown "$user:" "$work/bus"
  cp "$template" "$work/bus/systemd_mock.py" && chmod 644 "$work/bus/systemd_mock.py"
  mkfifo "$work/bus-address"
  runuser -u "$user" -- dbus-daemon --session --nofork --nopidfile --print-address=3 3>"$work/bus-address" \
    > "$work/system-bus.log" 2>&1 &
  system_bus_pid=$!
  local address
  read -r -t 15 address < "$work/bus-address" || fail "the private bus did not start"
  local active=active main_pid=${vigil_pid:-0}
  [ -n "$vigil_pid" ] || active=inactive
  runuser -u "$user" -- env DBUS_SYSTEM_BUS_ADDRESS="$address" /usr/bin/python3 -m dbusmock --system \
    -t "$work/bus/systemd_mock.py" -l "$work/bus/systemd-calls.log" \
    -p "{\"units\": {\"$(basename "$vigil_unit")\": {\"UnitFileState\": \"enabled\", \"ActiveState\": \"$active\", \"MainPID\": $main_pid}}}" \
    > "$work/systemd-mock.log" 2>&1 &
  systemd_mock_pid=$!
  local deadline=$(($(now_ms) + 15000))
  until runuser -u "$user" -- dbus-send --bus="$address" --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
      org.freedesktop.DBus.NameHasOwner string:org.freedesktop.systemd1 2>/dev/null | grep -q "boolean true"; do
    kill -0 "$systemd_mock_pid" 2>/dev/null || fail "the systemd stand-in ended: $(tail -3 "$work/systemd-mock.log")"
    [ "$(now_ms)" -lt "$deadline" ] || fail "the systemd stand-in did not come up within 15 s"
    sleep 0.1
  done
  session_environment+=("DBUS_SYSTEM_BUS_ADDRESS=$address")
  echo "   $address; the unit is $active (MainPID $main_pid)"
}

# A protected client may run while the sentinel is active: the agent's monitor checks the unit and
# the sentinel's process every second and leaves the client alone (no alert, no forced end).
step_client_kept() {
  step client_kept "a stand-in VMware client (vmware-view) keeps running while the sentinel runs"
  if [ -z "$vigil_pid" ]; then
    echo "   not run: no sentinel here"
    return 0
  fi
  mkdir -p "$work/client"
  cp /bin/sleep "$work/client/vmware-view"
  local before
  before=$(grep -ac "Vigil_Log\] - didFinishWithResult" "$home/agent.log")
  runuser -u "$user" -- "$work/client/vmware-view" 600 &
  client_pid=$!
  sleep 3.5
  # The monitor saw the protected client: each tick asks for the sentinel's activation, which the
  # active unit answers as finished (on a loaded machine the log may trail a little).
  local deadline=$(($(now_ms) + 5000))
  until [ "$(grep -ac "Vigil_Log\] - didFinishWithResult" "$home/agent.log")" -gt "$before" ]; do
    [ "$(now_ms)" -lt "$deadline" ] || break
    sleep 0.1
  done
  [ "$(grep -ac "Vigil_Log\] - didFinishWithResult" "$home/agent.log")" -gt "$before" ] ||
    fail "the agent's monitor did not take vmware-view for a protected client: $(grep -a "Vigil\|checkModuleState" "$home/agent.log" | tail -8)"
  kill -0 "$client_pid" 2>/dev/null || fail "the client was ended while the sentinel runs: $(grep -a forceTerminate "$home/agent.log" | tail -2)"
  ! grep -aq "forceTerminate protectApp" "$home/agent.log" || fail "the agent force-ended the client: $(grep -a forceTerminate "$home/agent.log" | tail -2)"
  [ -z "$(running_from "$lib/Library/Internet Plug-Ins/VigilAlert.app")" ] || fail "the extension alert is shown"
  echo "   vmware-view (pid $client_pid) ran 3.5 s (three monitor ticks): not ended, no alert"
}

# The sentinel's answer to a forced end of a module: Filigro killed with SIGKILL, and the sentinel
# ends the protected client by its Linux name.
step_sentinel_ends_client() {
  step sentinel_ends_client "Filigro killed with SIGKILL: the sentinel ends vmware-view"
  if [ -z "${client_pid:-}" ]; then
    echo "   not run: no sentinel here"
    return 0
  fi
  local filigro start
  filigro=$(wait_for_program "$lib/Library/Internet Plug-Ins/Filigro.app/Contents/MacOS/Filigro" "$user" 5) ||
    fail "no Filigro of $user runs"
  start=$(now_ms)
  kill -KILL "$filigro"
  local deadline=$((start + 5000))
  while [ -e "/proc/$client_pid/exe" ] && [ "$(cut -d' ' -f3 "/proc/$client_pid/stat" 2>/dev/null)" != Z ]; do
    [ "$(now_ms)" -lt "$deadline" ] || fail "vmware-view still runs 5 s after Filigro's forced end: $(tail -5 "$work/vigil.out")"
    sleep 0.02
  done
  wait "$client_pid" 2>/dev/null
  echo "   vmware-view ended $(seconds_since "$start") s after the kill"
  grep -a "vmware-view" "$work/vigil.out" | head -3 | sed 's/^/   sentinel: /'
}

steps=(
  leftovers
  step_install
  step_trust
  step_renew
  step_verify_installed_units
  step_vigil
  step_user
  step_system_bus
  step_session
  step_user_store
  step_shell_extension
  step_watchdog
  step_page_server
  step_page_untrusted
  step_page
  step_watermark_on_screen
  step_capture_tool
  step_clipboard
  step_refusals
  step_end_stand_ins
  step_modules
  step_client_kept
  step_sentinel_ends_client
  step_remove
  step_untrusted
  step_purge
  step_purged_trust
)
for s in "${steps[@]}"; do "$s"; done
