// A pasteboard whose change count the test moves with write(); it records clears.
#pragma once

#include <cstdint>

#include "platform/pasteboard.h"

namespace fakes {

class FakePasteboard : public platform::Pasteboard {
 public:
  std::int64_t changeCount() override { return count; }
  std::int64_t clearContents() override {
    ++clears;
    hasContent = false;
    return ++count;
  }
  // Another application copies something.
  void write() {
    ++count;
    hasContent = true;
  }

  std::int64_t count = 7;  // any start value: only differences mean anything
  bool hasContent = false;
  int clears = 0;  // clearContents() calls
};

}  // namespace fakes
