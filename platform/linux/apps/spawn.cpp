// posix_spawn for every child, and one reaper thread that collects children by their pidfds.
#include "platform/linux/apps/spawn.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "platform/linux/apps/pidfd.h"
#include "platform/log.h"

// Starts children with posix_spawn and turns their exits into waitpid-style statuses, by two
// routes. waitForChild blocks its caller, while reapInBackground passes the child to a single
// long-lived thread that sleeps in epoll and runs the handler itself. New children reach that
// thread through a mutex-guarded list and an eventfd that wakes it; the table of watched children
// belongs to the thread alone. Collecting a child uses up its exit status, so a pid must go down
// just one of the two routes.
extern char** environ;

namespace platform::apps {
namespace {

using Clock = std::chrono::steady_clock;

std::string errorText(const std::string& path, int error) {
  return path + ": " + std::strerror(error);
}

// Owns the child-reaping thread: every watched child's pidfd sits in one epoll set, so each child
// is collected by its own pidfd and other waiters (runAndRead, runShell) are never disturbed.
class Reaper {
 public:
  static Reaper& instance() {
    // The pointer is never deleted: static destruction at exit would otherwise free the object
    // under its detached thread.
    static auto* reaper = new Reaper();  // lives until the process ends, like its thread
    return *reaper;
  }

  void watch(pid_t pid, ProcessExit exit, TerminationHandler handler) {
    int pidfd = pidfdOpen(pid);
    if (pidfd < 0) {
      // No pidfd (very old kernel): one waiting thread for this child.
      std::thread([pid, exit = std::move(exit), handler = std::move(handler)]() mutable {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        exit.waitStatus = status;
        if (handler) handler(exit);
      }).detach();
      return;
    }
    {
      // The child is queued before the wake-up is written, so the thread finds it in the list when
      // it wakes.
      std::lock_guard lock(mutex_);
      pending_.push_back(Child{pidfd, std::move(exit), std::move(handler)});
    }
    // An eventfd adds up its writes: three calls in a row may cause one wake-up that reads 3,
    // which is why run() takes the whole list and not one child per wake-up.
    std::uint64_t one = 1;
    [[maybe_unused]] auto written = ::write(wakeFd_, &one, sizeof one);
  }

 private:
  // The pidfd belongs to the entry and is closed by run() once the child is collected.
  struct Child {
    int pidfd;
    ProcessExit exit;
    TerminationHandler handler;
  };

  Reaper() {
    epollFd_ = ::epoll_create1(EPOLL_CLOEXEC);
    wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    epoll_event ev{};
    // The wake descriptor joins the set before the thread starts, so run() needs no setup of its
    // own.
    ev.events = EPOLLIN;
    ev.data.fd = wakeFd_;
    ::epoll_ctl(epollFd_, EPOLL_CTL_ADD, wakeFd_, &ev);
    std::thread([this] { run(); }).detach();
  }

  void run() {
    // Touched by this thread alone, hence no lock; only pending_ is shared with watch().
    std::unordered_map<int, Child> children;
    // Epoll is level-triggered here: when more than 32 descriptors are ready, the rest come back
    // from the next call.
    epoll_event events[32];
    for (;;) {
      int n = ::epoll_wait(epollFd_, events, 32, -1);
      if (n < 0) {
        if (errno == EINTR) continue;
        platform::log(std::string("[Process] reaper: epoll_wait failed: ") + std::strerror(errno));
        return;
      }
      for (int i = 0; i < n; ++i) {
        int fd = events[i].data.fd;
        if (fd == wakeFd_) {
          std::uint64_t count;
          [[maybe_unused]] auto got = ::read(wakeFd_, &count, sizeof count);
          std::vector<Child> added;
          {
            std::lock_guard lock(mutex_);
            // The swap keeps the lock short, so watch() never waits for the registrations below.
            added.swap(pending_);
          }
          for (auto& child : added) {
            epoll_event ev{};
            // A pidfd becomes readable when its process ends and stays so; a child that ended
            // before this registration is still reported.
            ev.events = EPOLLIN;
            ev.data.fd = child.pidfd;
            ::epoll_ctl(epollFd_, EPOLL_CTL_ADD, child.pidfd, &ev);
            children.emplace(child.pidfd, std::move(child));
          }
          continue;
        }
        auto it = children.find(fd);
        if (it == children.end()) continue;
        // Taken out of the table before the descriptor is closed: the kernel may give the same
        // number to the next pidfd, and emplace() would refuse that child if the old key were
        // still there.
        Child child = std::move(it->second);
        children.erase(it);
        ::epoll_ctl(epollFd_, EPOLL_CTL_DEL, fd, nullptr);
        siginfo_t info{};
        int rc;
        do {
          rc = ::waitid(P_PIDFD, static_cast<id_t>(fd), &info, WEXITED);
        } while (rc < 0 && errno == EINTR);
        // A failed waitid() leaves no status to convert, so the handler sees -1.
        child.exit.waitStatus = rc == 0 ? waitStatusFrom(info.si_code, info.si_status) : -1;
        ::close(fd);
        // Called without the lock, so a handler may itself hand over another child. Until it
        // returns, no other child is collected.
        if (child.handler) child.handler(child.exit);
      }
    }
  }

