#include "systemd_bus.h"

#include <sys/stat.h>

#include <sstream>
#include <stdexcept>

#include "tests/support/test_paths.h"

namespace appstest {
namespace {

// Any client may own any name and talk to anyone: the bus is the test's alone.
constexpr const char* kBusConfig = R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-BUS Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>custom</type>
  <listen>unix:path=@SOCKET@</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)";

std::string quoted(const std::string& text) { return "'" + text + "'"; }

}  // namespace

SystemdBus::SystemdBus() {
  const std::string socket = dir_.file("bus");
  std::string config = kBusConfig;
  config.replace(config.find("@SOCKET@"), 8, socket);
  testsupport::writeFile(dir_.file("bus.conf"), config);
  address_ = "unix:path=" + socket;
  daemon_ = std::make_unique<testsupport::Process>(
      "/usr/bin/dbus-daemon", std::vector<std::string>{"--config-file=" + dir_.file("bus.conf"), "--nofork", "--nopidfile"},
      std::map<std::string, std::string>{}, dir_.file("dbus-daemon"));
  const bool up = testsupport::eventually([&] {
    return testsupport::runShell("/usr/bin/dbus-send --bus=" + quoted(address_) +
                                 " --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus"
                                 " org.freedesktop.DBus.GetId >/dev/null 2>&1") == 0;
  });
  if (!up) throw std::runtime_error("the private bus did not start: " + testsupport::readFile(dir_.file("dbus-daemon.stderr")));
}

SystemdBus::~SystemdBus() {
  systemd_.reset();
  daemon_.reset();
}

void SystemdBus::startSystemd(const std::vector<MockUnit>& units) {
  std::ostringstream parameters;
  parameters << R"({"units": {)";
  for (std::size_t i = 0; i < units.size(); ++i) {
    const auto& u = units[i];
    parameters << (i ? ", " : "") << '"' << u.name << R"(": {"UnitFileState": ")" << u.fileState
               << R"(", "ActiveState": ")" << u.activeState << R"(", "MainPID": )" << u.mainPid << "}";
  }
  parameters << "}}";
  systemd_ = std::make_unique<testsupport::Process>(
      "/usr/bin/python3",
      std::vector<std::string>{"-m", "dbusmock", "--system", "-t", testpaths::kSystemdMock, "-p", parameters.str(), "-l",
                               dir_.file("systemd-calls.log")},
      std::map<std::string, std::string>{{"DBUS_SYSTEM_BUS_ADDRESS", address_}}, dir_.file("systemd"));
  const bool up = testsupport::eventually([&] {
    std::string reply;
    testsupport::runShell("/usr/bin/dbus-send --bus=" + quoted(address_) +
                              " --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus"
                              " org.freedesktop.DBus.NameHasOwner string:org.freedesktop.systemd1 2>/dev/null",
                          &reply);
    return reply.find("boolean true") != std::string::npos || !systemd_->running();
  });
  if (!up || !systemd_->running()) {
    throw std::runtime_error("the systemd stand-in did not start: " + testsupport::readFile(dir_.file("systemd.stderr")));
  }
}

void SystemdBus::mockCall(const std::string& method, const std::string& arguments, std::string* reply) const {
  const std::string command = "/usr/bin/dbus-send --bus=" + quoted(address_) +
                              " --print-reply --dest=org.freedesktop.systemd1 /org/freedesktop/systemd1"
                              " org.freedesktop.DBus.Mock." + method + " " + arguments + " 2>&1";
  std::string output;
  if (testsupport::runShell(command, &output) != 0) throw std::runtime_error(method + " failed: " + output);
  if (reply) *reply = output;
}

void SystemdBus::setUnit(const MockUnit& unit, bool signal) {
  mockCall("SetUnit", "string:" + quoted(unit.name) + " string:" + quoted(unit.fileState) + " string:" +
                          quoted(unit.activeState) + " uint32:" + std::to_string(unit.mainPid) +
                          " boolean:" + (signal ? "true" : "false"));
}

void SystemdBus::removeUnit(const std::string& name) { mockCall("RemoveUnit", "string:" + quoted(name)); }

void SystemdBus::setStart(const std::string& result, const std::string& error, bool hold) {
  mockCall("SetStart", "string:" + quoted(result) + " string:" + quoted(error) + " boolean:" + (hold ? "true" : "false"));
}

int SystemdBus::completeJobs(const std::string& result) {
  std::string reply;
  mockCall("CompleteJobs", "string:" + quoted(result), &reply);
  const auto at = reply.find("uint32 ");
  return at == std::string::npos ? -1 : std::stoi(reply.substr(at + 7));
}

int SystemdBus::calls(const std::string& method) const {
  std::istringstream log(testsupport::readFile(dir_.file("systemd-calls.log")));
  int count = 0;
  for (std::string line; std::getline(log, line);) {
    // "<time> <method>[ <arguments>]"
    const auto space = line.find(' ');
    if (space == std::string::npos) continue;
    const std::string rest = line.substr(space + 1);
    if (rest == method || rest.starts_with(method + " ")) ++count;
  }
  return count;
}

}  // namespace appstest
