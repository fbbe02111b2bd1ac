#include "tests/support/headless_mutter.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <filesystem>
#include <vector>

#include "tests/support/test_paths.h"
#include "tests/support/virtual_display.h"

namespace testsupport {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr const char* kWaylandSocket = "wayland-test";
// The Python with GTK's introspection data (a PATH may lead to another one first).
constexpr const char* kPython = "/usr/bin/python3";
constexpr auto kStartLimit = 30s;

bool exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

std::string trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

// The display mutter names in "Using public X11 display :N, ..."; empty before that line.
std::string publicDisplay(const std::string& log) {
  const std::string marker = "Using public X11 display :";
  const auto at = log.find(marker);
  if (at == std::string::npos) return "";
  auto end = at + marker.size();
  while (end < log.size() && std::isdigit(static_cast<unsigned char>(log[end]))) ++end;
  if (end == at + marker.size()) return "";
  return log.substr(at + marker.size() - 1, end - (at + marker.size() - 1));
}

// Ends every process of this user whose environment names `runtimeDir` as its XDG_RUNTIME_DIR: what
// the session bus started on demand (dconf's service, the accessibility bus, the Shell's helpers)
// outlives the bus otherwise. SIGTERM, then SIGKILL for what is left after a moment.
void endProcessesOf(const std::string& runtimeDir) {
  const std::string marker = "XDG_RUNTIME_DIR=" + runtimeDir;
  auto members = [&] {
    std::vector<pid_t> pids;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
      const std::string name = entry.path().filename().string();
      if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0]))) continue;
      const pid_t pid = std::atoi(name.c_str());
      if (pid == ::getpid()) continue;
      const std::string environment = readFile(entry.path().string() + "/environ");
      std::size_t start = 0;
      while (start < environment.size()) {
        const auto end = environment.find('\0', start);
        const auto length = (end == std::string::npos ? environment.size() : end) - start;
        if (environment.compare(start, length, marker) == 0) {
          pids.push_back(pid);
          break;
        }
        if (end == std::string::npos) break;
        start = end + 1;
      }
    }
    return pids;
  };
  for (const pid_t pid : members()) ::kill(pid, SIGTERM);
  if (!eventually([&] { return members().empty(); }, 2s, 20ms)) {
    for (const pid_t pid : members()) ::kill(pid, SIGKILL);
  }
}

}  // namespace

