// The Linux applications this system recognises. Where an entry comes from is said beside it:
// Debian 12 packages were read for their executables and desktop entries (dpkg -c); vendors' own
// Linux packages (not in Debian) install at the paths given by the vendor.
#include "platform/linux_applications.h"

#include <algorithm>

namespace platform {
namespace {

constexpr ApplicationAlias kAliases[] = {
    // Protected remote-desktop clients, as the identifiers the protect lists use.
    // VMware Horizon Client for Linux (vendor bundle): /usr/bin/vmware-view links to
    // /usr/lib/vmware/view/bin/vmware-view; the remote desktop itself is drawn by vmware-remotemks.
    // Desktop entry vmware-view.desktop.
    {"vmware-view", "com.vmware.horizon", AliasRole::ProtectedClient},
    {"vmware-remotemks", "com.vmware.horizon", AliasRole::ProtectedClient},
    // Citrix Workspace app for Linux (vendor package): the session window is wfica, in
    // /opt/Citrix/ICAClient; desktop entry wfica.desktop (it opens .ica files).
    {"/opt/Citrix/ICAClient/wfica", "com.citrix.receiver.icaviewer.mac", AliasRole::ProtectedClient},
    {"wfica", "com.citrix.receiver.icaviewer.mac", AliasRole::ProtectedClient},

    // The protected browser. Google Chrome (vendor package google-chrome-stable): /usr/bin/google-chrome
    // is a script that runs /opt/google/chrome/chrome; desktop entry google-chrome.desktop; its
    // Flatpak id com.google.Chrome is the identifier itself. Chromium (Debian package chromium):
    // /usr/bin/chromium is a script that runs /usr/lib/chromium/chromium; desktop entry
    // chromium.desktop; Flatpak org.chromium.Chromium.
    {"/opt/google/chrome/chrome", "com.google.Chrome"},
    {"google-chrome", "com.google.Chrome"},
    {"/usr/lib/chromium/chromium", "com.google.Chrome"},
    {"chromium", "com.google.Chrome"},
    {"org.chromium.Chromium", "com.google.Chrome"},

    // The platform's browser, protected with the browser policy "s": Firefox, Debian's default
    // browser, under its Flatpak id org.mozilla.firefox (the Flatpak is the identifier itself).
    // Debian package firefox-esr: /usr/bin/firefox-esr links to /usr/lib/firefox-esr/firefox-esr,
    // desktop entry firefox-esr.desktop. Package firefox (Debian's and Mozilla's own): /usr/bin/firefox
    // links to /usr/lib/firefox/firefox, desktop entry firefox.desktop. The Snap runs
    // /snap/firefox/<revision>/usr/lib/firefox/firefox, found by its file name. Firefox's content
    // processes run the same executable and count as Firefox too, as Chrome's helpers do.
    {"/usr/lib/firefox-esr/firefox-esr", "org.mozilla.firefox"},
    {"firefox-esr", "org.mozilla.firefox"},
    {"/usr/lib/firefox/firefox", "org.mozilla.firefox"},
    {"firefox", "org.mozilla.firefox"},

    // Remote-control applications the remote list names by their macOS identifiers.
    // AnyDesk (vendor package anydesk): /usr/bin/anydesk, anydesk.desktop; Flatpak com.anydesk.Anydesk.
    {"anydesk", "com.philandro.anydesk"},
    {"com.anydesk.Anydesk", "com.philandro.anydesk"},
    // TeamViewer (vendor package teamviewer): /opt/teamviewer/tv_bin/TeamViewer,
    // com.teamviewer.TeamViewer.desktop.
    {"/opt/teamviewer/tv_bin/TeamViewer", "com.teamviewer.teamviewer"},
    {"com.teamviewer.TeamViewer", "com.teamviewer.teamviewer"},
    // RustDesk (vendor package rustdesk): /usr/bin/rustdesk (linking /usr/lib/rustdesk/rustdesk),
    // rustdesk.desktop; Flatpak com.rustdesk.RustDesk.
    {"rustdesk", "com.carriez.rustdesk"},
    {"com.rustdesk.RustDesk", "com.carriez.rustdesk"},
    // Zoom (vendor package zoom): /opt/zoom/zoom started by /opt/zoom/ZoomLauncher, Zoom.desktop;
    // Flatpak us.zoom.Zoom.
    {"/opt/zoom/zoom", "us.zoom.xos"},
    {"/opt/zoom/ZoomLauncher", "us.zoom.xos"},
    {"Zoom", "us.zoom.xos"},
    {"us.zoom.Zoom", "us.zoom.xos"},
    // Chrome Remote Desktop (vendor package chrome-remote-desktop): its host and the browser's
    // native-messaging host in /opt/google/chrome-remote-desktop.
    {"/opt/google/chrome-remote-desktop/chrome-remote-desktop-host",
     "com.google.chrome.remote_desktop.native-messaging-host"},
    {"/opt/google/chrome-remote-desktop/native-messaging-host",
     "com.google.chrome.remote_desktop.native-messaging-host"},

    // Desktop-sharing servers (Debian 12), by their desktop-entry id or, without one, the
    // executable's own name.
    {"x11vnc", "x11vnc"},                                            // x11vnc: /usr/bin/x11vnc, x11vnc.desktop
    {"krfb", "org.kde.krfb"},                                        // krfb: /usr/bin/krfb
    {"krfb-virtualmonitor", "org.kde.krfb.virtualmonitor"},          // krfb: /usr/bin/krfb-virtualmonitor
    {"vino-server", "vino-server"},                                  // vino: /usr/libexec/vino-server
    {"gnome-remote-desktop-daemon", "gnome-remote-desktop-daemon"},  // gnome-remote-desktop: /usr/libexec

    // Screenshot and screen-recording tools (Debian 12): executable to desktop-entry id.
    {"gnome-screenshot", "org.gnome.Screenshot"},          // gnome-screenshot 41
    {"flameshot", "org.flameshot.Flameshot"},              // flameshot 12.1 (Flatpak id alike)
    {"spectacle", "org.kde.spectacle"},                    // kde-spectacle 22.12
    {"obs", "com.obsproject.Studio"},                      // obs-studio 29 (Flatpak id alike)
    {"ksnip", "org.ksnip.ksnip"},                          // ksnip 1.10
    {"peek", "com.uploadedlobster.peek"},                  // peek 1.5
    {"kazam", "kazam"},                                    // kazam 1.4 (a Python script)
    {"simplescreenrecorder", "simplescreenrecorder"},      // simplescreenrecorder 0.4
    {"vokoscreenNG", "vokoscreenNG"},                      // vokoscreen-ng 3.5
    {"com.github.vkohaupt.vokoscreenNG", "vokoscreenNG"},  // its Flatpak id
    {"shutter", "shutter"},                                // shutter 0.99 (a Perl script)
    {"scrot", "scrot"},                                    // scrot 1.8, no desktop entry
    {"maim", "maim"},                                      // maim, no desktop entry
    // The other Debian desktops' own screenshot tools, as Grab and the screenshot interface are the
    // platform's on macOS; each by its executable's name, which its desktop entry also bears.
    {"xfce4-screenshooter", "xfce4-screenshooter"},        // xfce4-screenshooter 1.10 (Xfce)
    {"mate-screenshot", "mate-screenshot"},                // mate-utils 1.26 (MATE)
    {"screengrab", "screengrab"},                          // screengrab 2.5 (LXQt)
};

}  // namespace

std::span<const ApplicationAlias> builtInApplicationAliases() { return kAliases; }

std::vector<std::string> aliasedProcessNames(std::string_view identifier) {
  std::vector<std::string> names;
  for (const auto& alias : kAliases) {
    if (alias.identifier != identifier) continue;
    const auto slash = alias.key.rfind('/');
    std::string name(slash == std::string_view::npos ? alias.key : alias.key.substr(slash + 1));
    if (!name.empty() && std::find(names.begin(), names.end(), name) == names.end()) names.push_back(std::move(name));
  }
  return names;
}

std::vector<std::string> protectedClientIdentifiers() {
  std::vector<std::string> identifiers;
  for (const auto& alias : kAliases) {
    if (alias.role != AliasRole::ProtectedClient) continue;
    if (std::find(identifiers.begin(), identifiers.end(), alias.identifier) == identifiers.end()) {
      identifiers.emplace_back(alias.identifier);
    }
  }
  return identifiers;
}

std::vector<std::string> linuxCaptureApplications() {
  return {"org.gnome.Screenshot", "org.flameshot.Flameshot", "org.kde.spectacle",  "com.obsproject.Studio",
          "org.ksnip.ksnip",      "com.uploadedlobster.peek", "kazam",             "simplescreenrecorder",
          "vokoscreenNG",         "shutter",                  "scrot",             "maim",
          "xfce4-screenshooter",  "mate-screenshot",          "screengrab"};
}

std::vector<std::string> linuxRemoteApplications() {
  return {"x11vnc", "org.kde.krfb", "org.kde.krfb.virtualmonitor", "vino-server", "gnome-remote-desktop-daemon"};
}

}  // namespace platform
