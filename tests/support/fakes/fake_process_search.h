// A process search whose answers the test sets per name; it records the names searched for.
#pragma once

#include <sys/types.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/process_search.h"

namespace fakes {

class FakeProcessSearch : public platform::ProcessSearch {
 public:
  std::vector<pid_t> findByName(const std::string& name) override {
    searched.push_back(name);
    const auto found = pidsByName.find(name);
    return found == pidsByName.end() ? std::vector<pid_t>{} : found->second;
  }
  // None while `fails` is set, as when the process table cannot be read.
  std::optional<bool> isRunning(const std::string& name) override {
    if (fails) {
      searched.push_back(name);
      return std::nullopt;
    }
    return !findByName(name).empty();
  }

  std::map<std::string, std::vector<pid_t>> pidsByName;  // the answer for each name; none for others
  std::vector<std::string> searched;                     // every name asked for, in order
  bool fails = false;                                    // isRunning() cannot read the process table
};

}  // namespace fakes
