// A file manager over a set of paths that exist; it records copies and gives the answer the test set.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "platform/files.h"

namespace fakes {

class FakeFiles : public platform::FileManager {
 public:
  bool fileExists(const std::string& path) override { return existing.count(path) > 0; }
  // Records the copy; a copy that succeeds makes `to` exist, with whatever existed under `from`.
  std::optional<std::string> copyItem(const std::string& from, const std::string& to) override {
    copies.emplace_back(from, to);
    if (copyAnswer) return copyAnswer;
    std::set<std::string> copied{to};
    for (const auto& path : existing) {
      if (path.size() > from.size() && path.compare(0, from.size(), from) == 0 && path[from.size()] == '/') {
        copied.insert(to + path.substr(from.size()));
      }
    }
    existing.insert(copied.begin(), copied.end());
    return std::nullopt;
  }

  std::set<std::string> existing;                           // the paths that exist
  std::vector<std::pair<std::string, std::string>> copies;  // every copyItem (from, to)
  std::optional<std::string> copyAnswer;                    // the error text, or none for success
};

}  // namespace fakes
