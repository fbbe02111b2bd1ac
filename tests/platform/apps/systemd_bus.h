// A private message bus with a stand-in for systemd's manager on it (systemd_mock.py, run by
// python-dbusmock), for the tests of the system extension as a systemd unit. The code under test is
// pointed at address(); nothing here touches the machine's own system bus.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "tests/support/test_support.h"

namespace appstest {

struct MockUnit {
  std::string name;
  std::string fileState;    // UnitFileState
  std::string activeState;  // ActiveState
  unsigned mainPid = 0;     // the Service interface's MainPID
};

class SystemdBus {
 public:
  // Starts the bus only: systemd is not on it until startSystemd().
  SystemdBus();
  ~SystemdBus();
  SystemdBus(const SystemdBus&) = delete;
  SystemdBus& operator=(const SystemdBus&) = delete;

  const std::string& address() const { return address_; }

  // Starts the stand-in with these units; it owns org.freedesktop.systemd1 when this returns.
  void startSystemd(const std::vector<MockUnit>& units);

  // Adds or changes a unit; `signal`: with PropertiesChanged of ActiveState to subscribers, as
  // systemd sends it.
  void setUnit(const MockUnit& unit, bool signal = true);
  // The unit file is gone: LoadUnit gives the unit LoadState "not-found".
  void removeUnit(const std::string& name);
  // How StartUnit answers from now on: fails with the D-Bus error `error` when it is not empty; else
  // gives a job that ends with `result` at once, or, when `hold`, only on completeJobs().
  void setStart(const std::string& result, const std::string& error = "", bool hold = false);
  // Ends the held jobs with `result`; returns how many there were.
  int completeJobs(const std::string& result);
  // How often systemd was called `method` so far.
  int calls(const std::string& method) const;

 private:
  void mockCall(const std::string& method, const std::string& arguments, std::string* reply = nullptr) const;

  testsupport::TempDir dir_;
  std::string address_;
  std::unique_ptr<testsupport::Process> daemon_;
  std::unique_ptr<testsupport::Process> systemd_;
};

}  // namespace appstest
