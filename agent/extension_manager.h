// ExtensionManager: tells whether the agent's system extension is activated and enabled, and
// submits an activation request for it, at most one at a time. It is the delegate of the requests
// it submits; their callbacks arrive on the main loop.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/system_extension.h"

namespace wardhost {

inline constexpr const char* kVigilIdentifier = "com.kalvori.localwardhost.Vigil";

class ExtensionManager : public platform::ActivationRequestDelegate {
 public:
  // `extensions` lists the installed extensions and takes the requests; it outlives this object.
  explicit ExtensionManager(platform::SystemExtensionManager& extensions);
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

  platform::SystemExtensionManager& extensions_;
  mutable std::mutex mutex_;
  std::shared_ptr<platform::ActivationRequest> currentRequest_;
};

}  // namespace wardhost
