// Hostkeeper: keeps the agent Wardhost running.
#include "watchdogs/hostkeeper.h"
#include "watchdogs/watchdog_main.h"

int main() {
  return watchdogs::runWatchdogProgram<hostkeeper::AppDelegate>("Hostkeeper");
}
