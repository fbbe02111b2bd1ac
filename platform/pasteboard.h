// The general pasteboard (the desktop's clipboard; on X11 both the CLIPBOARD selection and the
// PRIMARY selection of the text last selected): a change count and a way to empty it.
#pragma once

#include <cstdint>

namespace platform {

class Pasteboard {
 public:
  virtual ~Pasteboard() = default;

  // A counter that grows by one with every write to the clipboard by any application, this one's
  // clearContents() included. Only differences between two readings mean anything. Main thread.
  virtual std::int64_t changeCount() = 0;

  // Empties the clipboard: whatever another application copied is no longer offered, and a paste
  // gets nothing. The change count grows by one. Returns the new change count. Main thread.
  virtual std::int64_t clearContents() = 0;
};

}  // namespace platform
