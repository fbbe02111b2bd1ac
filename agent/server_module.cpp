#include "agent/server_module.h"

#include <charconv>

namespace wardhost {

ServerModule::ServerModule() = default;

std::string ServerModule::serverVersion() const {
  std::lock_guard lock(mutex_);
  return fields_.serverVersion;
}

ServerModule::Fields ServerModule::fields() const {
  std::lock_guard lock(mutex_);
  return fields_;
}

void ServerModule::checkModuleState() {}

std::string versionText(double version) {
  char buffer[32];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, version);
  std::string text(buffer, ec == std::errc() ? end : buffer);
  if (text.find_first_of(".eE") == std::string::npos) text += ".0";
  return text;
}

}  // namespace wardhost
