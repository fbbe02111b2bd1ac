#include "sentinel/app_delegate.h"

#include <csignal>

#include "platform/linux_applications.h"
#include "platform/log.h"
#include "platform/user_units.h"

namespace vigil {
namespace {

using sentinel::Module;

const char* normalEndLine(Module module) {
  switch (module) {
    case Module::Filigro: return "[Vigil_Log] Filigro 정상 종료";
    case Module::Shotblock: return "[Vigil_Log] Shotblock 정상 종료";
    case Module::Wardhost: return "[Vigil_Log] Wardhost 정상 종료";
  }
  return "";
}

const char* forcedEndLine(Module module) {
  switch (module) {
    case Module::Filigro: return "[Vigil_Log] Filigro 강제 종료";
    case Module::Shotblock: return "[Vigil_Log] Shotblock 강제 종료";
    case Module::Wardhost: return "[Vigil_Log] Wardhost 강제 종료";
  }
  return "";
}

constexpr std::size_t kMaxStoppedAgents = 64;

std::string flag(bool value) { return value ? "1" : "0"; }

std::string uidText(std::optional<uid_t> uid) { return uid ? "uid " + std::to_string(*uid) : "an unknown user"; }

}  // namespace

std::vector<std::string> stopProcessNames() {
  std::vector<std::string> names = platform::aliasedProcessNames(kHorizonIdentifier);
  names.emplace_back(kAgentProcessName);
  for (const auto& client : platform::protectedClientIdentifiers()) {
    if (client == kHorizonIdentifier) continue;
    for (auto& name : platform::aliasedProcessNames(client)) names.push_back(std::move(name));
  }
  return names;
}

AppDelegate::AppDelegate(sentinel::SentinelServices& services)
    : services_(services),
      agentExecutablePath_(services.applicationsDirectory + "/" + kAgentExecutable),
      stopProcessNames_(stopProcessNames()) {}

bool AppDelegate::start() {
  std::string reason;
  if (const int result = services_.events.createClient(&reason); result != 0) {
    platform::os_log("[Vigil_Log] Failed to create new ES client: " + std::to_string(result) + " (" + reason + ")");
    return false;
  }
  // The lambda holds `this`, so the delegate must outlive the subscription; runSentinelProgram
  // calls stop() before the delegate goes out of scope.
  if (!services_.events.subscribe([this](const platform::ProcessEvent& event) { handle(event); }, &reason)) {
    platform::os_log("[Vigil_Log] Failed to subscribe to events (" + reason + ")");
    return false;
  }
  return true;
}

void AppDelegate::stop() { services_.events.unsubscribe(); }

void AppDelegate::handle(const platform::ProcessEvent& event) {
  switch (event.type) {
    case platform::ProcessEvent::Type::Signal: onSignal(event); break;
    case platform::ProcessEvent::Type::Exit: onExit(event); break;
    case platform::ProcessEvent::Type::Lost:
      platform::os_log("[Vigil_Log] events lost : " + std::to_string(event.count));
      break;
  }
}

void AppDelegate::onSignal(const platform::ProcessEvent& event) {
  platform::print("event signal : " + std::to_string(event.signal));
  platform::print("msg->process->executable->path.data: " + event.path);
  platform::os_log("[Vigil_Log] event signal : " + std::to_string(event.signal));
  platform::os_log("[Vigil_Log] msg->process->executable->path.data : " + event.path);
  // Each SIGTERM or SIGKILL replaces all three flags, so only the latest sender counts: one from
  // /usr/bin/kill after one from Wardhost turns 1, 1, 1 into 0, 0, 0. Other signals leave the
  // flags alone.
  if (event.signal == SIGTERM || event.signal == SIGKILL) flags_ = sentinel::killFlagsForSender(event.path);
  platform::os_log("[Vigil_Log] isFiligroKilled : " + flag(flags_.isFiligroKilled) +
                   ", isShotblockKilled : " + flag(flags_.isShotblockKilled) +
                   ", isWardhostKilled : " + flag(flags_.isWardhostKilled));
}

void AppDelegate::onExit(const platform::ProcessEvent& event) {
  if (!sentinel::isWatchedPath(event.path)) return;
  const bool stoppedHere = event.pid != 0 && stoppedAgents_.erase(event.pid) != 0;
  if (didIKilled_) {
    // The end of the agent that our own stop actions caused.
    didIKilled_ = false;
    return;
  }
  const std::string status = std::to_string(event.status);
  platform::os_log("[Vigil_Log] " + event.path + " exited with " + status + " signal");
  if (stoppedHere) {
    platform::os_log("[Vigil_Log] ended by Vigil's own stop actions: not a forced end");
    return;
  }
  const auto outcome = sentinel::classifyExit(event.path, event.status, flags_);
  if (!outcome) return;

  platform::print(event.path + " exited with " + status + " signal");
  if (!outcome->forced) {
    platform::print("정상적으로 죽인 케이스\n");
    platform::os_log(normalEndLine(outcome->module));
    return;
  }
  platform::print("살려내~~~\n");
  if (outcome->module != Module::Wardhost) {
    didIKilled_ = true;
    runStopCommands();
    platform::os_log(forcedEndLine(outcome->module));
    return;
  }
  runStopCommands();
  platform::os_log(forcedEndLine(outcome->module));
  if (restartAgent(event.uid)) platform::os_log("[Vigil_Log] 강제종료로 인한 Wardhost 재실행");
}

void AppDelegate::runStopCommands() {
  // pkill's way: SIGTERM to every process of that name, the caller excluded; nothing is waited for.
  // The line names the command it stands for: a name is matched against the process's names, never
  // its whole command line.
  for (const auto& name : stopProcessNames_) {
    int ended = 0;
    for (pid_t pid : services_.processSearch.findByName(name)) {
      if (!services_.signalProcess(pid, SIGTERM)) continue;
      ++ended;
      if (name == kAgentProcessName) {
        // Bounded: an agent whose end is never seen leaves its pid behind.
        if (stoppedAgents_.size() >= kMaxStoppedAgents) stoppedAgents_.clear();
        stoppedAgents_.insert(pid);
      }
    }
    platform::os_log("[Vigil_Log] pkill -f '" + name + "' : " + std::to_string(ended) + " process(es)");
  }
}

bool AppDelegate::restartAgent(std::optional<uid_t> agentUid) {
  if (services_.agentUnit) return startAgentUnit(*services_.agentUnit, agentUid);
  // Without a unit the agent's executable is started as the sentinel's own user: only an agent that
  // ran as that user gets it.
  if (!agentUid || *agentUid != services_.uid) {
    platform::os_log("[Vigil_Log] Wardhost not started again: it ran as " + uidText(agentUid) +
                     ", not as Vigil's uid " + std::to_string(services_.uid) + ", and AgentUnit names no user unit");
    return false;
  }
  platform::os_log("[Vigil_Log] /usr/bin/open '" + services_.applicationsDirectory + "/" + kAgentBundle + "'");
  const auto result = services_.launcher.launch(agentExecutablePath_, {});
  // Not looked at further: a restart that fails is not retried (the agent's watchdog starts it).
  if (!result.started()) platform::os_log("[Vigil_Log] " + result.errorText);
  return true;
}

bool AppDelegate::startAgentUnit(const std::string& unit, std::optional<uid_t> agentUid) {
  if (!agentUid) {
    platform::os_log("[Vigil_Log] Wardhost not started again: the user it ran as is unknown");
    return false;
  }
  const auto user = services_.userName ? services_.userName(*agentUid) : std::nullopt;
  if (!user) {
    platform::os_log("[Vigil_Log] Wardhost not started again: uid " + std::to_string(*agentUid) +
                     " has no entry in the password database");
    return false;
  }
  if (!platform::isPlainUserName(*user)) {
    platform::os_log("[Vigil_Log] Wardhost not started again: the user name of uid " + std::to_string(*agentUid) +
                     " is not a plain name (A-Z a-z 0-9 . _ -)");
    return false;
  }
  // The user's own service manager starts the unit, so the agent runs as that user, in that user's
  // session, and the unit keeps track of it.
  const auto arguments = platform::userUnitStartArguments(unit, *user);
  std::string command = services_.systemctlPath;
  for (const auto& argument : arguments) command += " " + argument;
  platform::os_log("[Vigil_Log] " + command);
  const auto logEnd = [command](const platform::ProcessExit& end) {
    platform::os_log("[Vigil_Log] " + command + " : " + end.describeEnd());
  };
  const auto result = services_.launcher.launch(services_.systemctlPath, arguments, logEnd);
  if (!result.started()) platform::os_log("[Vigil_Log] " + result.errorText);
  return true;
}

}  // namespace vigil
