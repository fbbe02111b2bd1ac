// VigilAlert: the extension-setup alert. One window with the steps that let the system extension
// run; its only button ends the application.
#pragma once

#include <memory>
#include <string>

#include "alerts/alert_services.h"
#include "alerts/alert_window.h"

namespace vigilalert {

// The window: titled only (no close, minimise or zoom), buffered, not opaque, floating, on every
// workspace and beside full-screen windows.
alerts::WindowLook alertWindowLook();
// The view for a system of major version `osMajorVersion`, with the logo from `resourcesPath`.
alerts::ESAlertView esAlertView(int osMajorVersion, const std::string& resourcesPath);

class AppDelegate {
 public:
  explicit AppDelegate(alerts::AlertServices& services) : services_(services) {}

  void applicationDidFinishLaunching() { showCustomAlert(); }
  void applicationWillTerminate() {}
  bool applicationSupportsSecureRestorableState() const { return true; }

  // Creates the window with the ESAlert view, centres it and brings it to the front.
  void showCustomAlert();

  const alerts::AlertWindow* alertWindow() const { return alertWindow_.get(); }

 private:
  alerts::AlertServices& services_;
  std::unique_ptr<alerts::AlertWindow> alertWindow_;  // absent until launch has finished
};

}  // namespace vigilalert
