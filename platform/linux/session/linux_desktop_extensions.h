// GNOME Shell's extensions over GSettings (org.gnome.shell: enabled-extensions, disabled-extensions).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/desktop_extensions.h"

namespace platform::session {

struct ShellExtensionOptions {
  // The folders machine-wide extensions are installed in; one holding a folder named after the
  // extension (with its metadata.json) counts as installed.
  std::vector<std::string> extensionFolders = {"/usr/share/gnome-shell/extensions",
                                               "/usr/local/share/gnome-shell/extensions"};
  // A folder with compiled schemas to use instead of the system's (tests).
  std::optional<std::string> schemaDirectory;
};

std::unique_ptr<DesktopExtensions> makeShellExtensions(ShellExtensionOptions options);

}  // namespace platform::session
