// What tells one companion from another, as a table: the module it keeps running and where that
// module lives, its log lines, its check loop and intervals, the application it needs running, and
// which arguments the restarted module gets. One core (companion.h) runs every variant; the tables
// of Tendril, TendrilW and TendrilC are in tendril.h, tendrilw.h and tendrilc.h.
#pragma once

namespace watchdogs {

enum class CheckLoop {
  // Two main-loop timers: the module check (which does not look at the stop marker) and the
  // stop-marker check, each with its own interval.
  TwoTimers,
  // One main-loop timer whose check looks at the stop marker, then at the module.
  OneTimer,
  // A background thread of the scheduler (repeatOnThread): the whole check, a pause, and again, for
  // ever. A thread so that the check and the main loop never wait for each other: a slow restart
  // (spawning the module) holds up no main-loop work, and a busy main thread no check.
  Thread,
};

enum class RestartArguments {
  // The companion's own arguments after its program path; none when there are none.
  AfterProgramPath,
  // The companion's whole argument list, its program path first, when it has arguments beyond the
  // program path; none otherwise.
  WholeListWhenAny,
};

struct CompanionVariant {
  const char* programName;        // names the program in the log
  const char* bundleIdentifier;   // the companion's own; a second instance ends itself
  const char* watchedIdentifier;  // the module's, compared exactly
  const char* moduleExecutable;   // relative to the install directory

  // --- System-log lines; null: none ---
  struct Lines {
    const char* start;           // first thing at start
    const char* secondInstance;  // before a second instance ends
  } lines;

  CheckLoop checkLoop;
  double moduleCheckInterval;  // seconds: the module check's timer, or the thread's pause
  double markerCheckInterval;  // seconds: the stop-marker timer (TwoTimers only)

  // An application that must run for the companion to stay: each check first looks for it and
  // ends the companion when it does not run. Null: none.
  const char* requiredIdentifier;

  RestartArguments restartArguments;
};

// Whether a table names everything the core reads.
constexpr bool isComplete(const CompanionVariant& v) {
  return v.programName && v.bundleIdentifier && v.watchedIdentifier && v.moduleExecutable &&
         v.moduleCheckInterval > 0 && (v.checkLoop != CheckLoop::TwoTimers || v.markerCheckInterval > 0);
}

}  // namespace watchdogs
