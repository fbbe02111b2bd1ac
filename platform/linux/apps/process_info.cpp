// Facts about the calling process: its command line from /proc and its environment.
#include "platform/process_info.h"

#include <unistd.h>

#include <string_view>

#include "platform/linux/apps/proc_reader.h"

extern char** environ;

namespace platform {

std::vector<std::string> processArguments() {
  apps::ProcReader reader;
  return reader.commandLine(::getpid()).value_or(std::vector<std::string>{});
}

std::map<std::string, std::string> processEnvironment() {
  std::map<std::string, std::string> result;
  for (char** entry = environ; entry && *entry; ++entry) {
    std::string_view text(*entry);
    auto eq = text.find('=');
    if (eq == std::string_view::npos) continue;
    result.emplace(std::string(text.substr(0, eq)), std::string(text.substr(eq + 1)));
  }
  return result;
}

}  // namespace platform
