// The user's graphical session: the general pasteboard and the active application, served by one
// connection to the window server so that their notifications arrive in the order they happened
// (a copy inside an application is seen before that application leaves the front).
#pragma once

#include <memory>

#include "platform/active_application.h"
#include "platform/pasteboard.h"
#include "platform/workspace.h"

namespace platform {

class DesktopSession {
 public:
  virtual ~DesktopSession() = default;

  // Connects to the display the environment names ($DISPLAY). Without one (with a log line) the
  // session still serves, inertly: the change count stays 0, a clear does nothing and no
  // application ever comes to the front. `workspace` maps windows to applications and must outlive
  // the session. Events are handled on the main loop (RunLoop).
  static std::unique_ptr<DesktopSession> connect(Workspace& workspace);

  virtual bool connected() const = 0;
  virtual Pasteboard& generalPasteboard() = 0;
  virtual ActiveApplications& activeApplications() = 0;
};

}  // namespace platform
