#include "platform/linux/x11/x11_connection.h"

#include <atomic>
#include <vector>

#include <glib.h>

#include "platform/log.h"

namespace platform::x11 {
namespace {

std::atomic<std::uint64_t> errorCount{0};

// Xlib's default handler ends the process on any protocol error; an overlay meets harmless ones
// (a window that was destroyed between listing and querying it), so they are counted instead.
int onProtocolError(Display*, XErrorEvent*) {
  ++errorCount;
  return 0;
}

}  // namespace

struct X11Connection::Source {
  GSource base;
  X11Connection* owner;

  static gboolean prepare(GSource* source, gint* timeout);
  static gboolean check(GSource* source);
  static gboolean dispatch(GSource* source, GSourceFunc, gpointer);
};

std::unique_ptr<X11Connection> X11Connection::open() {
  Display* display = XOpenDisplay(nullptr);
  if (!display) return nullptr;
  return std::unique_ptr<X11Connection>(new X11Connection(display));
}

X11Connection::X11Connection(Display* display)
    : display_(display), root_(DefaultRootWindow(display)), screen_(DefaultScreen(display)) {
  XSetErrorHandler(&onProtocolError);
  static GSourceFuncs funcs{&Source::prepare, &Source::check, &Source::dispatch, nullptr, nullptr, nullptr};
  source_ = g_source_new(&funcs, sizeof(Source));
  reinterpret_cast<Source*>(source_)->owner = this;
  fdTag_ = g_source_add_unix_fd(source_, ConnectionNumber(display_), G_IO_IN);
  g_source_attach(source_, nullptr);
}

X11Connection::~X11Connection() {
  g_source_destroy(source_);
  g_source_unref(source_);
  XCloseDisplay(display_);
}

std::uint64_t X11Connection::addEventHandler(EventHandler handler) {
  const auto id = nextHandlerId_++;
  handlers_.emplace(id, std::move(handler));
  return id;
}

void X11Connection::removeEventHandler(std::uint64_t id) { handlers_.erase(id); }

void X11Connection::selectRootEvents(long mask) {
  rootMask_ |= mask;
  XSelectInput(display_, root_, rootMask_);
  XFlush(display_);
}

std::uint64_t X11Connection::protocolErrors() { return errorCount.load(); }

gboolean X11Connection::Source::prepare(GSource* source, gint* timeout) {
  *timeout = -1;
  auto* self = reinterpret_cast<Source*>(source)->owner;
  // Xlib reads from the socket only while it waits for a reply to a request, or when asked for
  // events. Without a request since the last look, nothing was read or written meanwhile: the events
  // Xlib queued already are all that poll() would not show, and counting them needs no system call
  // (this runs on every wake-up of the loop).
  if (NextRequest(self->display_) == self->requestsSeen_) return XEventsQueued(self->display_, QueuedAlready) > 0;
  // XPending flushes the requests made since and reports events Xlib queued while it waited for
  // their replies.
  const bool pending = XPending(self->display_) > 0;
  self->requestsSeen_ = NextRequest(self->display_);
  return pending;
}

gboolean X11Connection::Source::check(GSource* source) {
  auto* self = reinterpret_cast<Source*>(source)->owner;
  if (g_source_query_unix_fd(source, self->fdTag_) & (G_IO_IN | G_IO_HUP | G_IO_ERR)) return TRUE;
  // Nothing talked to the server since prepare() looked (only the loop's poll ran, and no other
  // source uses the connection), so only what Xlib queued already can be waiting: no read needed,
  // which saves system calls on every wake-up of the loop.
  return XEventsQueued(self->display_, QueuedAlready) > 0;
}

gboolean X11Connection::Source::dispatch(GSource* source, GSourceFunc, gpointer) {
  reinterpret_cast<Source*>(source)->owner->drainEvents();
  return G_SOURCE_CONTINUE;
}

void X11Connection::drainEvents() {
  // XPending reads what the socket holds; a closed connection makes Xlib call its I/O error
  // handler, which ends the process (the overlay cannot work without its display).
  while (XPending(display_) > 0) {
    XEvent event;
    XNextEvent(display_, &event);
    // A handler may add or remove handlers; iterate over a copy of the ids.
    std::vector<std::uint64_t> ids;
    for (const auto& [id, handler] : handlers_) ids.push_back(id);
    for (auto id : ids) {
      auto found = handlers_.find(id);
      if (found == handlers_.end()) continue;
      auto handler = found->second;  // the handler may remove itself
      handler(event);
    }
  }
  // The last XPending came after every request the handlers made.
  requestsSeen_ = NextRequest(display_);
}

}  // namespace platform::x11
