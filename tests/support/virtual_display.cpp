/*
 * Runs a private X server and, on request, a compositing manager and a window manager, each as a
 * child Process with its output in a temporary directory. start() checks for the tools, finds a
 * display number, and then brings the programs up in order, polling over fresh X connections until
 * each has shown itself ready. The server has to answer before the managers start, because they
 * are its clients.
 */
#include "tests/support/virtual_display.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

namespace testsupport {

// The name is put into the shell command unquoted, so it must be a plain command name.
bool haveTool(const std::string& tool) { return runShell("command -v " + tool + " >/dev/null 2>&1") == 0; }

namespace {

using namespace std::chrono_literals;

bool exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

std::unique_ptr<VirtualDisplay> VirtualDisplay::start(const Options& options, std::string& whyNot) {
  std::vector<std::string> tools{"Xvfb", "import"};
  if (options.compositor) tools.push_back("xcompmgr");
  if (options.windowManager) tools.push_back("openbox");
  for (const auto& tool : tools) {
    if (!haveTool(tool)) {
      whyNot = tool + " is not installed";
      return nullptr;
    }
  }
  auto display = std::unique_ptr<VirtualDisplay>(new VirtualDisplay);
  // The server must not reset when its last client leaves (it refuses connections while it resets).
  const std::string screen = std::to_string(options.width) + "x" + std::to_string(options.height) + "x24";
  // Starting from the process id makes test programs that run side by side likely to try different
  // numbers. Pid 12345 gives 100 + 345 = 445, and the loop then tries 445 to 494.
  const int first = 100 + static_cast<int>(::getpid() % 400);
  for (int n = first; n < first + 50; ++n) {
    // A lock file or a socket marks a number as taken, even if it was left behind by a server that
    // has gone.
    if (exists("/tmp/.X" + std::to_string(n) + "-lock") || exists("/tmp/.X11-unix/X" + std::to_string(n))) continue;
    display->name_ = ":" + std::to_string(n);
    display->server_ = std::make_unique<Process>(
        "/usr/bin/env",
        std::vector<std::string>{"Xvfb", display->name_, "-screen", "0", screen, "-nolisten", "tcp", "-noreset"},
        std::map<std::string, std::string>{}, display->dir_.path() + "/xvfb");
    // The wait also ends when the server exits, so a lost number does not cost the full 20
    // seconds. An answer alone is not enough: another server may have taken the number in between,
    // so the child must still be running as well.
    const bool up = eventually([&] { return display->canConnect() || !display->server_->running(); }, 20s, 50ms);
    if (up && display->server_->running()) break;
    // Leaves server_ null, which after the last attempt tells the check below that no number
    // worked.
    display->server_.reset();
  }
  if (!display->server_) {
    whyNot = "no virtual X server could be started";
    return nullptr;
  }
  const std::map<std::string, std::string> environment{{"DISPLAY", display->name_}, {"HOME", display->dir_.path()}};
  if (options.compositor) {
    display->compositor_ = std::make_unique<Process>("/usr/bin/env", std::vector<std::string>{"xcompmgr"},
                                                     environment, display->dir_.path() + "/xcompmgr");
    // A compositing manager for screen 0 announces itself by owning this selection, so an owner
    // means it has taken over, not merely started.
    if (!eventually([&] { return display->hasSelectionOwner("_NET_WM_CM_S0"); }, 20s, 50ms)) {
      whyNot = "xcompmgr did not take the compositing-manager selection: " +
               readFile(display->dir_.path() + "/xcompmgr.stderr");
      // Dropping `display` here stops whatever was already started and removes its directory,
      // which is why the stderr text is copied into whyNot first.
      return nullptr;
    }
  }
  if (options.windowManager) {
    display->windowManager_ = std::make_unique<Process>(
        "/usr/bin/env", std::vector<std::string>{"openbox", "--sm-disable"}, environment,
        display->dir_.path() + "/openbox");
    if (!eventually([&] { return display->hasWindowManager(); }, 20s, 50ms)) {
      whyNot = "openbox did not take over the screen: " + readFile(display->dir_.path() + "/openbox.stderr");
      return nullptr;
    }
  }
  return display;
}

// The managers are stopped before the server they are connected to. dir_ is destroyed after this
// body, so the output files outlast the processes that write to them.
VirtualDisplay::~VirtualDisplay() {
  windowManager_.reset();
  compositor_.reset();
  server_.reset();
}

bool VirtualDisplay::screenshot(const std::string& path) const {
  return runShell("DISPLAY=" + name_ + " import -window root png:'" + path + "' 2>/dev/null") == 0;
}

bool VirtualDisplay::canConnect() const {
  Display* d = XOpenDisplay(name_.c_str());
  if (d) XCloseDisplay(d);
  return d != nullptr;
}

bool VirtualDisplay::hasSelectionOwner(const char* selection) const {
  Display* d = XOpenDisplay(name_.c_str());
  if (!d) return false;
  const bool owned = XGetSelectionOwner(d, XInternAtom(d, selection, False)) != None;
  XCloseDisplay(d);
  return owned;
}

// An EWMH window manager names its check window on the root window and owns the WM_S0 selection.
bool VirtualDisplay::hasWindowManager() const {
  Display* d = XOpenDisplay(name_.c_str());
  if (!d) return false;
  Atom type = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  // A missing property still returns Success, with a count of 0, and so does one of another type.
  // Only a count of 1 shows that a window id is there.
  const bool checked =
      XGetWindowProperty(d, DefaultRootWindow(d), XInternAtom(d, "_NET_SUPPORTING_WM_CHECK", False), 0, 1, False,
                         XA_WINDOW, &type, &format, &count, &after, &data) == Success &&
      count == 1;
  if (data) XFree(data);
  const bool owned = XGetSelectionOwner(d, XInternAtom(d, "WM_S0", False)) != None;
  XCloseDisplay(d);
  return checked && owned;
}

}  // namespace testsupport
