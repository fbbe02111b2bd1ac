// The main loop is GLib's default main context; work posted from other threads is queued as idle
// sources on it.
#include "platform/run_loop.h"

#include <glib-unix.h>
#include <glib.h>

#include <csignal>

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

RepeatingTimer::RepeatingTimer(double intervalSeconds, std::function<void()> tick) : tick_(std::move(tick)) {
  const double ms = std::max(1.0, std::round(intervalSeconds * 1000.0));
  // g_timeout_add schedules the next tick one interval after the previous dispatch, so ticks missed
  // while the main thread was busy are dropped rather than replayed.
  sourceId_ = g_timeout_add(static_cast<guint>(ms), reinterpret_cast<GSourceFunc>(&RepeatingTimer::onTick), this);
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
