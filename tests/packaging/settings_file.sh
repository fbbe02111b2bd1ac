#!/usr/bin/env bash
# The package's system-wide settings file (packaging/settings/, installed as
# /etc/wardhost/com.kalvori.localwardhost.plist), read by the programs' own property-list parser
# through wardhost-settings: the install layout's keys with their values, and none of the
# deployment's secrets or service values, which the package must not ship.
#
#   settings_file.sh WARDHOST_SETTINGS SETTINGS_FILE
set -uo pipefail

tool=$1
file=$2
status=0

# key | value the package sets
expected=(
  "ApplicationsDirectory|/usr/lib/wardhost/Applications"
  "PlugInsDirectory|/usr/lib/wardhost/Library/Internet Plug-Ins"
  "SystemExtensionsDirectory|/usr/lib/wardhost/SystemExtensions"
  "SystemExtensionUnit|wardhost-vigil.service"
  "AgentUnit|wardhost.service"
)
for entry in "${expected[@]}"; do
  key=${entry%%|*}
  want=${entry#*|}
  if ! got=$("$tool" "$file" get "$key" 2>&1); then
    echo "FAIL: $key is missing ($got)"
    status=1
  elif [ "$got" != "$want" ]; then
    echo "FAIL: $key is \"$got\", not \"$want\""
    status=1
  else
    echo "ok: $key = $got"
  fi
done

# Secrets and the values of one deployment: set by the deployer with wardhost-settings.
for key in SealingKey TLSPassphrase ChallengeAddend AnswerMarker BrantelDomain ServicePort LogFile; do
  if "$tool" "$file" get "$key" >/dev/null 2>&1; then
    echo "FAIL: the package sets $key"
    status=1
  fi
done

# Nothing but those keys: a key added to the file must be added above, with its reason.
count=$(grep -c '<key>' "$file")
if [ "$count" -ne "${#expected[@]}" ]; then
  echo "FAIL: the file has $count keys, the layout ${#expected[@]}"
  status=1
fi
exit $status
