// Runs one operation of the symbolic hot keys in a process of its own, as a guard would:
//   hot_keys_probe STATE_FILE [--schemas DIR] disable|enable|restore|status
// "disable" and "enable" act on the five screenshot keys in one step, as the guards' passes do, and
// end without undoing anything (a guard
// that is killed does the same); "status" prints one "<key> on|off" line per key; "restore" prints
// how many keys it restored.
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/linux/session/linux_symbolic_hot_keys.h"

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  platform::session::HotKeyOptions options;
  options.stateFile = argv[1];
  int at = 2;
  if (argc > 4 && std::strcmp(argv[2], "--schemas") == 0) {
    options.schemaDirectory = argv[3];
    at = 4;
  }
  const std::string operation = argv[at];
  auto keys = platform::session::makeGSettingsHotKeys(options);
  if (operation == "disable" || operation == "enable") {
    keys->setKeysEnabled(platform::kScreenshotHotKeys, operation == "enable");
  } else if (operation == "restore") {
    std::printf("%d\n", keys->restoreSaved());
  } else if (operation == "status") {
    for (int key : platform::kScreenshotHotKeys) std::printf("%d %s\n", key, keys->isEnabled(key) ? "on" : "off");
  } else {
    return 2;
  }
  return 0;
}
