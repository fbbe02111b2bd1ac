// Symbolic hot keys kept in a map (enabled unless set otherwise); every call is recorded.
#pragma once

#include <map>
#include <utility>
#include <vector>

#include "platform/symbolic_hot_keys.h"

namespace fakes {

class FakeHotKeys : public platform::SymbolicHotKeys {
 public:
  void setEnabled(int hotKey, bool enabled) override {
    calls.emplace_back(hotKey, enabled);
    state[hotKey] = enabled;
  }
  bool isEnabled(int hotKey) override {
    const auto found = state.find(hotKey);
    return found == state.end() || found->second;
  }
  int restoreSaved() override {
    ++restores;
    int restored = 0;
    for (auto& [key, enabled] : state) {
      if (!enabled) ++restored;
      enabled = true;
    }
    return restored;
  }
  // Whether all five screenshot keys are disabled (or all enabled).
  bool screenshotKeysAre(bool enabled) {
    for (int key : platform::kScreenshotHotKeys) {
      if (isEnabled(key) != enabled) return false;
    }
    return true;
  }

  std::map<int, bool> state;
  std::vector<std::pair<int, bool>> calls;  // every setEnabled, in order
  int restores = 0;                         // restoreSaved() calls
};

}  // namespace fakes
