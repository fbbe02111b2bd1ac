// The main-thread run loop (GLib's default main context), its repeating timers and a way to post
// work to it from any thread.
#pragma once

#include <functional>
#include <memory>

namespace platform {

class RunLoop {
 public:
  // Runs the main loop on the calling thread until quit() is called.
  static void run();
  // Runs the main loop until quit() is called or the process receives SIGTERM or SIGINT, then
  // returns normally (so destructors run and queued log lines are written). The signal handlers are
  // removed again before it returns. Every program's main() ends with this.
  static void runUntilQuitSignal();
  // Keeps `signal` (SIGHUP, SIGUSR1 or SIGUSR2) from ending the process: from the call on, the signal
  // runs `onSignal` on the main loop instead (once the loop runs). For background programs, where a
  // hang-up or a stray user signal must not end them. Call on the main thread.
  static void handleSignal(int signal, std::function<void()> onSignal);
  // Makes run() return. Safe from any thread.
  static void quit();
  // Runs `work` on the main loop's thread, in posting order. Safe from any thread.
  static void post(std::function<void()> work);
};

// A repeating timer on the main loop. The first tick comes one interval after scheduling, never at
// once. Ticks that fall due while the main thread is busy are not queued up and replayed.
//
// Without a tolerance (the default), each tick comes one interval after the previous one ran.
//
// With a tolerance, tick k is due k intervals after scheduling and runs at the earliest moment the
// main loop wakes between its due time and the tolerance after it: never before it is due, and no
// later than the tolerance (unless the main thread is busy then). Timers whose windows overlap thus
// run in one wake-up of the loop instead of one each, which is what the tolerance is for: a program
// that wakes several times a second for different timers wakes less often. A late tick does not move
// the ticks after it, unless it ran after the next one's window had passed as well: then the ticks it
// missed are dropped, and the next is due one interval after it ran.
//
// Create, invalidate and destroy on the main thread.
class RepeatingTimer {
 public:
  RepeatingTimer(double intervalSeconds, std::function<void()> tick, double toleranceSeconds = 0);
  ~RepeatingTimer();
  RepeatingTimer(const RepeatingTimer&) = delete;
  RepeatingTimer& operator=(const RepeatingTimer&) = delete;

  // Stops the timer for good; the tick is never called again. Idempotent.
  void invalidate();
  bool isValid() const { return sourceId_ != 0; }

 private:
  struct TolerantSource;
  static int onTick(void* self);
  unsigned sourceId_ = 0;
  std::function<void()> tick_;
};

}  // namespace platform
