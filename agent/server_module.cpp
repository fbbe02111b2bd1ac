#include "agent/server_module.h"

#include <charconv>
#include <cstdint>

#include "agent/descriptions.h"
#include "agent/json_values.h"
#include "platform/log.h"

namespace wardhost {
namespace {

struct ModuleEntry {
  const char* code;
  const char* pathSuffix;  // below the plug-ins folder
  const char* bundleIdentifier;
};

constexpr ModuleEntry kModuleTable[] = {
    {"pellux", "/Shotblock.app/Contents/MacOS/Shotblock", "com.kalvori.Shotblock"},
    {"brovex", "/Browguard.app/Contents/MacOS/Browguard", "com.kalvori.Browguard"},
    {"watermark", "/Filigro.app/Contents/MacOS/Filigro", "com.kalvori.Filigro"},
};

const ModuleEntry* findModule(const std::string& code) {
  for (const auto& entry : kModuleTable) {
    if (code == entry.code) return &entry;
  }
  return nullptr;
}

}  // namespace

ServerModule::ServerModule(const AgentServices& services) : services_(services), vigilManager_(services.extensions) {}

std::string ServerModule::modulePath(const std::string& module) const {
  const ModuleEntry* entry = findModule(module);
  return entry ? services_.plugInsDirectory() + entry->pathSuffix : std::string();
}

int ServerModule::launchModuleByModuleList() { return launchModules(fields()); }

int ServerModule::launchModules(const Fields& snapshot) {
  // Launches happen outside the lock, from the caller's snapshot.
  int result = 0;
  // Modules start in list order, and a repeated code is launched again. Codes other than the three
  // are skipped and leave `result` alone, so an empty list, or one with unknown codes only,
  // returns 0, which moduleRunReply() reports as success.
  for (const auto& module : snapshot.moduleList) {
    platform::print("module : " + loggable(module));
    if (module == pelluxCode) {
      // A policy without a value is passed as an empty argument, so the module still gets its one
      // argument.
      result = launchModule(module, snapshot.pelluxPolicyString.value_or(""));
      platform::log("[Pellux Server] - Launch Shotblock");
    } else if (module == brovexCode) {
      result = launchModule(module, snapshot.brovexPolicyString.value_or(""));
    } else if (module == watermarkCode) {
      result = launchModule(module, snapshot.watermarkPolicyString.value_or(""));
      platform::log("[Pellux Server] - Launch Filigro");
    }
  }
  return result;
}

int ServerModule::launchModule(const std::string& module, const std::string& arguments) {
  platform::print("launchModule start");
  platform::log("[Pellux Server] launchModule start");
  const std::string path = modulePath(module);
  platform::log("[Pellux Server] Server Launch Process ");
  // The callback captures nothing, so it stays valid however late the process ends.
  auto onExit = [](const platform::ProcessExit& exit) {
    platform::print(loggableListLine("launchModule() - Process arguments : ", exit.arguments));
  };
  const platform::LaunchResult launched = services_.launcher.launch(path, {arguments}, onExit);
  switch (launched.status) {
    case platform::LaunchResult::Status::Started:
      platform::log("[Pellux Server] launchModule - " + module + " Excute success");
      return 0;
    case platform::LaunchResult::Status::ExecutableMissing:
      platform::log("[Pellux Server] launchModule - " + module + " Excute failed, fileNoSuchFile error");
      return 1001;
    case platform::LaunchResult::Status::Failed:
      break;
  }
  platform::log("[Pellux Server] launchModule - " + module + " Excute failed, " + launched.errorText);
  return 1000;
}

// front() relies on areRunning() giving one answer for each identifier asked.
bool ServerModule::isModuleRunning(const std::string& module) { return areModulesRunning({module}).front(); }

// The answers keep the order of `modules`, and receiveRunningCheckData() pairs them with its list
// by index.
std::vector<bool> ServerModule::areModulesRunning(const std::vector<std::string>& modules) {
  // A code outside the table asks for the empty identifier, which names no application.
  std::vector<std::string_view> identifiers;
  identifiers.reserve(modules.size());
  for (const auto& module : modules) {
    const ModuleEntry* entry = findModule(module);
    // The views point at string literals of the table, so they outlive this loop.
    identifiers.emplace_back(entry ? std::string_view(entry->bundleIdentifier) : std::string_view());
  }
  // One view of the running applications answers the whole list.
  std::vector<bool> running = identifiers.empty() ? std::vector<bool>() : services_.workspace.areRunning(identifiers);
  for (const bool isRunning : running) {
    platform::log(isRunning ? "[Pellux Server] isModuleRunning - true" : "[Pellux Server] isModuleRunning - false");
  }
  return running;
}

std::string ServerModule::serverVersion() const {
  std::lock_guard lock(mutex_);
  return fields_.serverVersion;
}

// Returns a copy, so the caller can read the strings and lists after the lock is released while
// other threads change the fields.
ServerModule::Fields ServerModule::fields() const {
  std::lock_guard lock(mutex_);
  return fields_;
}

bool ServerModule::isRunWatchModule() const {
  std::lock_guard lock(mutex_);
  return fields_.isRunWatchModule;
}

void ServerModule::setRunWatchModule(bool running) {
  std::lock_guard lock(mutex_);
  fields_.isRunWatchModule = running;
}

std::string versionText(double version) {
  char buffer[32];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, version);
  // to_chars() writes no terminating zero, so the text is bounded by `end`.
  std::string text(buffer, ec == std::errc() ? end : buffer);
  // The shortest form of 4.0 is "4", which becomes "4.0" here; 3.8 already has its point and stays
  // "3.8".
  if (text.find_first_of(".eE") == std::string::npos) text += ".0";
  return text;
}

}  // namespace wardhost
