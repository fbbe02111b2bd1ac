// The desktop session on X11: the CLIPBOARD and PRIMARY selections as the general pasteboard (XFixes
// tells of every new owner of either, each counted as one write) and the root window's
// _NET_ACTIVE_WINDOW, whose _NET_WM_PID names the active application. Both share one connection, so
// their events are handled in the order the server sent them.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>

#include <array>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/desktop_session.h"
#include "platform/linux/x11/shell_focus.h"
#include "platform/linux/x11/x11_connection.h"
#include "platform/log.h"

namespace platform {
namespace {

// Inert services for a session without a display.
class NoPasteboard : public Pasteboard {
 public:
  std::int64_t changeCount() override { return 0; }
  std::int64_t clearContents() override { return 0; }
};

class NoActiveApplications : public ActiveApplications {
 public:
  std::optional<RunningApplication> frontmostApplication() override { return std::nullopt; }
  ObserverId addDidActivateObserver(Handler) override { return next_++; }
  ObserverId addDidDeactivateObserver(Handler) override { return next_++; }
  void removeObserver(ObserverId) override {}

 private:
  ObserverId next_ = 1;
};

// The general pasteboard is both selections X11 pastes from: CLIPBOARD (copy and paste) and PRIMARY
// (the text last selected, pasted with the middle button). Selecting text is thus a write like a
// copy, and a clear empties both, so neither paste offers what the protected application showed.
// The count grows by one with each new owner of either selection (XFixes), and by one with each
// clear. A clear takes both selections with a window of ours, which then offers no target and refuses
// every request for content; the two owner notifications the clear brings are the clear's own, counted as that
// one write and never again. (Under XWayland, as on GNOME, the compositor mirrors PRIMARY to the
// Wayland primary selection, so Wayland clients' middle-click paste is emptied too.)
class X11Pasteboard : public Pasteboard {
 public:
  explicit X11Pasteboard(x11::X11Connection& connection) : connection_(connection) {
    Display* d = connection_.display();
    selections_ = {XInternAtom(d, "CLIPBOARD", False), XA_PRIMARY};
    targets_ = XInternAtom(d, "TARGETS", False);
    int error = 0;
    haveFixes_ = XFixesQueryExtension(d, &fixesEvent_, &error);
    if (haveFixes_) {
      for (const Atom selection : selections_) {
        XFixesSelectSelectionInput(d, connection_.root(), selection, XFixesSetSelectionOwnerNotifyMask);
      }
    } else {
      platform::log("[Pasteboard] the X server has no XFixes: clipboard writes are not counted");
    }
    XSetWindowAttributes attributes{};
    attributes.override_redirect = True;
    window_ = XCreateWindow(d, connection_.root(), -10, -10, 1, 1, 0, CopyFromParent, InputOnly, CopyFromParent,
                            CWOverrideRedirect, &attributes);
    XFlush(d);
    handler_ = connection_.addEventHandler([this](const XEvent& event) { handle(event); });
  }
  ~X11Pasteboard() override {
    connection_.removeEventHandler(handler_);
    XDestroyWindow(connection_.display(), window_);
    XFlush(connection_.display());
  }

  std::int64_t changeCount() override {
    // Owner changes the server has already sent are counted before answering.
    XSync(connection_.display(), False);
    countQueued();
    return count_;
  }

  std::int64_t clearContents() override {
    Display* d = connection_.display();
    for (const Atom selection : selections_) XSetSelectionOwner(d, selection, window_, CurrentTime);
    // After the round trip the server's notifications of our ownership are queued: they are passed
    // over there, with the writes of others that came before them counted.
    XSync(d, False);
    countQueued();
    return ++count_;
  }

 private:
  bool isSelection(Atom atom) const { return atom == selections_[0] || atom == selections_[1]; }

  bool isOwnerNotify(const XEvent& event) const {
    return haveFixes_ && event.type == fixesEvent_ + XFixesSelectionNotify &&
           isSelection(reinterpret_cast<const XFixesSelectionNotifyEvent&>(event).selection);
  }

