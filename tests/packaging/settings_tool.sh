#!/usr/bin/env bash
# wardhost-settings on a throw-away file: each command's value read back, the other keys kept, and
# wrong command lines refused.
#
#   settings_tool.sh WARDHOST_SETTINGS
set -uo pipefail

tool=$1
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
file=$dir/settings.plist
status=0

check() {  # description, expected output, command...
  local what=$1 want=$2
  shift 2
  local got
  got=$("$@" 2>&1)
  if [ "$got" != "$want" ]; then
    echo "FAIL: $what: \"$got\", not \"$want\""
    status=1
  else
    echo "ok: $what"
  fi
}

"$tool" "$file" set LogFile /tmp/agent.log || status=1
"$tool" "$file" set-int ServicePort 52773 || status=1
"$tool" "$file" set-list AllowedOrigins https://portal.example.com 'https://admin.example:8443' || status=1
check "a string" /tmp/agent.log "$tool" "$file" get LogFile
check "an integer" 52773 "$tool" "$file" get ServicePort
check "a list, one a line" $'https://portal.example.com\nhttps://admin.example:8443' "$tool" "$file" get AllowedOrigins
grep -q '<array>' "$file" || { echo "FAIL: no array in the file"; status=1; }

"$tool" "$file" set-list AllowedOrigins || status=1
check "an empty list" "" "$tool" "$file" get AllowedOrigins
"$tool" "$file" get AllowedOrigins >/dev/null || { echo "FAIL: an empty list reads as absent"; status=1; }
check "the other keys kept" 52773 "$tool" "$file" get ServicePort
[ "$(stat -c %a "$file")" = 600 ] || { echo "FAIL: a new file is not the owner's only"; status=1; }

"$tool" "$file" set-list >/dev/null 2>&1
[ $? -eq 2 ] || { echo "FAIL: set-list without a key is not a usage error"; status=1; }
exit $status
