// Browguard: the browser capture guard.
#include "captureguard/browguard/browguard_delegate.h"
#include "captureguard/guard_main.h"

int main() {
  // Declared before the guard runs, because the delegate takes the services by reference and uses
  // them until runCaptureGuard returns.
  auto services = browguard::liveServices();
  return captureguard::runCaptureGuard<browguard::AppDelegate>(browguard::kProgramName, services);
}
