#!/usr/bin/env bash
# systemd-analyze verify of the package's unit files, as they are in the source tree.
#
#   verify_units.sh DEBIAN_DIR BUILD_ROOT
#
# The units name the installed programs under /usr/lib/wardhost, which a build machine does not
# have, and verify fails on an ExecStart= that is not executable. So each unit is checked as a
# copy whose /usr/lib/wardhost paths point at the same programs in this build's install-root
# mirror (BUILD_ROOT, build/root): every directive is checked as written, and the program a unit
# starts must exist in the build. The install test verifies the installed units again.
# Any line systemd-analyze prints about the units fails the test, warnings included (an unknown
# or misspelt directive is only a warning to it).
set -uo pipefail

debian=$1
root=$2
if ! command -v systemd-analyze >/dev/null; then
  echo "SKIP: systemd-analyze is missing (Debian package systemd)"
  exit 77
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -m 700 "$work/runtime"

# Where the package puts each folder (left), and the same folder in the build's mirror (right).
prefixes=(
  "/usr/lib/wardhost/SystemExtensions|$root/Applications/Wardhost.app/Contents/Library/SystemExtensions"
  "/usr/lib/wardhost/trust/|$(cd "$debian/.." && pwd)/packaging/trust/"
  "/usr/lib/wardhost/|$root/"
)

# Copies the unit file $1 to $work/$2 with its paths moved into the build.
copy_unit() {
  local expression=()
  for pair in "${prefixes[@]}"; do expression+=(-e "s|${pair%%|*}|${pair#*|}|g"); done
  sed "${expression[@]}" "$1" > "$work/$2"
}

status=0
# unit file in debian/ | name it is installed as | systemd-analyze scope
units=(
  "wardhost.wardhost-vigil.service|wardhost-vigil.service|--system"
  "wardhost.user.service|wardhost.service|--user"
  "wardhost.wardhost-trust-renew.service|wardhost-trust-renew.service|--system"
  "wardhost.wardhost-trust-renew.timer|wardhost-trust-renew.timer|--system"
  "wardhost.wardhost-trust-members.service|wardhost-trust-members.service|--system"
  "wardhost.wardhost-trust-members.path|wardhost-trust-members.path|--system"
)
for entry in "${units[@]}"; do
  IFS='|' read -r source name scope <<< "$entry"
  copy_unit "$debian/$source" "$name"
  # The program the copy starts: the check must not pass because the path was left unchanged.
  exec_path=$(sed -nE 's/^ExecStart=[-@:+!]*([^ ]+).*/\1/p' "$work/$name")
  if [[ $name != *.timer && $name != *.path ]] && [ ! -x "$exec_path" ]; then
    echo "FAIL: $source: ExecStart=$exec_path is no program of this build"
    status=1
    continue
  fi
  output=$(cd "$work" && XDG_RUNTIME_DIR="$work/runtime" systemd-analyze "$scope" verify "./$name" 2>&1)
  result=$?
  # Lines about other units of the machine (their dependencies are loaded too) are shown, not counted.
  ours=$(grep -F -e "$name" -e "$work" <<< "$output")
  echo "$source ($scope): systemd-analyze exit status $result"
  [ -z "$output" ] || sed 's/^/  /' <<< "$output"
  if [ "$result" -ne 0 ] || [ -n "$ours" ]; then
    echo "FAIL: $source"
    status=1
  fi
done
exit $status
