// Haltnote: the remote-app termination alert. A modal critical alert with one button, which ends
// the application. It reads nothing and writes nothing.
#pragma once

#include <memory>

#include "alerts/alert_services.h"
#include "alerts/alert_window.h"

namespace haltnote {

// The alert: message and informative text, critical style, the modal-panel level, one button.
alerts::MessageAlert remoteAppAlert();

class AppDelegate {
 public:
  explicit AppDelegate(alerts::AlertServices& services) : services_(services) {}

  // Shows the alert; its first button ends the application.
  void applicationDidFinishLaunching();
  void applicationWillTerminate() {}
  bool applicationSupportsSecureRestorableState() const { return true; }

 private:
  alerts::AlertServices& services_;
  std::unique_ptr<alerts::AlertWindow> alert_;
};

}  // namespace haltnote
