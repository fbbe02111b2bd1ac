// Desktop extensions that change nothing: each request is recorded and answered with `answer`.
#pragma once

#include <string>
#include <vector>

#include "platform/desktop_extensions.h"

namespace fakes {

class FakeDesktopExtensions : public platform::DesktopExtensions {
 public:
  platform::ExtensionResult enable(const std::string& uuid) override {
    requests.push_back(uuid);
    return answer;
  }

  std::vector<std::string> requests;
  platform::ExtensionResult answer{platform::ExtensionResult::Outcome::AlreadyEnabled, "fake extensions"};
};

}  // namespace fakes
