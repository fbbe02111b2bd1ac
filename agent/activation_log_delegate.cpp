/*
 * Traces activation requests without steering them: the callbacks leave their arguments unread and
 * the class keeps no state, so the lines show which callback ran but not for which request or with
 * what error.
 */
#include "agent/activation_log_delegate.h"

#include "platform/log.h"

namespace wardhost {

// The answer depends on neither property set, so an older or equal version replaces the existing
// one too.
platform::ReplacementAction ActivationLogDelegate::actionForReplacingExtension(
    const std::shared_ptr<platform::ActivationRequest>&, const platform::ExtensionProperties&,
    const platform::ExtensionProperties&) {
  platform::log("[Vigil_Log] - actionForReplacingExtension");
  platform::print("actionForReplacingExtension");
  return platform::ReplacementAction::Replace;
}

void ActivationLogDelegate::requestNeedsUserApproval(const std::shared_ptr<platform::ActivationRequest>&) {
  platform::log("[Vigil_Log] - requestNeedsUserApproval");
  platform::print("requestNeedsUserApproval");
}

void ActivationLogDelegate::requestDidFinish(const std::shared_ptr<platform::ActivationRequest>&,
                                             platform::ActivationResult) {
  platform::log("[Vigil_Log] - didFinishWithResult");
  platform::print("didFinishWithResult");
}

void ActivationLogDelegate::requestDidFail(const std::shared_ptr<platform::ActivationRequest>&, const std::string&) {
  platform::log("[Vigil_Log] - didFailWithError");
  platform::print("didFailWithError");
}

}  // namespace wardhost
