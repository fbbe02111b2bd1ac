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
  // Records the copy; a copy that succeeds makes `to` exist.
  std::optional<std::string> copyItem(const std::string& from, const std::string& to) override {
    copies.emplace_back(from, to);
    if (!copyAnswer) existing.insert(to);
    return copyAnswer;
  }

  std::set<std::string> existing;                           // the paths that exist
  std::vector<std::pair<std::string, std::string>> copies;  // every copyItem (from, to)
  std::optional<std::string> copyAnswer;                    // the error text, or none for success
};

}  // namespace fakes
