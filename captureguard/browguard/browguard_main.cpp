// Browguard: the browser capture guard.
#include "captureguard/browguard/browguard_delegate.h"
#include "captureguard/browguard/browguard_settings.h"
#include "captureguard/guard_main.h"
#include "platform/named_processes.h"
#include "platform/run_loop.h"
#include "platform/settings.h"

int main() {
  auto settings = browguard::BrowguardSettings::read(platform::Settings::shared());
  browguard::BrowguardServices services{
      .sidecar = {.processes = platform::NamedProcesses::shared(),
                  .scheduler = platform::Scheduler::shared(),
                  .processNames = std::move(settings.mirroringProcesses),
                  .log = browguard::nslog,
                  .minimumRunTime = settings.mirroringMinimumRunTime},
      .post = [](std::function<void()> work) { platform::RunLoop::post(std::move(work)); },
  };
  return captureguard::runCaptureGuard<browguard::AppDelegate>(browguard::kProgramName, services);
}