std::unique_ptr<HeadlessMutter> HeadlessMutter::start(const Options& options, std::string& whyNot) {
  std::vector<std::string> tools{options.shell ? "gnome-shell" : "mutter", "Xwayland", "dbus-run-session",
                                 "dbus-daemon"};
  if (options.screenCast) tools.insert(tools.end(), {"pipewire", "wireplumber", "gst-inspect-1.0"});
  for (const auto& tool : tools) {
    if (!haveTool(tool)) {
      whyNot = tool + " is not installed";
      return nullptr;
    }
  }
  if (runShell(std::string(kPython) +
               " -c 'import gi; gi.require_version(\"Gtk\", \"3.0\"); from gi.repository import Gtk' 2>/dev/null") !=
      0) {
    whyNot = "python3-gi with GTK 3 (gir1.2-gtk-3.0) is not installed";
    return nullptr;
  }
  if (options.screenCast &&
      (runShell("gst-inspect-1.0 pipewiresrc >/dev/null 2>&1") != 0 ||
       runShell(std::string(kPython) + " -c 'import gi; gi.require_version(\"Gst\", \"1.0\")' 2>/dev/null") != 0)) {
    whyNot = "GStreamer's PipeWire source for Python (gstreamer1.0-pipewire, gir1.2-gstreamer-1.0) is not installed";
    return nullptr;
  }
  if (options.shell && runShell(std::string(kPython) + " -c 'import dbusmock' 2>/dev/null") != 0) {
    whyNot = "python3-dbusmock is not installed";
    return nullptr;
  }
  const auto begin = std::chrono::steady_clock::now();
  auto session = std::unique_ptr<HeadlessMutter>(new HeadlessMutter);
  const std::string dir = session->dir_.path();
  ::chmod(dir.c_str(), 0700);  // a runtime folder is the user's alone
  std::map<std::string, std::string> compositorEnvironment{
      {"XDG_RUNTIME_DIR", dir}, {"HOME", dir}, {"GSETTINGS_BACKEND", "memory"}};
  if (options.shell && !session->startShellServices(compositorEnvironment, whyNot)) return nullptr;
  // The script names the session bus and its own pid, then becomes the compositor, which finds a free
  // X display number itself and names it in its log.
  const std::string script = "echo \"$DBUS_SESSION_BUS_ADDRESS\" > '" + dir + "/bus.tmp' && mv '" + dir +
                             "/bus.tmp' '" + dir + "/bus' && echo $$ > '" + dir + "/pid' && exec " +
                             (options.shell ? "gnome-shell" : "mutter") + " --headless " +
                             "--wayland --virtual-monitor " + std::to_string(options.width) + "x" +
                             std::to_string(options.height) + " --wayland-display " + kWaylandSocket;
  session->session_ = std::make_unique<Process>(
      "/usr/bin/env",
      std::vector<std::string>{"-u", "DISPLAY", "-u", "WAYLAND_DISPLAY", "-u", "DBUS_SESSION_BUS_ADDRESS",
                               "dbus-run-session", "--", "sh", "-c", script},
      compositorEnvironment, dir + "/mutter");
  std::string authority;
  const bool up = eventually(
      [&] {
        if (!session->session_->running()) return true;
        if (session->xDisplay_.empty()) session->xDisplay_ = publicDisplay(readFile(dir + "/mutter.stderr"));
        if (authority.empty()) {
          for (const auto& entry : fs::directory_iterator(dir)) {
            if (entry.path().filename().string().rfind(".mutter-Xwaylandauth.", 0) == 0) authority = entry.path();
          }
        }
        return !session->xDisplay_.empty() && !authority.empty() && exists(dir + "/bus") &&
               exists(dir + "/" + kWaylandSocket) && session->canConnectX(authority);
      },
      kStartLimit, 20ms);
  if (!up || !session->session_->running()) {
    whyNot = std::string(options.shell ? "gnome-shell" : "mutter") +
             " did not come up: " + readFile(dir + "/mutter.stderr");
    return nullptr;
  }
  session->mutterPid_ = std::atoi(readFile(dir + "/pid").c_str());
  session->environment_ = {{"DISPLAY", session->xDisplay_},
                           {"XAUTHORITY", authority},
                           {"WAYLAND_DISPLAY", kWaylandSocket},
                           {"XDG_RUNTIME_DIR", dir},
                           {"DBUS_SESSION_BUS_ADDRESS", trimmed(readFile(dir + "/bus"))},
                           {"HOME", dir}};
  if (options.screenCast) {
    // The screen cast is a PipeWire stream of mutter's; the session manager links a reader to it.
    session->pipewire_ = std::make_unique<Process>("/usr/bin/env", std::vector<std::string>{"pipewire"},
                                                   session->environment_, dir + "/pipewire");
    if (!eventually([&] { return exists(dir + "/pipewire-0") || !session->pipewire_->running(); }, kStartLimit) ||
        !session->pipewire_->running()) {
      whyNot = "PipeWire did not start: " + readFile(dir + "/pipewire.stderr");
      return nullptr;
    }
    session->sessionManager_ = std::make_unique<Process>("/usr/bin/env", std::vector<std::string>{"wireplumber"},
                                                         session->environment_, dir + "/wireplumber");
  }
  session->startTime_ = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begin);
  return session;
}

