/*
 * Gives integration tests scratch folders, settings files, TLS identities, loopback probes and
 * child programs, and builds a complete agent installation out of them. Constructing an
 * AgentInstance only lays out files and picks a port; launch() starts the program through Process,
 * and start() also polls the log until the agent reports that it is running. Member order matters
 * for cleanup: process_ is destroyed before dir_, so the agent is stopped before its folder is
 * removed. A missing file reads as an empty string, which the log polling depends on.
 */
#include "tests/support/test_support.h"
#include "tests/support/test_paths.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ftw.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace testsupport {
namespace fs = std::filesystem;

std::string buildRoot() { return testpaths::kBuildRoot; }

TempDir::TempDir() {
  std::string pattern = (fs::temp_directory_path() / "wardhost-test.XXXXXX").string();
  // mkdtemp replaces the X characters in place, so afterwards pattern holds the name of the folder
  // it made.
  if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  // Tests may leave folders without write or search permission: open them up on the way down.
  ::nftw(path_.c_str(), [](const char* p, const struct stat*, int type, FTW*) -> int {
    if (type == FTW_DP) {
      ::chmod(p, 0700);
      ::rmdir(p);
    } else {
      ::unlink(p);
    }
    // Zero keeps the walk going, so one entry that cannot be removed does not stop the removal of
    // the others.
    return 0;
  }, 16, FTW_DEPTH | FTW_PHYS);
}

std::string sanitizerReports(const std::string& folder) {
  std::string reports;
  std::error_code ec;
  // With the error code, a folder that cannot be opened gives an empty result instead of an
  // exception.
  for (const auto& entry : fs::directory_iterator(folder, ec)) {
    if (entry.path().extension() != ".stderr") continue;
    const std::string text = readFile(entry.path().string());
    for (const char* report :
         {"ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "WARNING: ThreadSanitizer", "runtime error:"}) {
      if (text.find(report) != std::string::npos) {
        reports += entry.path().string() + ":\n" + text + "\n";
        // The whole file is already in the result, so a second kind of report in it must not add
        // it again.
        break;
      }
    }
  }
  return reports;
}

// Reads until end of file instead of asking for the size first, which also suits /proc files,
// whose reported size is 0. A file that cannot be opened gives an empty string, the same as an
// empty file.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void writeFile(const std::string& path, const std::string& content, mode_t mode) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
  out.close();
  // Set explicitly after the file exists, so the result is exactly `mode`, whatever the umask; an
  // existing file's mode is replaced too.
  fs::permissions(path, static_cast<fs::perms>(mode));
}

namespace {
// Works character by character, so the ampersands it inserts are not escaped again: "a<b&c"
// becomes "a&lt;b&amp;c".
std::string xmlEscape(const std::string& text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out += c;
    }
  }
  return out;
}
}  // namespace

void writeSettings(const std::string& path, const std::vector<SettingsEntry>& entries) {
  std::string xml =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n";
  for (const auto& e : entries) {
    xml += "  <key>" + xmlEscape(e.key) + "</key>\n";
    // An integer's text goes in unescaped and unchecked, so the caller must pass plain digits.
    xml += e.integer ? "  <integer>" + e.value + "</integer>\n" : "  <string>" + xmlEscape(e.value) + "</string>\n";
  }
  xml += "</dict>\n</plist>\n";
  writeFile(path, xml, 0600);
}

// Returns -1 both when the pipe cannot be opened and when the shell is ended by a signal. Standard
// error is not captured; it goes wherever the test's own goes.
int runShell(const std::string& command, std::string* output) {
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return -1;
  char buffer[4096];
  size_t n;
  // Reads to the end even when no output is wanted, so that a talkative command neither blocks on
  // a full pipe nor gets SIGPIPE from an early close.
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) {
    if (output) output->append(buffer, n);
  }
  int status = pclose(pipe);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The key and certificate in PEM form live in a work folder that goes when the function returns;
