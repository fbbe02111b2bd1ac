// The desktop's symbolic hot keys: system-wide keyboard shortcuts, each known by a number, that can
// be disabled and enabled again for the logged-in user.
//
// The numbers are those of the capture guards' screenshot shortcuts (kScreenshotHotKeys):
//   28   picture of the screen, to a file
//   29   picture of the screen, to the clipboard
//   30   picture of a selected area or window, to a file
//   31   picture of a selected area or window, to the clipboard
//   184  the screenshot and screen-recording interface
// Disabling a key saves the user's own bindings on disk before it removes them; enabling restores
// exactly what was saved (a binding the user never changed goes back to following the default).
// The saved state outlives the process: a key left disabled by a process that crashed is restored
// by restoreSaved() or by enabling it, from any process of the same user.
#pragma once

#include <array>
#include <span>

namespace platform {

inline constexpr std::array<int, 5> kScreenshotHotKeys{28, 29, 30, 31, 184};

class SymbolicHotKeys {
 public:
  // The user's hot keys (created on first use, lives until the process ends).
  static SymbolicHotKeys& shared();
  virtual ~SymbolicHotKeys() = default;

  // Disables or enables one hot key. Disabling a key that is disabled already removes any binding
  // given to it meanwhile (from the system settings, say) and keeps the first saved bindings.
  // Unknown numbers are recorded and otherwise ignored. Main thread.
  virtual void setEnabled(int hotKey, bool enabled) = 0;
  // setEnabled() of each of `hotKeys` in order, as one step: what other processes share is looked
  // at once for all of them (the guards set the five screenshot keys every third of a second).
  virtual void setKeysEnabled(std::span<const int> hotKeys, bool enabled) {
    for (int key : hotKeys) setEnabled(key, enabled);
  }
  // Whether the key is enabled: not disabled by this or another process of the user.
  virtual bool isEnabled(int hotKey) = 0;
  // Enables every key whose saved bindings a process left on disk; returns how many it restored.
  virtual int restoreSaved() = 0;
};

}  // namespace platform