  // One write for a new owner that is not our own window (whose ownership comes from a clear).
  void countOwner(const XEvent& event) {
    if (reinterpret_cast<const XFixesSelectionNotifyEvent&>(event).owner != window_) ++count_;
  }

  // Counts the owner notifications waiting in Xlib's queue.
  void countQueued() {
    XEvent event;
    struct Match {
      static Bool predicate(Display*, XEvent* e, XPointer self) {
        return reinterpret_cast<X11Pasteboard*>(self)->isOwnerNotify(*e) ? True : False;
      }
    };
    while (XCheckIfEvent(connection_.display(), &event, &Match::predicate, reinterpret_cast<XPointer>(this))) {
      countOwner(event);
    }
  }

  void handle(const XEvent& event) {
    if (isOwnerNotify(event)) {
      countOwner(event);
    } else if (event.type == SelectionRequest && event.xselectionrequest.owner == window_) {
      // A cleared selection offers nothing: its list of targets is empty and every other target is
      // refused. The empty list, rather than a refusal, is what lets a compositor that bridges the
      // selection to Wayland (mutter) take the wipe as the new, empty selection: a refused list of
      // targets makes it keep the previous owner's offer for Wayland clients.
      const XSelectionRequestEvent& request = event.xselectionrequest;
      XEvent reply{};
      reply.xselection.type = SelectionNotify;
      reply.xselection.display = request.display;
      reply.xselection.requestor = request.requestor;
      reply.xselection.selection = request.selection;
      reply.xselection.target = request.target;
      reply.xselection.property = None;
      if (request.target == targets_) {
        // A requestor of the old form names no property: the target's name stands for it.
        const Atom property = request.property != None ? request.property : request.target;
        XChangeProperty(connection_.display(), request.requestor, property, XA_ATOM, 32, PropModeReplace, nullptr, 0);
        reply.xselection.property = property;
      }
      reply.xselection.time = request.time;
      XSendEvent(connection_.display(), request.requestor, False, NoEventMask, &reply);
      XFlush(connection_.display());
    }
  }

  x11::X11Connection& connection_;
  std::array<Atom, 2> selections_{};  // CLIPBOARD, PRIMARY
  Atom targets_ = None;
  bool haveFixes_ = false;
  int fixesEvent_ = 0;
  Window window_ = 0;
  std::int64_t count_ = 0;
  std::uint64_t handler_ = 0;
};

// The active window's application, followed through PropertyNotify on the root window. Under GNOME
// with the package's Shell extension, the Shell's focused window instead: it names the client of a
// native Wayland window as well, while _NET_ACTIVE_WINDOW names no window then.
class X11ActiveApplications : public ActiveApplications {
 public:
  X11ActiveApplications(x11::X11Connection& connection, Workspace& workspace)
      : connection_(connection), workspace_(workspace) {
    Display* d = connection_.display();
    activeWindow_ = XInternAtom(d, "_NET_ACTIVE_WINDOW", False);
    wmPid_ = XInternAtom(d, "_NET_WM_PID", False);
    connection_.selectRootEvents(PropertyChangeMask);
    handler_ = connection_.addEventHandler([this](const XEvent& event) {
      if (event.type == PropertyNotify && event.xproperty.window == connection_.root() &&
          event.xproperty.atom == activeWindow_) {
        update();
      }
    });
    shell_ = x11::ShellFocus::watch([this] { update(); });
    current_ = readFrontmost();
  }
  ~X11ActiveApplications() override {
    shell_.reset();
    connection_.removeEventHandler(handler_);
  }

  std::optional<RunningApplication> frontmostApplication() override { return readFrontmost(); }

  ObserverId addDidActivateObserver(Handler handler) override {
    activate_.emplace(next_, std::move(handler));
    return next_++;
  }
  ObserverId addDidDeactivateObserver(Handler handler) override {
    deactivate_.emplace(next_, std::move(handler));
    return next_++;
  }
  void removeObserver(ObserverId id) override {
    activate_.erase(id);
    deactivate_.erase(id);
  }