HeadlessMutter::~HeadlessMutter() {
  sessionManager_.reset();
  pipewire_.reset();
  // mutter ends XWayland and its clients' connections; dbus-run-session then ends the bus. A start
  // that gave up may not have read the pid yet.
  if (mutterPid_ <= 0 && session_) mutterPid_ = std::atoi(readFile(dir_.file("pid")).c_str());
  if (mutterPid_ > 0 && session_ && session_->running()) ::kill(mutterPid_, SIGTERM);
  if (session_) session_->stop(5s);
  loginManager_.reset();
  systemBus_.reset();
  endProcessesOf(dir_.path());
}

bool HeadlessMutter::startShellServices(std::map<std::string, std::string>& environment, std::string& whyNot) {
  const std::string dir = dir_.path();
  const std::string bus = dir + "/system_bus_socket";
  systemBus_ = std::make_unique<Process>(
      "/usr/bin/env",
      std::vector<std::string>{"dbus-daemon", "--session", "--nofork", "--nopidfile", "--address=unix:path=" + bus},
      std::map<std::string, std::string>{}, dir + "/system-bus");
  if (!eventually([&] { return exists(bus) || !systemBus_->running(); }, kStartLimit) || !systemBus_->running()) {
    whyNot = "the stand-in system bus did not start: " + readFile(dir + "/system-bus.stderr");
    return false;
  }
  environment["DBUS_SYSTEM_BUS_ADDRESS"] = "unix:path=" + bus;
  loginManager_ =
      std::make_unique<Process>(kPython, std::vector<std::string>{"-m", "dbusmock", "--system", "--template", "logind"},
                                environment, dir + "/logind");
  const std::string ask =
      "env DBUS_SYSTEM_BUS_ADDRESS='unix:path=" + bus +
      "' gdbus introspect --system -d org.freedesktop.login1 -o /org/freedesktop/login1 >/dev/null 2>&1";
  if (!eventually([&] { return runShell(ask) == 0 || !loginManager_->running(); }, kStartLimit, 50ms) ||
      !loginManager_->running()) {
    whyNot = "the stand-in login manager did not start: " + readFile(dir + "/logind.stderr");
    return false;
  }
  // The package's extension, installed for this user and enabled in the Shell's settings.
  const std::string extensions = dir + "/data/gnome-shell/extensions";
  fs::create_directories(extensions);
  fs::copy(testpaths::kShellExtension, extensions + "/" + fs::path(testpaths::kShellExtension).filename().string(),
           fs::copy_options::recursive);
  fs::create_directories(dir + "/config/glib-2.0/settings");
  writeFile(
      dir + "/config/glib-2.0/settings/keyfile",
      "[org/gnome/shell]\nenabled-extensions=['" + fs::path(testpaths::kShellExtension).filename().string() + "']\n");
  environment["XDG_DATA_HOME"] = dir + "/data";
  environment["XDG_CONFIG_HOME"] = dir + "/config";
  environment["GSETTINGS_BACKEND"] = "keyfile";
  return true;
}

void HeadlessMutter::exportEnvironment() const {
  for (const auto& [name, value] : environment_) ::setenv(name.c_str(), value.c_str(), 1);
}

std::string HeadlessMutter::shellPrefix() const {
  std::string prefix = "env";
  for (const auto& [name, value] : environment_) prefix += " " + name + "='" + value + "'";
  return prefix + " ";
}

bool HeadlessMutter::screenshot(const std::string& path) const {
  if (!pipewire_) return false;
  // The session manager may still be starting: a cast it has not linked gives no frame.
  return eventually(
      [&] {
        return runShell(shellPrefix() + kPython + " '" + testpaths::kMutterScreenshot + "' '" + path + "' 2>>'" +
                        dir_.path() + "/screenshot.stderr'") == 0;
      },
      10s, 100ms);
}

bool HeadlessMutter::canConnectX(const std::string& authority) const {
  const char* previous = std::getenv("XAUTHORITY");
  const std::string saved = previous ? previous : "";
  ::setenv("XAUTHORITY", authority.c_str(), 1);
  Display* d = XOpenDisplay(xDisplay_.c_str());
  if (d) XCloseDisplay(d);
  if (previous) {
    ::setenv("XAUTHORITY", saved.c_str(), 1);
  } else {
    ::unsetenv("XAUTHORITY");
  }
  return d != nullptr;
}

