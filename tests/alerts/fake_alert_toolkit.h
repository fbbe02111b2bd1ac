// A toolkit that records the windows and alerts asked of it; the test presses their buttons.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "alerts/alert_window.h"

namespace fakes {

// Stands in for the real toolkit: createWindow and runModal store what they are given, keep the
// caller's callback and return an owned Window that logs the calls made on it. A test reads the
// records and fires pressButton or answer itself. A second call of the same kind replaces the
// first one's records, lastWindow is shared by both, and the toolkit must outlive its windows
// because they refer back to it.
class FakeAlertToolkit : public alerts::AlertToolkit {
 public:
  struct Window : alerts::AlertWindow {
    explicit Window(FakeAlertToolkit& owner) : toolkit(owner) {}
    // Counted in the toolkit, since the window's own call log is gone once it is destroyed.
    ~Window() override { ++toolkit.closedWindows; }
    void center() override { calls.push_back("center"); }
    void makeKeyAndOrderFront() override { calls.push_back("makeKeyAndOrderFront"); }
    FakeAlertToolkit& toolkit;
    std::vector<std::string> calls;
  };

  std::unique_ptr<alerts::AlertWindow> createWindow(const alerts::WindowLook& window, const alerts::ESAlertView& view,
                                                    std::function<void()> onButton) override {
    windowLook = window;
    esAlertView = view;
    pressButton = std::move(onButton);
    auto created = std::make_unique<Window>(*this);
    // Taken before ownership passes to the caller, so the test can still reach the window.
    lastWindow = created.get();
    return created;
  }

  std::unique_ptr<alerts::AlertWindow> runModal(const alerts::MessageAlert& alert,
                                                std::function<void(int)> onResponse) override {
    messageAlert = alert;
    answer = std::move(onResponse);
    auto created = std::make_unique<Window>(*this);
    lastWindow = created.get();
    return created;
  }

  std::optional<alerts::WindowLook> windowLook;
  std::optional<alerts::ESAlertView> esAlertView;
  std::optional<alerts::MessageAlert> messageAlert;
  std::function<void()> pressButton;
  std::function<void(int)> answer;
  Window* lastWindow = nullptr;  // valid while the window is open
  int closedWindows = 0;
};

}  // namespace fakes
