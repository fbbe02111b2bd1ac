// Which Linux applications are recognised: the one place that says which Linux executables,
// desktop-entry ids and Flatpak ids stand for which application identifier, and which Linux
// applications belong to the built-in application lists.
//
// A process that runs from an application bundle keeps its bundle's identifier. Any other process
// gets one from its Flatpak id, the desktop-entry id of its systemd application unit, or an alias
// below (see platform/workspace.h for the order). The aliases map onto the identifiers the lists
// already use wherever the application is the same product (the remote-desktop clients, Chrome,
// AnyDesk, TeamViewer, RustDesk, Zoom), so every policy and check naming those identifiers works
// unchanged. Firefox, which takes the place of the platform's own browser, is known by its Flatpak
// id. Linux applications without such a counterpart are identified by their own desktop-entry or
// Flatpak id and added to the lists as these.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// What an alias's application is to this system. The protected remote-desktop clients' rows are
// marked so that every program that looks for those clients takes them from here.
enum class AliasRole { Application, ProtectedClient };

struct ApplicationAlias {
  // An absolute executable path, or a name: an executable's file name, a script's name, or a
  // Flatpak or desktop-entry id.
  std::string_view key;
  std::string_view identifier;
  AliasRole role = AliasRole::Application;
};

// The built-in aliases. A deployment adds to them (and may override them) with the setting
// `ApplicationAliases`.
std::span<const ApplicationAlias> builtInApplicationAliases();

// The process names of the built-in aliases of `identifier`: the file name of each alias key that
// stands for it (a path key gives its last component), in the table's order, each once. The
// protected remote-desktop clients are aliased by their executables only, so for them these are the
// names their programs run under ("vmware-view", "vmware-remotemks"; "wfica").
std::vector<std::string> aliasedProcessNames(std::string_view identifier);

// The identifiers of the protected remote-desktop clients (the rows marked ProtectedClient), in the
// table's order, each once: "com.vmware.horizon", "com.citrix.receiver.icaviewer.mac".
std::vector<std::string> protectedClientIdentifiers();

// The Linux members of the capture-tool list (screenshot and screen-recording applications), as
// identifiers: desktop-entry and Flatpak ids.
std::vector<std::string> linuxCaptureApplications();
// The Linux members of the remote-control list that have no counterpart in it (desktop-sharing
// servers). AnyDesk, TeamViewer, RustDesk, Zoom and Chrome Remote Desktop are aliased to the
// identifiers the list already holds.
std::vector<std::string> linuxRemoteApplications();

}  // namespace platform