PeerWindow::PeerWindow(const HeadlessMutter& session, Backend backend, const std::string& title, const Options& options)
    : fifo_(dir_.file("commands")) {
  if (::mkfifo(fifo_.c_str(), 0600) != 0) throw std::runtime_error("cannot make " + fifo_);
  // Held open for writing, so that the window never sees the end of its commands between two.
  fifoFd_ = ::open(fifo_.c_str(), O_RDWR | O_CLOEXEC);
  auto environment = session.environment();
  environment["GDK_BACKEND"] = backend == Backend::wayland ? "wayland" : "x11";
  environment["NO_AT_BRIDGE"] = "1";  // no accessibility bus to look for
  std::vector<std::string> args{testpaths::kWaylandPeer, fifo_, title};
  if (options.input) args.push_back("--input");
  if (!options.colour.empty()) args.insert(args.end(), {"--colour", options.colour});
  if (options.standsFor > 0) args.insert(args.end(), {"--pid", std::to_string(options.standsFor)});
  process_ = std::make_unique<Process>(kPython, args, environment, dir_.file("peer"));
}

PeerWindow::~PeerWindow() {
  send("quit");
  process_->stop(2s);
  if (fifoFd_ >= 0) ::close(fifoFd_);
}

void PeerWindow::send(const std::string& command) {
  const std::string line = command + "\n";
  if (fifoFd_ >= 0) (void)!::write(fifoFd_, line.data(), line.size());
}

void PeerWindow::clickAt(int x, int y) {
  // Relative motion only (an absolute one needs a screen-cast stream): far to the top-left corner,
  // where the pointer stops, then to the point.
  send("pointer -100000 -100000");
  send("pointer " + std::to_string(x) + " " + std::to_string(y));
  send("click");
}

std::vector<std::string> PeerWindow::events() const {
  std::vector<std::string> lines;
  std::string text = process_->stdoutText();
  std::size_t start = 0;
  for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    lines.push_back(text.substr(start, end - start));
  }
  return lines;
}

std::string PeerWindow::waitFor(const std::string& prefix, std::size_t after, std::chrono::milliseconds timeout) {
  std::string found;
  eventually(
      [&] {
        const auto lines = events();
        for (std::size_t i = after; i < lines.size(); ++i) {
          if (lines[i].rfind(prefix, 0) == 0) {
            found = lines[i];
            return true;
          }
        }
        return false;
      },
      timeout, 10ms);
  return found;
}

std::string PeerWindow::errors() const { return readFile(dir_.file("peer.stderr")); }

std::optional<ScreenBox> activeX11Window(const HeadlessMutter& session) {
  const auto& environment = session.environment();
  ::setenv("XAUTHORITY", environment.at("XAUTHORITY").c_str(), 1);
  Display* d = XOpenDisplay(session.xDisplay().c_str());
  if (!d) return std::nullopt;
  Atom type = 0;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  std::optional<ScreenBox> box;
  if (XGetWindowProperty(d, DefaultRootWindow(d), XInternAtom(d, "_NET_ACTIVE_WINDOW", False), 0, 1, False, XA_WINDOW,
                         &type, &format, &count, &after, &data) == Success &&
      count == 1 && *reinterpret_cast<unsigned long*>(data) != 0) {
    const Window w = static_cast<Window>(*reinterpret_cast<unsigned long*>(data));
    XWindowAttributes attributes;
    Window child = 0;
    int x = 0, y = 0;
    if (XGetWindowAttributes(d, w, &attributes) &&
        XTranslateCoordinates(d, w, DefaultRootWindow(d), 0, 0, &x, &y, &child)) {
      box = ScreenBox{x, y, attributes.width, attributes.height};
    }
  }
  if (data) XFree(data);
  XCloseDisplay(d);
  return box;
}

}  // namespace testsupport
