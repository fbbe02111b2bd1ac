// ExtensionManager: tells whether the agent's system extension is activated and enabled, and
// submits an activation request for it, at most one at a time. It is the delegate of the requests
// it submits; their callbacks arrive on the main loop.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/system_extension.h"

namespace wardhost {

inline constexpr const char* kVigilIdentifier = "com.kalvori.localwardhost.Vigil";

class ExtensionManager : public platform::ActivationRequestDelegate {
 public:
  // `listing` returns the text of the system-extension listing tool; `submit` hands a request to
  // the system. Both default to the platform's extension manager.
  using ListingSource = std::function<std::string()>;
  using Submitter = std::function<void(std::shared_ptr<platform::ActivationRequest>)>;
  ExtensionManager();
  ExtensionManager(ListingSource listing, Submitter submit);
  ~ExtensionManager() override;

  // Runs the listing and answers whether the extension is "[activated enabled]". Blocks the caller.
  bool isVigilInstalled();
  // Submits an activation request unless one of this object's requests is pending.
  void installVigil();

  // The first mention of the extension decides, together with everything after it: true when
  // "[activated enabled]" follows it anywhere, on its own line or a later one.
  static bool listingShowsVigilEnabled(std::string_view listing);

  std::shared_ptr<platform::ActivationRequest> currentRequest() const;
  std::string description() const;

  platform::ReplacementAction actionForReplacingExtension(const std::shared_ptr<platform::ActivationRequest>& request,
                                                          const platform::ExtensionProperties& existing,
                                                          const platform::ExtensionProperties& replacement) override;
  void requestNeedsUserApproval(const std::shared_ptr<platform::ActivationRequest>& request) override;
  void requestDidFinish(const std::shared_ptr<platform::ActivationRequest>& request,
                        platform::ActivationResult result) override;
  void requestDidFail(const std::shared_ptr<platform::ActivationRequest>& request, const std::string& error) override;

 private:
  bool isCurrent(const std::shared_ptr<platform::ActivationRequest>& request) const;
  void clearCurrent();

  ListingSource listing_;
  Submitter submit_;
  mutable std::mutex mutex_;
  std::shared_ptr<platform::ActivationRequest> currentRequest_;
};

}  // namespace wardhost
