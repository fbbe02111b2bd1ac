// Fixtures for integration tests that run the built programs.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace testsupport {

using namespace std::chrono_literals;

// The install-root mirror the build leaves (build/root).
std::string buildRoot();

// A temporary directory removed with everything in it when the object goes, also folders a test
// left without permissions.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  // The path of `name` inside the directory.
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

std::string readFile(const std::string& path);
// The sanitizer reports (AddressSanitizer, LeakSanitizer, ThreadSanitizer, UBSan) in the ".stderr"
// files directly inside `folder`, each with its file's name; empty when there are none.
std::string sanitizerReports(const std::string& folder);
void writeFile(const std::string& path, const std::string& content, mode_t mode = 0644);

// An XML property list with string and integer values.
struct SettingsEntry {
  std::string key;
  std::string value;
  bool integer = false;
};
void writeSettings(const std::string& path, const std::vector<SettingsEntry>& entries);

// A self-signed identity for "localhost" made with the openssl CLI: <dir>/<name>.p12 sealed with
// `passphrase`, and the certificate as <dir>/<name>.der.
void makeTlsIdentity(const std::string& dir, const std::string& name, const std::string& passphrase);

// A TCP port on 127.0.0.1 that was free a moment ago.
int freePort();
// A TCP connection to 127.0.0.1:`port` whose reads give up after 10 s; -1 when refused.
int connectLoopback(int port);
// One entry of the kernel's TCP socket tables (/proc/net/tcp and tcp6, or a process's
// /proc/<pid>/net/...): ports, state ("0A" listening, "01" established) and the socket's inode.
struct TcpSocketEntry {
  int localPort = 0;
  int remotePort = 0;
  std::string state;
  std::string inode;
};
// The entries of both tables below `netFolder` ("/proc/net" or "/proc/<pid>/net").
std::vector<TcpSocketEntry> tcpSockets(const std::string& netFolder = "/proc/net");
// The processes that hold a socket listening on TCP `port` (IPv4 or IPv6), from /proc/net and each
// process's descriptors. Empty when nothing listens.
std::vector<int> listeningHolders(int port);
// Whether POST /healthCheck on plain HTTP at 127.0.0.1:`port` answers 200 with the success body
// within `timeout`.
bool healthCheckAnswers(int port, std::chrono::milliseconds timeout);

// Runs a command through /bin/sh and returns its exit status; stdout into `output` when given.
int runShell(const std::string& command, std::string* output = nullptr);

// Polls `condition` until it holds or `timeout` passes.
// For a test program's main: as root, where the system allows it, runs the program again in a pid
// namespace of its own (util-linux unshare, ending the namespace with it), so that what it starts,
// and what ends processes by name, sees only the program's own processes. `marker` is set in the
// environment of the run inside, which then goes on; so does a run that lists the tests, as
// non-root, or where no namespace can be made. Returns only when the run goes on here.
void reexecInOwnPidNamespace(int argc, char** argv, const char* marker);

template <typename F>
bool eventually(F condition, std::chrono::milliseconds timeout = 20s,
                std::chrono::milliseconds step = std::chrono::milliseconds(10));

// A program started with its own environment; standard output and error go to files.
class Process {
 public:
  Process(const std::string& executable, const std::vector<std::string>& args,
          const std::map<std::string, std::string>& environment, const std::string& outputPrefix);
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }
  bool running();
  // SIGTERM, then SIGKILL after `grace`; returns the exit status as from waitpid, when known.
  std::optional<int> stop(std::chrono::milliseconds grace = 5s);
  std::string stdoutText() const;

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
  std::string stdoutPath_;
};

// An agent installed into a temporary root, with its own HOME, settings and log file.
class AgentInstance {
 public:
  struct Options {
    bool tls = false;
    std::string passphrase = "quillop";             // used to seal the identity
    std::optional<std::string> settingsPassphrase;  // TLSPassphrase setting, when set
    std::vector<SettingsEntry> extraSettings;
  };
  explicit AgentInstance(Options options);
  AgentInstance() : AgentInstance(Options{}) {}

  // Starts the agent and waits until it listens; throws when it does not within 20 s.
  void start();
  // Starts the agent without waiting for anything.
  void launch();
  void stop();

  int port() const { return port_; }
  std::string baseUrl() const;
  const std::string& root() const { return dir_.path(); }
  std::string bundlePath() const;
  std::string logFilePath() const { return dir_.path() + "/agent.log"; }
  std::string logText() const { return readFile(logFilePath()); }
  // The lines of the log file, without the "<program>[<pid>] " tag.
  std::vector<std::string> logLines() const;
  bool waitForLog(const std::string& text, std::chrono::milliseconds timeout = 10s) const;
  Process* process() { return process_.get(); }

 private:
  Options options_;
  TempDir dir_;
  int port_ = 0;
  std::unique_ptr<Process> process_;
};

// For a test program's main: as root, where the system allows it, runs the program again in a pid
// namespace of its own (util-linux unshare, ending the namespace with it), so that what it starts,
// and what ends processes by name, sees only the program's own processes. `marker` is set in the
// environment of the run inside, which then goes on; so does a run that lists the tests, as
// non-root, or where no namespace can be made. Returns only when the run goes on here.
void reexecInOwnPidNamespace(int argc, char** argv, const char* marker);

template <typename F>
bool eventually(F condition, std::chrono::milliseconds timeout, std::chrono::milliseconds step) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    if (condition()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(step);
  }
}

}  // namespace testsupport
