#!/usr/bin/env bash
# Sums the run times of a build's tests from ctest's own lines ("Test #N: name ... Passed 1.23 sec"),
# a figure that, unlike the phase's wall-clock time, does not depend on how many run side by side.
# Prints the slowest tests and the sum.
#
#   bench/build/test_cost.sh BUILD_DIR [CTEST_ARGS...]      e.g. build -L unit -j4
#   bench/build/test_cost.sh --log CTEST_LOG                 sums an earlier run's output
#
# Tests that start programs look for and end processes by name machine-wide: on a shared machine
# run it inside a pid namespace of its own (unshare --pid --fork --mount-proc).
set -euo pipefail
top="${COST_TOP:-15}"
if [ "${1:-}" = "--log" ]; then
  log=$2
else
  dir=${1:?BUILD_DIR}; shift
  log=$(mktemp)
  trap 'rm -f "$log"' EXIT
  ctest --test-dir "$dir" "$@" > "$log" 2>&1 || true
fi
lines=$(grep -E '^ *[0-9]+/[0-9]+ Test +#[0-9]+: ' "$log" |
        sed -E 's/^ *[0-9]+\/[0-9]+ Test +#[0-9]+: ([^ ]+) .* ([0-9.]+) sec$/\2 \1/' || true)
echo "== slowest $top tests (s)"
printf '%s\n' "$lines" | sort -rn | head -n "$top" | awk '{ printf "%8.2f  %s\n", $1, $2 }'
printf '%s\n' "$lines" | awk '$1 ~ /^[0-9.]+$/ { s += $1; n++ } END { printf "== %d tests, %.1f s in all\n", n, s }'
grep -E 'tests passed|tests failed' "$log" || true