 private:
  std::optional<unsigned long> cardinalProperty(Window window, Atom property, Atom type) {
    Atom actualType = None;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* data = nullptr;
    const int status = XGetWindowProperty(connection_.display(), window, property, 0, 1, False, type, &actualType,
                                          &format, &items, &after, &data);
    std::optional<unsigned long> value;
    if (status == Success && data && items == 1 && format == 32) value = *reinterpret_cast<unsigned long*>(data);
    if (data) XFree(data);
    return value;
  }

  std::optional<RunningApplication> readFrontmost() {
    if (shell_ && shell_->available()) return applicationOf(shell_->focusedPid());
    const auto window = cardinalProperty(connection_.root(), activeWindow_, XA_WINDOW);
    if (!window || *window == 0) return std::nullopt;
    const auto pid = cardinalProperty(static_cast<Window>(*window), wmPid_, XA_CARDINAL);
    if (!pid || *pid > 0x7fffffff) return std::nullopt;
    return applicationOf(static_cast<pid_t>(*pid));
  }

  // The running application of `pid`, else a bare process; nothing for no pid.
  std::optional<RunningApplication> applicationOf(pid_t pid) {
    if (pid <= 0) return std::nullopt;
    for (auto& app : workspace_.runningApplications()) {
      if (app.pid == pid) return std::move(app);
    }
    RunningApplication process;
    process.pid = pid;
    return process;
  }

  static bool same(const std::optional<RunningApplication>& a, const std::optional<RunningApplication>& b) {
    if (!a || !b) return !a && !b;
    return a->pid == b->pid && a->startTime == b->startTime;
  }

  void update() {
    auto next = readFrontmost();
    if (same(next, current_)) return;
    auto previous = std::move(current_);
    current_ = next;
    if (previous) notify(deactivate_, *previous);
    if (next) notify(activate_, *next);
  }

  static void notify(const std::map<ObserverId, Handler>& observers, const RunningApplication& app) {
    std::vector<Handler> handlers;
    for (const auto& [id, handler] : observers) handlers.push_back(handler);
    for (const auto& handler : handlers) handler(app);
  }

  x11::X11Connection& connection_;
  Workspace& workspace_;
  Atom activeWindow_ = None;
  Atom wmPid_ = None;
  std::uint64_t handler_ = 0;
  std::unique_ptr<x11::ShellFocus> shell_;
  std::optional<RunningApplication> current_;
  std::map<ObserverId, Handler> activate_;
  std::map<ObserverId, Handler> deactivate_;
  ObserverId next_ = 1;
};

class X11DesktopSession : public DesktopSession {
 public:
  X11DesktopSession(std::unique_ptr<x11::X11Connection> connection, Workspace& workspace)
      : connection_(std::move(connection)), pasteboard_(*connection_), active_(*connection_, workspace) {}
  bool connected() const override { return true; }
  Pasteboard& generalPasteboard() override { return pasteboard_; }
  ActiveApplications& activeApplications() override { return active_; }

 private:
  std::unique_ptr<x11::X11Connection> connection_;
  X11Pasteboard pasteboard_;
  X11ActiveApplications active_;
};

class InertDesktopSession : public DesktopSession {
 public:
  bool connected() const override { return false; }
  Pasteboard& generalPasteboard() override { return pasteboard_; }
  ActiveApplications& activeApplications() override { return active_; }

 private:
  NoPasteboard pasteboard_;
  NoActiveApplications active_;
};

}  // namespace

std::unique_ptr<DesktopSession> DesktopSession::connect(Workspace& workspace) {
  auto connection = x11::X11Connection::open();
  if (!connection) {
    const char* name = std::getenv("DISPLAY");
    platform::log(std::string("cannot open the X display \"") + (name ? name : "") +
                  "\": no clipboard and no active application");
    return std::make_unique<InertDesktopSession>();
  }
  return std::make_unique<X11DesktopSession>(std::move(connection), workspace);
}

}  // namespace platform
