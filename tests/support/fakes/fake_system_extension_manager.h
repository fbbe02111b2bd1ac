// A system-extension manager that activates nothing: it records the requests and answers listing and
// running queries with what the test set. Tests answer a request through its delegate themselves.
// And a request delegate that records each callback as one line.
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

// Records each callback, in order: "replace <short>(<version>) -> <short>(<version>)" (answered with
// `answer`), "approval", "finish <result>", "fail <error>".
class RecordingActivationDelegate : public platform::ActivationRequestDelegate {
 public:
  platform::ReplacementAction answer = platform::ReplacementAction::Replace;
  std::vector<std::string> events;

  platform::ReplacementAction actionForReplacingExtension(const std::shared_ptr<platform::ActivationRequest>&,
                                                          const platform::ExtensionProperties& existing,
                                                          const platform::ExtensionProperties& replacement) override {
    events.push_back("replace " + existing.bundleShortVersion + "(" + existing.bundleVersion + ") -> " +
                     replacement.bundleShortVersion + "(" + replacement.bundleVersion + ")");
    return answer;
  }
  void requestNeedsUserApproval(const std::shared_ptr<platform::ActivationRequest>&) override {
    events.push_back("approval");
  }
  void requestDidFinish(const std::shared_ptr<platform::ActivationRequest>&, platform::ActivationResult result) override {
    events.push_back("finish " + std::to_string(static_cast<int>(result)));
  }
  void requestDidFail(const std::shared_ptr<platform::ActivationRequest>&, const std::string& error) override {
    events.push_back("fail " + error);
  }
};

}  // namespace fakes
