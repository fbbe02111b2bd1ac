// The event source of a build made without the kernel programs (no BTF, bpftool or clang when it
// was configured): it cannot start, and says why.
#include <cerrno>

#include "platform/process_events.h"

#ifndef WARDHOST_EXIT_EVENTS_MISSING
#define WARDHOST_EXIT_EVENTS_MISSING "the build had no BPF tool chain"
#endif

namespace platform {
namespace {

class UnavailableSource : public ProcessEventSource {
 public:
  int createClient(std::string* reason) override {
    if (reason) *reason = "built without the eBPF event programs (" WARDHOST_EXIT_EVENTS_MISSING ")";
    return -ENOTSUP;
  }
  bool subscribe(Handler, std::string* reason) override {
    if (reason) *reason = "no event client";
    return false;
  }
  void unsubscribe() override {}
};

}  // namespace

std::unique_ptr<ProcessEventSource> ProcessEventSource::create(std::vector<std::string>) {
  return std::make_unique<UnavailableSource>();
}

}  // namespace platform
