// TendrilW: restarts the watermark overlay Filigro.
#include "watchdogs/tendrilw.h"
#include "watchdogs/watchdog_main.h"

int main() {
  return watchdogs::runWatchdogProgram<tendrilw::AppDelegate>("TendrilW");
}