// only the .p12 and .der files stay. The paths stand between single quotes in the command, so
// `dir` and `name` must not contain one.
void makeTlsIdentity(const std::string& dir, const std::string& name, const std::string& passphrase) {
  fs::create_directories(dir);
  TempDir work;
  const std::string w = work.path();
  // Handed over in the environment, so the passphrase needs no shell quoting and may hold any
  // characters an environment value can.
  setenv("WARDHOST_TEST_PASS", passphrase.c_str(), 1);
  const std::string cmd =
      "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=localhost "
      "-addext subjectAltName=DNS:localhost,IP:127.0.0.1 -keyout '" + w + "/key.pem' -out '" + w +
      "/cert.pem' 2>/dev/null && openssl pkcs12 -export -inkey '" + w + "/key.pem' -in '" + w +
      "/cert.pem' -passout env:WARDHOST_TEST_PASS -out '" + dir + "/" + name + ".p12' && openssl x509 -in '" + w +
      "/cert.pem' -outform der -out '" + dir + "/" + name + ".der'";
  if (runShell(cmd) != 0) throw std::runtime_error("openssl could not make a TLS identity");
}

// The caller owns the returned descriptor and must close it.
int connectLoopback(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  timeval tv{10, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

std::vector<TcpSocketEntry> tcpSockets(const std::string& netFolder) {
  std::vector<TcpSocketEntry> entries;
  // "sl local_address rem_address st tx_queue:rx_queue tr:tm->when retrnsmt uid timeout inode", the
  // ports in hexadecimal after the addresses' colons.
  const auto portOf = [](const std::string& address) {
    // The last colon separates the port: "0100007F:1F90" gives 0x1F90, which is 8080. Without a
    // colon the port is -1.
    const auto colon = address.rfind(':');
    return colon == std::string::npos ? -1 : static_cast<int>(std::strtol(address.c_str() + colon + 1, nullptr, 16));
  };
  for (const char* table : {"/tcp", "/tcp6"}) {
    std::istringstream lines(readFile(netFolder + table));
    std::string line;
    std::getline(lines, line);  // the heading
    while (std::getline(lines, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
      // The inode is the tenth field, so it stays empty when a line is cut short, and such a line
      // is skipped.
      if (inode.empty()) continue;
      entries.push_back({portOf(local), portOf(remote), state, inode});
    }
  }
  return entries;
}

// Joins two views of the kernel: the socket tables give the inodes listening on the port, and a
// process holds one of them when a link in its fd folder reads "socket:[<inode>]". Processes whose
// fd folder may not be read are passed over, so what is found depends on the caller's rights.
std::vector<int> listeningHolders(int port) {
  std::vector<std::string> inodes;
  for (const auto& entry : tcpSockets()) {
    // Turned into the form of the link text here, so that the links can be compared as plain
    // strings.
    if (entry.state == "0A" && entry.localPort == port) inodes.push_back("socket:[" + entry.inode + "]");
  }
  std::vector<int> holders;
  if (inodes.empty()) return holders;
  for (const auto& process : fs::directory_iterator("/proc")) {
    const std::string name = process.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code ec;
    for (const auto& fd : fs::directory_iterator(process.path() / "fd", ec)) {
      std::error_code linkError;
      const auto target = fs::read_symlink(fd.path(), linkError).string();
      if (!linkError && std::find(inodes.begin(), inodes.end(), target) != inodes.end()) {
        holders.push_back(std::stoi(name));
        // One match is enough: a process holding both the IPv4 and the IPv6 socket is listed once.
        break;
      }
    }
  }
  return holders;
}

// Connecting and reading draw on one deadline rather than a limit each: if connecting takes 120 ms
// of a 500 ms timeout, at most 380 ms are left for the answer.
bool healthCheckAnswers(int port, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  auto waitFor = [&](short events) {
    // The cast drops fractions, so less than one millisecond left counts as expired. Without that
    // check a negative remainder would make poll wait without limit.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, events, 0};
    return ::poll(&p, 1, static_cast<int>(left.count())) == 1 && (p.revents & events);
  };
  bool ok = false;
  // A non-blocking connect normally reports EINPROGRESS. The socket turns writable when the
  // attempt ends, well or badly, so SO_ERROR has to be read to tell which.
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 || (errno == EINPROGRESS && waitFor(POLLOUT))) {
    int error = 0;
    socklen_t length = sizeof error;
    getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length);
    const std::string request =
        "POST /healthCheck HTTP/1.1\r\nHost: localhost:" + std::to_string(port) +
        "\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}";
    // MSG_NOSIGNAL turns a connection closed by the peer into an error instead of a SIGPIPE that
    // would end the test program.
    if (error == 0 && send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
      std::string answer;
      char buffer[4096];
      // The request asks the server to close, so reading normally ends with recv returning 0. If
      // the server keeps the connection open, the loop lasts until the deadline and the answer is
      // still judged by what arrived.
      while (waitFor(POLLIN)) {
        const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        answer.append(buffer, static_cast<std::size_t>(n));
      }
      ok = answer.rfind("HTTP/1.1 200", 0) == 0 && answer.find(R"({"msg":"success"})") != std::string::npos;
    }
  }
  close(fd);
  return ok;
}

// Port 0 makes the kernel choose, and getsockname tells what it chose. The port is released before
// returning, so another process can take it until the caller's program binds it.
int freePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  int port = ntohs(addr.sin_port);
  close(fd);
  return port;
}

