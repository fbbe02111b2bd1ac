// The desktop shell's extensions of the user's session (on Linux, GNOME Shell's): the programs need
// the package's own one enabled, which offers the focused application to the user's own processes.
#pragma once

#include <string>

namespace platform {

struct ExtensionResult {
  enum class Outcome {
    AlreadyEnabled,  // on the user's list of enabled extensions
    Enabled,         // added to that list now (the shell loads it at once if it has seen it installed)
    LeftDisabled,    // the user turned it off: that choice stands
    NotInstalled,    // not installed for the machine
    Unavailable,     // no such shell on this desktop (its settings schema is missing)
  };
  Outcome outcome = Outcome::Unavailable;
  std::string detail;  // one log line's worth
};

class DesktopExtensions {
 public:
  static DesktopExtensions& shared();
  virtual ~DesktopExtensions() = default;

  // Enables the machine-wide extension `uuid` for this user when it is installed and neither on the
  // user's enabled list nor on the disabled one. The other entries of both lists are kept as they are.
  virtual ExtensionResult enable(const std::string& uuid) = 0;
};

}  // namespace platform
