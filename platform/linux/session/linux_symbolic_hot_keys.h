// The Linux symbolic hot keys: the desktop's screenshot bindings in GSettings (GNOME), with the
// user's own bindings saved in a per-user state file while they are disabled. Where no schema holds
// a key, the state file alone records whether it is enabled.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "platform/symbolic_hot_keys.h"

namespace platform::session {

struct HotKeyOptions {
  // The state file: saved bindings and which keys are disabled. Default:
  // $XDG_STATE_HOME/wardhost/symbolic-hot-keys (~/.local/state when the variable is not set).
  std::string stateFile;
  // A folder with compiled schemas (gschemas.compiled) to use instead of the system's; tests give
  // one with an older desktop's schema, or an empty one for a desktop without any.
  std::optional<std::string> schemaDirectory;
};

// The state file's default path for the current environment.
std::string defaultHotKeyStateFile();

std::unique_ptr<SymbolicHotKeys> makeGSettingsHotKeys(HotKeyOptions options);

}  // namespace platform::session