  int epollFd_ = -1;
  int wakeFd_ = -1;
  std::mutex mutex_;
  std::vector<Child> pending_;
};

}  // namespace

// Linux wait status layout: exit code in bits 8 to 15, signal in the low 7 bits, 0x80 for a core
// dump. Exit code 3 gives 0x300 (768), a kill by signal 9 gives 9, and signal 11 with a core gives
// 11 + 128 = 139. Codes that do not mean an end give -1.
int waitStatusFrom(int code, int status) {
  switch (code) {
    case CLD_EXITED: return (status & 0xff) << 8;
    case CLD_KILLED: return status & 0x7f;
    case CLD_DUMPED: return (status & 0x7f) | 0x80;
    default: return -1;
  }
}

LaunchResult spawnProcess(const std::string& path, const std::vector<std::string>& arguments,
                          const SpawnOptions& options) {
  LaunchResult result;
  if (path.empty()) {
    result.error = EINVAL;
    result.errorText = "empty executable path";
    return result;
  }
  std::vector<char*> argv;
  argv.reserve(arguments.size() + 2);
  argv.push_back(const_cast<char*>(path.c_str()));
  for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attributes);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  sigset_t mask;
  sigemptyset(&mask);
  posix_spawnattr_setsigmask(&attributes, &mask);
  // A server commonly ignores SIGPIPE (and may ignore SIGCHLD); its children start with defaults.
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGCHLD);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  if (options.newSession) flags |= POSIX_SPAWN_SETSID;
  posix_spawnattr_setflags(&attributes, flags);
  if (options.nullStandardStreams) {
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  } else if (options.standardOutput >= 0) {
    posix_spawn_file_actions_adddup2(&actions, options.standardOutput, 1);
  }
  // The child gets standard input, output and error and nothing else. Every descriptor this process
  // opens is close-on-exec, but one made by a library without that flag (or inherited from whoever
  // started us) would otherwise pass to the child and outlive us there: a listening socket held by a
  // child keeps the port bound after the agent dies, and the restarted agent cannot serve.
  posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
  pid_t pid = 0;
  int rc = ::posix_spawn(&pid, path.c_str(), &actions, &attributes, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (rc == 0) {
    result.status = LaunchResult::Status::Started;
    result.pid = pid;
    return result;
  }
  result.error = rc;
  result.errorText = errorText(path, rc);
  // ENOENT also comes from a missing script interpreter or loader: "missing" means nothing at the path.
  struct stat st {};
  if ((rc == ENOENT || rc == ENOTDIR) && ::stat(path.c_str(), &st) != 0) {
    result.status = LaunchResult::Status::ExecutableMissing;
  } else {
    result.status = LaunchResult::Status::Failed;
  }
  return result;
}

void reapInBackground(pid_t pid, ProcessExit exit, TerminationHandler handler) {
  Reaper::instance().watch(pid, std::move(exit), std::move(handler));
}

int waitForChild(pid_t pid, std::optional<double> timeoutSeconds, bool* timedOut) {
  if (timedOut) *timedOut = false;
  int pidfd = pidfdOpen(pid);
  if (pidfd < 0) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
      if (errno != EINTR) return -1;
    }
    return status;
  }
  if (timeoutSeconds) {
    auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(*timeoutSeconds));
    for (;;) {
      // Worked out anew on each round, so an interrupted poll() does not extend the wait.
      // Fractions are cut: 0.4 ms left counts as 0 and ends it.
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) {
        if (timedOut) *timedOut = true;
        // No return here: the killed child must still be collected below.
        pidfdSendSignal(pidfd, SIGKILL);
        break;
      }
      pollfd p{pidfd, POLLIN, 0};
      // The cap of 1 << 30 ms (about 12 days) keeps the value within int; a longer wait just goes
      // round again.
      if (::poll(&p, 1, static_cast<int>(std::min<long long>(left, 1 << 30))) > 0) break;
    }
  }
  siginfo_t info{};
  int rc;
  do {
    rc = ::waitid(P_PIDFD, static_cast<id_t>(pidfd), &info, WEXITED);
  } while (rc < 0 && errno == EINTR);
  ::close(pidfd);
  return rc == 0 ? waitStatusFrom(info.si_code, info.si_status) : -1;
}

}  // namespace platform::apps
