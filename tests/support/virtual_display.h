// A virtual X server (Xvfb) for tests that show real windows, optionally with a compositing manager
// (xcompmgr, for translucent windows) and a window manager (openbox, for the EWMH requests only a
// window manager answers). Ends everything it started when it goes.
#pragma once

#include <memory>
#include <string>

#include "tests/support/test_support.h"

namespace testsupport {

class VirtualDisplay {
 public:
  struct Options {
    int width = 1280;
    int height = 800;
    bool compositor = false;
    bool windowManager = false;
  };

  // Starts the server (and the managers asked for) on a free display number and waits until each
  // has taken over. Null with the reason in `whyNot` when a tool is missing or does not start.
  static std::unique_ptr<VirtualDisplay> start(const Options& options, std::string& whyNot);
  ~VirtualDisplay();

  // ":<n>", for DISPLAY.
  const std::string& name() const { return name_; }
  // Writes a PNG screenshot of the whole screen to `path`; false when it failed.
  bool screenshot(const std::string& path) const;

 private:
  VirtualDisplay() = default;
  bool canConnect() const;
  bool hasSelectionOwner(const char* selection) const;
  bool hasWindowManager() const;

  TempDir dir_;
  std::string name_;
  std::unique_ptr<Process> server_;
  std::unique_ptr<Process> compositor_;
  std::unique_ptr<Process> windowManager_;
};

// Whether a command is on the PATH.
bool haveTool(const std::string& tool);

}  // namespace testsupport
