// The activation-request delegate of the agent's own extension requests (at launch and from the
// module-state monitor): each callback writes one system-log line and prints one line, and does
// nothing else. A replacement is always answered with replace.
#pragma once

#include "platform/system_extension.h"

namespace wardhost {

class ActivationLogDelegate : public platform::ActivationRequestDelegate {
 public:
  platform::ReplacementAction actionForReplacingExtension(const std::shared_ptr<platform::ActivationRequest>& request,
                                                          const platform::ExtensionProperties& existing,
                                                          const platform::ExtensionProperties& replacement) override;
  void requestNeedsUserApproval(const std::shared_ptr<platform::ActivationRequest>& request) override;
  void requestDidFinish(const std::shared_ptr<platform::ActivationRequest>& request,
                        platform::ActivationResult result) override;
  void requestDidFail(const std::shared_ptr<platform::ActivationRequest>& request, const std::string& error) override;
};

}  // namespace wardhost
