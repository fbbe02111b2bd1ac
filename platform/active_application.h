// Which application the user works in: did-activate and did-deactivate notifications with the
// application concerned.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>

#include "platform/workspace.h"

namespace platform {

class ActiveApplications {
 public:
  using Handler = std::function<void(const RunningApplication&)>;
  using ObserverId = std::uint64_t;
  virtual ~ActiveApplications() = default;

  // The application in front now; none when no window is active or it belongs to no process the
  // workspace lists.
  virtual std::optional<RunningApplication> frontmostApplication() = 0;

  // Handlers run on the main loop each time another application comes to the front: first the
  // did-deactivate handlers with the one that left the front, then the did-activate handlers with
  // the one now in front. A process that the workspace does not list as an application is passed
  // with its pid and no bundle identifier. Add and remove on the main thread; no call reaches a
  // handler after its removal.
  virtual ObserverId addDidActivateObserver(Handler handler) = 0;
  virtual ObserverId addDidDeactivateObserver(Handler handler) = 0;
  virtual void removeObserver(ObserverId id) = 0;
};

}  // namespace platform
