// TendrilC: restarts the browser guard Browguard while Chrome runs.
#include "watchdogs/tendrilc.h"
#include "watchdogs/watchdog_main.h"

int main() {
  return watchdogs::runWatchdogProgram<tendrilc::AppDelegate>("TendrilC");
}
