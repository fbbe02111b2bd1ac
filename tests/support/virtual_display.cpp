#include "tests/support/virtual_display.h"

#include <X11/Xlib.h>
#include <sys/stat.h>
#include <unistd.h>

namespace testsupport {
namespace {

bool exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

bool haveTool(const std::string& tool) { return runShell("command -v " + tool + " >/dev/null 2>&1") == 0; }

std::unique_ptr<VirtualDisplay> VirtualDisplay::start(std::string& why) {
  if (!haveTool("Xvfb")) {
    why = "Xvfb is not installed";
    return nullptr;
  }
  auto display = std::unique_ptr<VirtualDisplay>(new VirtualDisplay);
  // Numbers apart from the overlay tests' range (100..549), so that suites can run side by side.
  const int first = 600 + static_cast<int>(::getpid() % 300);
  for (int n = first; n < first + 50; ++n) {
    if (exists("/tmp/.X" + std::to_string(n) + "-lock") || exists("/tmp/.X11-unix/X" + std::to_string(n))) continue;
    display->name_ = ":" + std::to_string(n);
    display->xvfb_ = std::make_unique<Process>(
        "/usr/bin/env",
        std::vector<std::string>{"Xvfb", display->name_, "-screen", "0", "1280x800x24", "-nolisten", "tcp", "-noreset"},
        std::map<std::string, std::string>{}, display->dir_.path() + "/xvfb");
    const bool up = eventually([&] { return display->canConnect() || !display->xvfb_->running(); }, 20s, 50ms);
    if (up && display->xvfb_->running()) return display;
    display->xvfb_.reset();
  }
  why = "no virtual X server could be started";
  return nullptr;
}

VirtualDisplay::~VirtualDisplay() { xvfb_.reset(); }

bool VirtualDisplay::canConnect() const {
  Display* d = XOpenDisplay(name_.c_str());
  if (d) XCloseDisplay(d);
  return d != nullptr;
}

}  // namespace testsupport
