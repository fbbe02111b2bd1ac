// The alerts' user-interface toolkit: GTK 3 on X11. The only alert files that see GTK are
// alerts/gtk/*.cpp.
#pragma once

#include <memory>
#include <string_view>

#include "alerts/alert_window.h"

namespace alerts {

// Opens the X display through GTK (its X11 backend only: the window-manager hints the alerts rely
// on are X11's) for the program `programName`, which names its windows' class. Null, with a log
// line, when no display can be opened. Once per process, on the main thread; GTK's events are then
// handled by the platform's main loop (GLib's default main context).
std::unique_ptr<AlertToolkit> connectGtkToolkit(std::string_view programName);

}  // namespace alerts