Process::Process(const std::string& executable, const std::vector<std::string>& args,
                 const std::map<std::string, std::string>& environment, const std::string& outputPrefix)
    : stdoutPath_(outputPrefix + ".stdout") {
  std::map<std::string, std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string entry(*e);
    auto eq = entry.find('=');
    if (eq != std::string::npos) env[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  // Entries given by the caller replace inherited ones of the same name; the rest of the test's
  // environment is passed on.
  for (const auto& [k, v] : environment) env[k] = v;
  std::vector<std::string> envStrings;
  for (const auto& [k, v] : env) envStrings.push_back(k + "=" + v);
  std::vector<char*> envp;
  // Pointers are taken only once envStrings is complete, since growing the vector could move the
  // strings they point into.
  for (auto& s : envStrings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> argStrings{executable};
  argStrings.insert(argStrings.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& s : argStrings) argv.push_back(s.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, stdoutPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  const std::string stderrPath = outputPrefix + ".stderr";
  posix_spawn_file_actions_addopen(&actions, 2, stderrPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // Started as the programs start each other: the standard streams only, nothing else this test
  // process (or whoever started it) holds open.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  // Takes a path and does not search PATH. The error comes back as the return value, not in errno.
  int rc = posix_spawn(&pid_, executable.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error("cannot start " + executable);
}

Process::~Process() { stop(1s); }

// Also reaps the child: waitpid delivers an exit status only once, so it is kept in status_. From
// then on the pid is not used again, as the kernel may give it to another process.
bool Process::running() {
  if (status_ || pid_ <= 0) return false;
  int status = 0;
  if (waitpid(pid_, &status, WNOHANG) == pid_) {
    status_ = status;
    return false;
  }
  return true;
}

// Can be called repeatedly; once the child has been reaped it sends no signal and returns the
// stored status. That is the raw wait status, to be taken apart with WIFEXITED and its relatives.
std::optional<int> Process::stop(std::chrono::milliseconds grace) {
  if (!running()) return status_;
  kill(pid_, SIGTERM);
  if (!eventually([&] { return !running(); }, grace)) {
    kill(pid_, SIGKILL);
    int status = 0;
    // This wait may block, because SIGKILL cannot be caught or ignored.
    if (waitpid(pid_, &status, 0) == pid_) status_ = status;
  }
  return status_;
}

std::string Process::stdoutText() const { return readFile(stdoutPath_); }

AgentInstance::AgentInstance(Options options) : options_(std::move(options)) {
  const std::string apps = dir_.path() + "/Applications";
  // Must come before the bundle is copied, as a recursive copy creates the target folder but not
  // its missing parents.
  fs::create_directories(apps);
  fs::create_directories(dir_.path() + "/home");
  fs::copy(buildRoot() + "/Applications/Wardhost.app", bundlePath(), fs::copy_options::recursive);
  // The agent activates its sentinel at start: the real one would outlive the test and watch the
  // whole machine.
  fs::remove_all(bundlePath() + "/Contents/Library/SystemExtensions");
  // Goes into the copied bundle, so it has to follow the copy. It is sealed with `passphrase`,
  // while the agent is told settingsPassphrase, so a test can make the two differ.
  if (options_.tls) makeTlsIdentity(bundlePath() + "/Contents/Resources", "certificate10y", options_.passphrase);
  port_ = freePort();
  std::vector<SettingsEntry> settings{
      {"ServicePort", std::to_string(port_), true},
      {"LogFile", logFilePath()},
      {"ApplicationsDirectory", apps},
  };
  if (options_.settingsPassphrase) settings.push_back({"TLSPassphrase", *options_.settingsPassphrase});
  settings.insert(settings.end(), options_.extraSettings.begin(), options_.extraSettings.end());
  writeSettings(dir_.path() + "/settings.plist", settings);
}

std::string AgentInstance::bundlePath() const { return dir_.path() + "/Applications/Wardhost.app"; }

std::string AgentInstance::baseUrl() const {
  return std::string(options_.tls ? "https" : "http") + "://localhost:" + std::to_string(port_);
}

void AgentInstance::start() {
  launch();
  // Matched byte for byte against the agent's log, so this text has to change together with the
  // agent's message.
  if (!waitForLog("[Pellux Server] Server is Creadted & Running", 20s)) {
    throw std::runtime_error("the agent did not start: " + logText());
  }
}

void AgentInstance::launch() {
  // The new process starts before the assignment destroys the old one, so call stop() first when
  // relaunching, or both run for a moment with the same port setting.
  process_ = std::make_unique<Process>(
      bundlePath() + "/Contents/MacOS/Wardhost", std::vector<std::string>{},
      std::map<std::string, std::string>{{"HOME", dir_.path() + "/home"},
                                         {"WARDHOST_PREFERENCES", dir_.path() + "/settings.plist"}},
      dir_.path() + "/agent");
}

void AgentInstance::stop() {
  // The Process object is kept, so its exit status and output can still be read after the stop.
  if (process_) process_->stop();
}

std::vector<std::string> AgentInstance::logLines() const {
  std::vector<std::string> lines;
  std::istringstream in(logText());
  std::string line;
  while (std::getline(in, line)) {
    // Cuts after the first "] ": "Wardhost[41] log: ready" becomes "log: ready". A line without it
    // is kept whole.
    auto tag = line.find("] ");
    lines.push_back(tag == std::string::npos ? line : line.substr(tag + 2));
  }
  return lines;
}

// Searches the whole log on each poll, so text written before the call counts as well.
bool AgentInstance::waitForLog(const std::string& text, std::chrono::milliseconds timeout) const {
  return eventually([&] { return logText().find(text) != std::string::npos; }, timeout);
}

void reexecInOwnPidNamespace(int argc, char** argv, const char* marker) {
  bool listing = false;
  // Compares only the first 18 characters, the length of the flag, so "--gtest_list_tests=1"
  // matches too.
  for (int i = 1; i < argc; ++i) listing |= std::strncmp(argv[i], "--gtest_list_tests", 18) == 0;
  // The marker stops the inner run from starting yet another one. The trial unshare comes last
  // because it starts a process, and is reached only when the cheaper checks pass.
  if (listing || ::geteuid() != 0 || std::getenv(marker) ||
      std::system("unshare --pid --fork --mount-proc true >/dev/null 2>&1") != 0) {
    return;
  }
  ::setenv(marker, "1", 1);
  // --fork is needed because a new pid namespace holds only children of the process that asked for
  // it, and --mount-proc makes /proc show that namespace. If the exec fails, the function returns
  // and the tests run here.
  std::vector<char*> args{const_cast<char*>("unshare"), const_cast<char*>("--pid"), const_cast<char*>("--fork"),
                          const_cast<char*>("--mount-proc"), const_cast<char*>("--kill-child")};
  for (int i = 0; i < argc; ++i) args.push_back(argv[i]);
  args.push_back(nullptr);
  ::execvp("unshare", args.data());
}

}  // namespace testsupport
