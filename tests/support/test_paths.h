// Paths of this build that tests need: programs it made and folders it uses. Each test program
// defines the ones it uses in a source CMake generates (wardhost_test_paths in tests/CMakeLists.txt),
// so that the tests' own sources compile alike in every build folder.
#pragma once

namespace testpaths {

extern const char* const kBuildRoot;      // the install root of the build (build/root)
extern const char* const kFixtureApp;     // the fixture application
extern const char* const kStandinModule;  // the watchdog tests' stand-in module
extern const char* const kSealctl;        // sealctl
extern const char* const kOpenssl;        // the openssl command line (may be missing)
extern const char* const kTestWindow;     // the plain test window program
extern const char* const kTestArtifacts;  // where X11 tests leave screenshots of failures
extern const char* const kLogProbe;       // the log tests' probe program
extern const char* const kHotKeysProbe;   // the hot-key tests' probe program
extern const char* const kSignalSender;   // the sentinel tests' signal sender
extern const char* const kEventProbe;     // the event-socket tests' subscriber
extern const char* const kFdReporter;     // the descriptor tests' stand-in child
extern const char* const kSystemdMock;    // the stand-in for systemd's manager (a python-dbusmock template)
extern const char* const kWaylandPeer;     // the Wayland tests' other application (a GTK script)
extern const char* const kMutterScreenshot;  // a screenshot through mutter's screen cast (a script)
extern const char* const kShellExtension;    // the package's GNOME Shell extension (its folder)

}  // namespace testpaths
