// The main loop is GLib's default main context; work posted from other threads is queued as idle
// sources on it.
#include "platform/run_loop.h"

#include <glib-unix.h>
#include <glib.h>

#include <csignal>

#include <algorithm>
#include <cmath>

namespace platform {
namespace {

GMainLoop* mainLoop() {
  static GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  return loop;
}

}  // namespace

void RunLoop::run() { g_main_loop_run(mainLoop()); }

void RunLoop::runUntilQuitSignal() {
  auto quitOnSignal = [](gpointer) -> gboolean {
    RunLoop::quit();
    return G_SOURCE_CONTINUE;
  };
  const guint term = g_unix_signal_add(SIGTERM, quitOnSignal, nullptr);
  const guint interrupt = g_unix_signal_add(SIGINT, quitOnSignal, nullptr);
  run();
  g_source_remove(term);
  g_source_remove(interrupt);
}

void RunLoop::handleSignal(int signal, std::function<void()> onSignal) {
  g_unix_signal_add_full(
      G_PRIORITY_DEFAULT, signal,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_CONTINUE;
      },
      new std::function<void()>(std::move(onSignal)),
      [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

void RunLoop::quit() { g_main_loop_quit(mainLoop()); }

void RunLoop::post(std::function<void()> work) {
  auto* heap = new std::function<void()>(std::move(work));
  // Always queued, also when called on the main thread, so posted work never runs re-entrantly.
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      heap, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

// A timer with a tolerance is a source of its own: it asks the loop to wake at the end of its
// window, and is ready whenever the loop wakes after its due time, so that every timer whose due
// time has come runs in the wake-up the earliest window end caused.
struct RepeatingTimer::TolerantSource {
  GSource base;
  gint64 intervalUs;
  gint64 toleranceUs;
  gint64 dueUs;  // monotonic time of the next tick

  static gboolean prepare(GSource* source, gint* timeout) {
    auto* self = reinterpret_cast<TolerantSource*>(source);
    const gint64 now = g_source_get_time(source);
    if (now >= self->dueUs) {
      *timeout = 0;
      return TRUE;
    }
    // The loop's timeout is in milliseconds: not before the due time (rounded up), and by the end of
    // the window (rounded down) when the window is wide enough for both.
    const gint64 earliest = (self->dueUs - now + 999) / 1000;
    const gint64 latest = (self->dueUs + self->toleranceUs - now) / 1000;
    *timeout = static_cast<gint>(std::min<gint64>(std::max(earliest, latest), G_MAXINT));
    return FALSE;
  }

  static gboolean check(GSource* source) {
    return g_source_get_time(source) >= reinterpret_cast<TolerantSource*>(source)->dueUs;
  }

  static gboolean dispatch(GSource* source, GSourceFunc callback, gpointer data) {
    auto* self = reinterpret_cast<TolerantSource*>(source);
    const gint64 now = g_source_get_time(source);
    // The schedule stays put (a late wake-up does not delay the ticks after it), except after a tick
    // held up past the end of the next one's window as well (the main thread was busy): the missed
    // ticks are not replayed, and the next is due one interval from now. A next tick whose window is
    // still open runs in the following iteration, as its window allows; with a tolerance as wide as
    // the interval, a wake-up at the end of one window is the start of the next.
    self->dueUs += self->intervalUs;
    if (self->dueUs + self->toleranceUs < now) self->dueUs = now + self->intervalUs;
    return callback(data);
  }
};

RepeatingTimer::RepeatingTimer(double intervalSeconds, std::function<void()> tick, double toleranceSeconds)
    : tick_(std::move(tick)) {
  if (!(toleranceSeconds > 0)) {
    const double ms = std::max(1.0, std::round(intervalSeconds * 1000.0));
    // g_timeout_add schedules the next tick one interval after the previous dispatch, so ticks missed
    // while the main thread was busy are dropped rather than replayed.
    sourceId_ = g_timeout_add(static_cast<guint>(ms), reinterpret_cast<GSourceFunc>(&RepeatingTimer::onTick), this);
    return;
  }
  static GSourceFuncs funcs{&TolerantSource::prepare, &TolerantSource::check, &TolerantSource::dispatch, nullptr,
                            nullptr, nullptr};
  GSource* source = g_source_new(&funcs, sizeof(TolerantSource));
  auto* tolerant = reinterpret_cast<TolerantSource*>(source);
  tolerant->intervalUs = std::max<gint64>(1000, std::llround(intervalSeconds * 1e6));
  tolerant->toleranceUs = std::min(tolerant->intervalUs, static_cast<gint64>(std::llround(toleranceSeconds * 1e6)));
  tolerant->dueUs = g_get_monotonic_time() + tolerant->intervalUs;
  g_source_set_callback(source, reinterpret_cast<GSourceFunc>(&RepeatingTimer::onTick), this, nullptr);
  sourceId_ = g_source_attach(source, nullptr);
  g_source_unref(source);  // the main context holds it until invalidate() removes it
}

RepeatingTimer::~RepeatingTimer() { invalidate(); }

void RepeatingTimer::invalidate() {
  if (sourceId_ != 0) {
    g_source_remove(sourceId_);
    sourceId_ = 0;
  }
}

int RepeatingTimer::onTick(void* self) {
  auto* timer = static_cast<RepeatingTimer*>(self);
  // The tick may invalidate (or destroy) this timer; copy what is needed first.
  auto tick = timer->tick_;
  tick();
  return G_SOURCE_CONTINUE;
}

}  // namespace platform
