// What an alert program's delegate uses of the system. main() fills it with the GTK toolkit and
// the live run loop; unit tests fill it with a recording toolkit.
#pragma once

#include <functional>
#include <string>

#include "alerts/alert_window.h"

namespace alerts {

struct AlertServices {
  AlertToolkit& toolkit;
  int osMajorVersion = 14;    // the operating system's major version, as the settings give it
  std::string resourcesPath;  // the bundle's Contents/Resources
  // Ends the own application: the main loop returns after the current event.
  std::function<void()> terminateApplication;
};

}  // namespace alerts
