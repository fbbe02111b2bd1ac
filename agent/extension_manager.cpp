/*
 * Keeps track of one pending activation request and answers whether the extension is enabled by
 * searching the listing's text. installVigil() stores the request before submitting it; the finish
 * and fail callbacks compare what they receive with the stored one and clear it, which lets the
 * next installVigil() submit again. The mutex guards only that stored pointer and is not held
 * while requests are submitted or lines are logged.
 */
#include "agent/extension_manager.h"

#include <cstdio>

#include "platform/log.h"

namespace wardhost {
namespace {

constexpr std::string_view kEnabledMarker = "[activated enabled]";

std::string addressOf(const void* object) {
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%p", object);
  return buffer;
}

}  // namespace

ExtensionManager::ExtensionManager(platform::SystemExtensionManager& extensions) : extensions_(extensions) {}

ExtensionManager::~ExtensionManager() {
  // A pending request must not call back into a destroyed object.
  if (auto request = currentRequest()) request->setDelegate(nullptr);
}

bool ExtensionManager::listingShowsVigilEnabled(std::string_view listing) {
  const auto at = listing.find(kVigilIdentifier);
  if (at == std::string_view::npos) return false;
  // The search starts at the identifier, so a marker that stands only before it, as in another
  // extension's earlier line, does not count.
  return listing.find(kEnabledMarker, at) != std::string_view::npos;
}

bool ExtensionManager::isVigilInstalled() { return listingShowsVigilEnabled(extensions_.listing()); }

void ExtensionManager::installVigil() {
  std::shared_ptr<platform::ActivationRequest> request;
  {
    // The check and the store share one lock; otherwise two callers could both find no pending
    // request and each submit one.
    std::lock_guard lock(mutex_);
    if (currentRequest_) return;
    request = platform::ActivationRequest::activation(kVigilIdentifier, this);
    currentRequest_ = request;
  }
  platform::log("Beginning to install the extension");
  // Submitted after the lock is released, because the callbacks take the same non-recursive mutex
  // through isCurrent(). The lines below use the local pointer, since currentRequest_ may already
  // have been cleared.
  extensions_.submitRequest(request);
  platform::log("currentRequest : " + request->description());
  platform::log("req.delegate : " + description());
  platform::os_log("Begin installing the extension 🔄");
}

std::shared_ptr<platform::ActivationRequest> ExtensionManager::currentRequest() const {
  std::lock_guard lock(mutex_);
  return currentRequest_;
}

std::string ExtensionManager::description() const { return "<ExtensionManager: " + addressOf(this) + ">"; }

bool ExtensionManager::isCurrent(const std::shared_ptr<platform::ActivationRequest>& request) const {
  std::lock_guard lock(mutex_);
  // The null test matters when nothing is pending: a null request would otherwise equal the empty
  // currentRequest_ and pass as current.
  return request && request == currentRequest_;
}

void ExtensionManager::clearCurrent() {
  std::lock_guard lock(mutex_);
  currentRequest_.reset();
}

// The answer is the same whatever the two versions are; they only appear in the log lines. The
// pending request is left untouched.
platform::ReplacementAction ExtensionManager::actionForReplacingExtension(
    const std::shared_ptr<platform::ActivationRequest>&, const platform::ExtensionProperties& existing,
    const platform::ExtensionProperties& replacement) {
  const std::string versions = existing.bundleVersion + " -> " + replacement.bundleVersion;
  platform::log("Got the upgrade request (" + versions + "); answering replace.");
  platform::os_log("Got the upgrade request (" + versions + "); answering replace");
  return platform::ReplacementAction::Replace;
}

// Waiting for approval does not end the request: it stays current, so installVigil() does nothing
// until it finishes or fails.
void ExtensionManager::requestNeedsUserApproval(const std::shared_ptr<platform::ActivationRequest>& request) {
  if (!isCurrent(request)) return;
  platform::log("Request to activate " + request->identifier() + " awaiting approval.");
  platform::os_log("Awaiting Approval ⏱ \n");
}

void ExtensionManager::requestDidFinish(const std::shared_ptr<platform::ActivationRequest>& request,
                                        platform::ActivationResult result) {
  if (!isCurrent(request)) {
    platform::log("UNEXPECTED NON-CURRENT Request to activate " + request->identifier() + " succeeded.");
    return;
  }
  platform::log("Request to activate " + request->identifier() + " succeeded (" +
                std::to_string(static_cast<std::uint64_t>(result)) + ").");
  platform::os_log("Successfully installed the extension ✅\n");
  // Whatever the result value, the request is over, and a later installVigil() may submit a new
  // one.
  clearCurrent();
}

void ExtensionManager::requestDidFail(const std::shared_ptr<platform::ActivationRequest>& request,
                                      const std::string& error) {
  if (!isCurrent(request)) {
    platform::log("UNEXPECTED NON-CURRENT result " + request->identifier() + " :  failed with error " + error + ".");
    return;
  }
  platform::log("Request to activate " + request->identifier() + " failed with error " + error + ".");
  platform::os_log("Failed to install the extension ❌ : " + error);
  // A failure frees the slot just as success does; nothing is retried here, so another attempt
  // needs a new installVigil() call.
  clearCurrent();
}

}  // namespace wardhost
