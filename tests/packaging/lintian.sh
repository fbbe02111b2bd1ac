#!/usr/bin/env bash
# lintian on the package scripts/package built: no error and no warning. A tag that cannot be fixed
# is overridden in debian/wardhost.lintian-overrides, with its reason there, and listed in README.md
# ("Package"); overridden tags are shown, not counted.
#
#   lintian.sh DEB_DIR VERSION
set -uo pipefail

deb=$(ls "$1"/wardhost_"$2"-*.deb 2>/dev/null | tail -1)
if [ -z "$deb" ]; then
  echo "SKIP: no package wardhost_$2-*.deb in $1: run scripts/package first"
  exit 77
fi
if ! command -v lintian >/dev/null; then
  echo "SKIP: lintian is missing (scripts/setup installs it)"
  exit 77
fi
echo "lintian --display-info --show-overrides $(basename "$deb")"
output=$(lintian --display-info --show-overrides "$deb" 2>&1)
status=$?
[ -z "$output" ] || echo "$output"
# E: errors, W: warnings; I: (information), N: (notes) and O: (overridden) do not count.
counted=$(grep -E '^[EW]: ' <<< "$output")
if [ -n "$counted" ] || [ "$status" -gt 1 ]; then
  echo "FAIL: lintian reports $(grep -c '^E: ' <<< "$output") error(s), $(grep -c '^W: ' <<< "$output") warning(s) (exit status $status)"
  exit 1
fi
echo "no errors or warnings"
