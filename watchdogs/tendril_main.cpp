// Tendril: restarts the capture guard Shotblock.
#include "watchdogs/tendril.h"
#include "watchdogs/watchdog_main.h"

int main() {
  return watchdogs::runWatchdogProgram<tendril::AppDelegate>("Tendril");
}
