// A system-extension manager that activates nothing: it records the requests and answers listing and
// running queries with what the test set. Tests answer a request through its delegate themselves.
#pragma once

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "platform/system_extension.h"

namespace fakes {

class FakeSystemExtensionManager : public platform::SystemExtensionManager {
 public:
  void submitRequest(std::shared_ptr<platform::ActivationRequest> request) override {
    submitted.push_back(std::move(request));
  }
  std::string listing() override {
    ++listings;
    return listingAnswer;
  }
  bool isRunning(const std::string& identifier) override { return running.count(identifier) > 0; }

  std::vector<std::shared_ptr<platform::ActivationRequest>> submitted;  // every request, in order
  std::string listingAnswer = "0 extension(s)\n";                       // what listing() returns
  std::set<std::string> running;                                        // identifiers whose process runs
  int listings = 0;                                                     // listing() calls
};

}  // namespace fakes
