// Vigil: the process-exit sentinel, installed and started by the system-extension stand-in.
#include "sentinel/sentinel_main.h"

int main() {
  return vigil::runSentinelProgram("Vigil");
}
