// A virtual X server (Xvfb) of its own for tests that need a display: a free display number, one
// 1280x800 screen, no reset when the last client leaves. Skips, with the reason, when Xvfb is
// missing or does not come up.
#pragma once

#include <memory>
#include <string>

#include "tests/support/test_support.h"

namespace testsupport {

class VirtualDisplay {
 public:
  // Null, with `why` set, when no server could be started.
  static std::unique_ptr<VirtualDisplay> start(std::string& why);
  ~VirtualDisplay();

  // ":<n>", for DISPLAY.
  const std::string& name() const { return name_; }
  bool canConnect() const;

 private:
  VirtualDisplay() = default;
  TempDir dir_;
  std::string name_;
  std::unique_ptr<Process> xvfb_;
};

// Whether a command is on the PATH.
bool haveTool(const std::string& tool);

}  // namespace testsupport
