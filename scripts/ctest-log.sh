# shellcheck shell=bash
# Reading ctest's logs, for scripts/test (sourced). A phase's counts come from ctest's console log
# (the closing "N tests failed out of T" line and its lists of tests that did not run and that
# failed); what a skipped test printed comes from the output log ctest writes of every test,
# Testing/Temporary/LastTest.log (the console shows no output of a skipped test).
#
# count_ctest_log adds one phase to these totals; print_summary prints them.
passed=0
failed=0
skipped=0
failures=()
skips=()
flaky=()
# Set by count_ctest_log: the tests of the phase that failed, for a run of them alone.
phase_failed_names=""
# A test that skips where scripts/setup has run as root fails the run unless a line of this file
# expects it (README.md, "Tests").
expected_skips_file="${expected_skips_file:-tests/expected_skips}"
strict_skips="${strict_skips:-0}"

# A test's name as the lists give it: ctest's name up to its first blank (a parameterised test's
# name goes on with "  # GetParam() = ...").
short_name() { printf '%s\n' "${1%% *}"; }

# Names (short) of the tests a console log lists as failed.
failed_names() {
  sed -n '/^The following tests FAILED:/,/^$/p' "$1" | sed -nE 's/^\s*[0-9]+ - (\S+) .*/\1/p'
}

# Full names of the tests a console log lists as skipped or disabled, one a line, each followed by a
# tab and "Skipped" or "Disabled".
skipped_names() {
  sed -n '/^The following tests did not run:/,/^$/p' "$1" |
    sed -nE 's/^\s*[0-9]+ - (.*) \((Skipped|Disabled)\)$/\1\t\2/p'
}

# The reason a skipped test gave, from the output log: the message of a GoogleTest skip (the lines
# between "file:line: Skipped" and "[  SKIPPED ]", joined), else a script's "SKIP: ..." line, else
# the last line it printed.
skip_reason() {
  local output=$1 test=$2
  [ -f "$output" ] || { echo "(no output log)"; return; }
  awk -v test="$test" '
    function chosen() {
      if (gtest != "") return gtest
      if (script != "") return script
      return last
    }
    !inside && /^[0-9]+\/[0-9]+ Test: / {
      name = $0; sub(/^[0-9]+\/[0-9]+ Test: /, "", name)
      if (name == test) { found = 1 }
      next
    }
    found && !inside && /^Output:$/ { inside = 1; getline; next }
    inside && /^<end of output>$/ { done = 1; exit }
    inside {
      if (collecting) {
        if (/^\[  SKIPPED \]/) { collecting = 0; next }
        line = $0; gsub(/^[ \t]+|[ \t]+$/, "", line)
        if (line != "") gtest = (gtest == "" ? line : gtest " / " line)
        next
      }
      if (/: Skipped$/) { collecting = 1; next }
      if (script == "" && /^SKIP: /) { script = substr($0, 7) }
      if ($0 ~ /[^ \t]/) last = $0
    }
    END {
      reason = (found ? chosen() : "")
      if (!found) reason = "(not in the output log)"
      else if (reason == "") reason = "(no reason printed)"
      print reason
    }' "$output"
}

# 0 when a line of the expected skips allows TEST (short name) skipping in PHASE for REASON. A line
# is: the phases (names joined with ",", or "*"), an extended regular expression the whole name
# must match, then one the reason must contain (the rest of the line); "#" starts a comment.
skip_expected() {
  local phase=$1 test=$2 reason=$3 phases pattern because
  [ -f "$expected_skips_file" ] || return 1
  while read -r phases pattern because; do
    [ -z "$phases" ] || [ "${phases:0:1}" = "#" ] && continue
    [ "$phases" = "*" ] || [[ ",$phases," == *",$phase,"* ]] || continue
    [[ $test =~ ^($pattern)$ ]] || continue
    [[ $reason =~ $because ]] && return 0
  done < "$expected_skips_file"
  return 1
}

# Counts one skip of PHASE: as skipped, or as a failure when skips fail the run and no line expects
# this one.
note_skip() {
  local phase=$1 test=$2 reason=$3
  if [ "$strict_skips" -eq 1 ] && ! skip_expected "$phase" "$test" "$reason"; then
    failed=$((failed + 1))
    failures+=("$phase: $test skipped, not listed in $expected_skips_file: $reason")
  else
    skipped=$((skipped + 1))
    skips+=("$phase: $test: $reason")
  fi
}

# Adds the counts of one ctest run to the totals: count_ctest_log PHASE CONSOLE_LOG OUTPUT_LOG.
# Returns 1 when ctest did not finish (counted as one failure).
count_ctest_log() {
  local phase=$1 log=$2 output=$3
  phase_failed_names=""
  local total fails
  total=$(sed -nE 's/.*tests passed, ([0-9]+) tests? failed out of ([0-9]+).*/\2/p' "$log" | tail -1)
  fails=$(sed -nE 's/.*tests passed, ([0-9]+) tests? failed out of ([0-9]+).*/\1/p' "$log" | tail -1)
  if [ -z "$total" ]; then
    if grep -q "No tests were found" "$log"; then return 0; fi
    failed=$((failed + 1)); failures+=("$phase: ctest did not finish"); return 1
  fi
  # Skipped tests are among the total and not among the failed; disabled ones are in neither.
  local test status reason ran_skipped=0
  while IFS=$'\t' read -r test status; do
    [ -n "$test" ] || continue
    if [ "$status" = Skipped ]; then
      ran_skipped=$((ran_skipped + 1))
      reason=$(skip_reason "$output" "$test")
    else
      reason="disabled (its DISABLED property)"
    fi
    note_skip "$phase" "$(short_name "$test")" "$reason"
  done < <(skipped_names "$log")
  passed=$((passed + total - fails - ran_skipped))
  if [ "$fails" -gt 0 ]; then
    phase_failed_names=$(failed_names "$log")
    if [ -z "$phase_failed_names" ]; then
      failed=$((failed + fails)); failures+=("$phase: $fails test(s) failed")
    fi
  fi
  return 0
}

# Counts the failed tests of PHASE after their run alone (console log RERUN_LOG, output log
# RERUN_OUTPUT): one that fails again is a failure, one that skips then is a skip, one that passes
# then counts as passed and is named as flaky.
count_rerun_log() {
  local phase=$1 rerun_log=$2 rerun_output=$3
  local still reskipped test full
  still=$(failed_names "$rerun_log")
  reskipped=$(skipped_names "$rerun_log")
  for test in $phase_failed_names; do
    full=$(awk -F'\t' -v t="$test" '{ n = $1; sub(/ .*/, "", n) } n == t { print $1; exit }' <<< "$reskipped")
    if grep -qxF "$test" <<< "$still"; then
      failed=$((failed + 1)); failures+=("$phase: $test")
    elif [ -n "$full" ]; then
      note_skip "$phase" "$test" "$(skip_reason "$rerun_output" "$full") (after failing once)"
    else
      passed=$((passed + 1)); flaky+=("$phase: $test (failed, then passed alone)")
    fi
  done
}

# The closing lines: each skip, flaky test and failure, then the counts.
print_summary() {
  local line
  for line in "${skips[@]+"${skips[@]}"}"; do echo "SKIPPED: $line"; done
  for line in "${flaky[@]+"${flaky[@]}"}"; do echo "FLAKY: $line"; done
  for line in "${failures[@]+"${failures[@]}"}"; do echo "FAILED: $line"; done
  echo "$passed passed, $failed failed, $skipped skipped"
}
