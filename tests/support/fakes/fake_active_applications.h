// Active-application notifications the test sends with activate(); observers are kept by kind.
#pragma once

#include <map>
#include <optional>

#include "platform/active_application.h"

namespace fakes {

class FakeActiveApplications : public platform::ActiveApplications {
 public:
  std::optional<platform::RunningApplication> frontmostApplication() override { return front; }
  ObserverId addDidActivateObserver(Handler handler) override {
    activateObservers[next_] = std::move(handler);
    return next_++;
  }
  ObserverId addDidDeactivateObserver(Handler handler) override {
    deactivateObservers[next_] = std::move(handler);
    return next_++;
  }
  void removeObserver(ObserverId id) override {
    activateObservers.erase(id);
    deactivateObservers.erase(id);
  }

  // Brings `app` to the front: the one in front before gets the did-deactivate notification first.
  void activate(const platform::RunningApplication& app) {
    if (front) send(deactivateObservers, *front);
    front = app;
    send(activateObservers, app);
  }
  bool observed() const { return !activateObservers.empty() || !deactivateObservers.empty(); }

  std::optional<platform::RunningApplication> front;
  std::map<ObserverId, Handler> activateObservers;
  std::map<ObserverId, Handler> deactivateObservers;

 private:
  static void send(const std::map<ObserverId, Handler>& observers, const platform::RunningApplication& app) {
    auto copy = observers;  // a handler may remove observers
    for (const auto& [id, handler] : copy) handler(app);
  }
  ObserverId next_ = 1;
};

}  // namespace fakes
