// The companions' core, run over a variant table (companion_variant.h): it restarts its module with
// the arguments the companion itself was started with whenever the module does not run, and ends on
// the stop marker. The module, in turn, restarts a missing companion.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "platform/scheduler.h"
#include "watchdogs/companion_variant.h"
#include "watchdogs/watchdog_services.h"

namespace watchdogs {

// The arguments a restarted module gets from a companion started with `arguments` (program path
// first).
std::vector<std::string> restartArgumentsFor(RestartArguments kind, const std::vector<std::string>& arguments);

class CompanionAppDelegate {
 public:
  // `variant` must outlive the delegate (the programs' tables are constants).
  CompanionAppDelegate(const CompanionVariant& variant, WatchdogServices& services);
  // Stops the check loop; a background loop is joined.
  ~CompanionAppDelegate();
  CompanionAppDelegate(const CompanionAppDelegate&) = delete;
  CompanionAppDelegate& operator=(const CompanionAppDelegate&) = delete;

  // The companion is a background process without a window: there is nothing to hide.
  void applicationWillFinishLaunching() {}
  // Logs the start line, ends a second instance, otherwise starts the variant's check loop.
  void applicationDidFinishLaunching();
  void applicationWillTerminate() {}

  // The module check: the required application (its absence ends the companion), the stop marker
  // unless the variant checks it on its own timer, then the module, restarted when it does not run.
  void checkPrvApp();
  // The stop-marker check: ends the companion when the marker exists; true when it did.
  bool checkUninstApp();
  // Restarts the module: the stop marker once more, then the module's executable, when it exists,
  // with the variant's arguments; neither waited for nor kept.
  void yeto();

  const CompanionVariant& variant() const { return variant_; }
  bool terminated() const { return terminated_.load(); }

  const std::string uninstFolder;   // the stop marker: the install directory joined with "/a"
  const std::string parentAppPath;  // the module's executable in the install directory

 private:
  void terminate();

  const CompanionVariant& variant_;
  WatchdogServices& services_;
  const std::vector<std::string> moduleArguments_;
  std::unique_ptr<platform::ScheduledTimer> appPrvAppTmr;  // the module check (the whole check on one timer or thread)
  std::unique_ptr<platform::ScheduledTimer> appUnistTmr;   // the stop-marker check (TwoTimers only)
  // Set by the check that ends the companion, which runs on the loop's thread; read on any.
  std::atomic<bool> terminated_{false};
  bool lastStartFailed_ = false;  // checks only: a run of failed starts is logged once
};

}  // namespace watchdogs
