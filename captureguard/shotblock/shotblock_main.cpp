// Shotblock: the capture guard.
#include "captureguard/guard_main.h"
#include "captureguard/shotblock/shotblock_delegate.h"

// The exit status is whatever runCaptureGuard returns; AppDelegate supplies the guard's own
// behaviour.
int main() {
  return captureguard::runCaptureGuard<shotblock::AppDelegate>(shotblock::kProgramName);
}
