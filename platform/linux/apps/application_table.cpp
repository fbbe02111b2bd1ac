#include "platform/linux/apps/application_table.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>

#include "platform/linux/apps/bundle_cache.h"
#include "platform/log.h"

namespace platform::apps {

ApplicationTable::ApplicationTable(const ProcReader& reader, BundleIdentifierCache& cache, Events events,
                                   LaunchSink sink, int coalesceMilliseconds)
    : reader_(reader),
      cache_(cache),
      connector_(std::move(events.source)),
      reopen_(std::move(events.reopen)),
      sourceName_(std::move(events.name)),
      scanInterval_(events.scanInterval),
      sink_(std::move(sink)),
      coalesceMilliseconds_(coalesceMilliseconds > 0 ? coalesceMilliseconds : kCoalesceMilliseconds) {
  connected_ = connector_ != nullptr;
  nextReopen_ = Clock::now() + kFirstReopenDelay;
  nextScan_ = Clock::now() + scanInterval_;
  // Subscribed before the scan: events of processes that change during the scan are queued and
  // applied afterwards, in order, which converges on the processes' final state.
  {
    std::lock_guard lock(mutex_);
    resynchroniseLocked(nullptr);
    resyncs_ = 0;
  }
  stopFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  thread_ = std::thread([this] { run(); });
}

ApplicationTable::~ApplicationTable() {
  std::uint64_t one = 1;
  [[maybe_unused]] auto written = ::write(stopFd_, &one, sizeof one);  // an eventfd write cannot fail here
  if (thread_.joinable()) thread_.join();
  ::close(stopFd_);
}

std::shared_ptr<ProcEventSource> ApplicationTable::currentSource() {
  std::lock_guard lock(sourceMutex_);
  return connector_;
}

void ApplicationTable::run() {
  const auto window = std::chrono::milliseconds(coalesceMilliseconds_);
  const auto grace = std::chrono::milliseconds(kImmediateMilliseconds);
  auto lastBatch = Clock::now() - window;
  auto immediateUntil = lastBatch;
  for (;;) {
    const auto source = currentSource();
    if (!source) {
      if (!reopen_) {
        // Nothing more will come: wait for the stop alone.
        pollfd stopOnly{stopFd_, POLLIN, 0};
        while (::poll(&stopOnly, 1, -1) < 0 && errno == EINTR) {
        }
        return;
      }
      if (!runDisconnected()) return;
      continue;
    }
    pollfd fds[2] = {{source->fd(), POLLIN, 0}, {stopFd_, POLLIN, 0}};
    int timeout = -1;
    {
      std::lock_guard lock(mutex_);
      timeout = millisecondsToNextRecheckLocked();
    }
    int ready = ::poll(fds, 2, timeout);
    if (ready < 0) {
      if (errno == EINTR) continue;
      platform::log(std::string("[Workspace] process events: poll failed: ") + std::strerror(errno));
      return;
    }
    if (fds[1].revents) return;
    if (ready == 0) {  // a recheck is due
      std::vector<RunningApplication> launched;
      {
        std::lock_guard lock(mutex_);
        updateLocked(launched);
      }
      announce(launched);
      continue;
    }
    const auto now = Clock::now();
    if (now - lastBatch >= window) immediateUntil = now + grace;  // the first event after a quiet spell
    if (now > immediateUntil && now - lastBatch < window) {
      // Within a burst: let it queue up until the window since the last batch has passed.
      const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(lastBatch + window - now);
      pollfd stopOnly{stopFd_, POLLIN, 0};
      if (::poll(&stopOnly, 1, static_cast<int>(wait.count()) + 1) > 0) return;
    }
    lastBatch = Clock::now();
    std::vector<RunningApplication> launched;
    {
      std::lock_guard lock(mutex_);
      updateLocked(launched);
    }
    announce(launched);
  }
}

bool ApplicationTable::runDisconnected() {
  Clock::time_point due;
  {
    std::lock_guard lock(mutex_);
    due = nextReopen_;
    if (scanWhileDisconnected_ && nextScan_ < due) due = nextScan_;
  }
  const auto now = Clock::now();
  if (due > now) {
    pollfd stopOnly{stopFd_, POLLIN, 0};
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(due - now).count();
    return ::poll(&stopOnly, 1, static_cast<int>(wait)) <= 0;  // what is due is looked at next time
  }
  std::vector<RunningApplication> launched;
  std::unique_ptr<ProcEventSource> reopened;
  bool attempt = false;
  {
    std::lock_guard lock(mutex_);
    attempt = now >= nextReopen_;
  }
  std::string error;
  if (attempt) reopened = reopen_(error);  // outside the lock: it may wait for a greeting
  {
    std::lock_guard lock(mutex_);
    if (reopened) {
      {
        std::lock_guard sourceLock(sourceMutex_);
        connector_ = std::move(reopened);
      }
      connected_ = true;
      reopenDelay_ = kFirstReopenDelay;
      // Whatever happened while no events came is in /proc; events queued from now on follow it.
      pending_.clear();
      unsettled_.clear();
      for (auto& queue : rechecks_) queue.clear();
      resynchroniseLocked(&launched);
      platform::log("[Workspace] process events: connected to " + sourceName_);
    } else {
      if (attempt) {
        // Counted from the attempt's end: one that waited for a greeting is not followed at once.
        nextReopen_ = Clock::now() + reopenDelay_;
        reopenDelay_ = std::min(reopenDelay_ * 2, kLastReopenDelay);
      }
      if (scanWhileDisconnected_ && now >= nextScan_) {
        resynchroniseLocked(&launched, &disconnectedMemo_);
        nextScan_ = now + scanInterval_;
      }
    }
  }
  announce(launched);
  return true;
}

void ApplicationTable::disconnectLocked(std::vector<RunningApplication>& launched) {
  {
    std::lock_guard sourceLock(sourceMutex_);
    connector_.reset();
  }
  connected_ = false;
  pending_.clear();
  unsettled_.clear();
  for (auto& queue : rechecks_) queue.clear();
  resynchroniseLocked(&launched);
  const auto now = Clock::now();
  reopenDelay_ = kFirstReopenDelay;
  nextReopen_ = now + reopenDelay_;
  nextScan_ = now + scanInterval_;
  platform::log("[Workspace] process events: " + sourceName_ + " has ended; reading /proc until it is back");
}

void ApplicationTable::updateLocked(std::vector<RunningApplication>& launched) {
  if (!connector_) {
    // No events: the state is only as recent as a scan.
    resynchroniseLocked(&launched, &disconnectedMemo_);
    return;
  }
  auto apply = [&](const ProcEvent& event) { applyLocked(event); };
  for (;;) {
    auto result = connector_->drain(apply);
    if (result == ProcEventSource::DrainResult::Failed && reopen_) {
      disconnectLocked(launched);
      return;
    }
    if (result != ProcEventSource::DrainResult::Overflow) break;
    ++resyncs_;
    // Events were lost. What is still queued predates the scan below and is dropped unseen (a
    // stale exit could otherwise remove a newer process that reused the pid); the scan reads the
    // whole state again, and events queued during it are applied afterwards.
    while ((result = connector_->drain({})) == ProcEventSource::DrainResult::Overflow) {
    }
    if (result == ProcEventSource::DrainResult::Failed && reopen_) {
      disconnectLocked(launched);
      return;
    }
    pending_.clear();
    unsettled_.clear();
    for (auto& queue : rechecks_) queue.clear();
    resynchroniseLocked(&launched);
  }
  resolvePendingLocked(launched);
  recheckDueLocked(launched);
}

void ApplicationTable::refreshLocked(bool eventsQueued, std::vector<RunningApplication>& launched) {
  if (eventsQueued) {
    updateLocked(launched);
    return;
  }
  resolvePendingLocked(launched);
  recheckDueLocked(launched);
}

void ApplicationTable::applyLocked(const ProcEvent& event) {
  switch (event.type) {
    case ProcEvent::Type::Exec:
      // After exec the process is its thread group's leader; the old image is gone.
      if (applications_.erase(event.tgid)) ordered_.reset();
      unsettled_.erase(event.tgid);
      pending_.insert(event.tgid);
      break;
    case ProcEvent::Type::Fork:
      // A new process (not a thread) forked from an application runs the application's executable
      // until it executes another program. The child is read on its own: its parent may be gone
      // before the batch is applied.
      if (event.pid == event.tgid && (applications_.count(event.parentTgid) || pending_.count(event.parentTgid))) {
        pending_.insert(event.tgid);
      }
      break;
    case ProcEvent::Type::Exit:
      if (event.pid == event.tgid) {
        if (applications_.erase(event.tgid)) ordered_.reset();
        pending_.erase(event.tgid);
        unsettled_.erase(event.tgid);
      }
      break;
  }
}

void ApplicationTable::resolvePendingLocked(std::vector<RunningApplication>& launched) {
  if (pending_.empty()) return;
  const auto now = Clock::now();
  for (pid_t pid : pending_) {
    if (auto app = reader_.application(pid, cache_)) {
      launched.push_back(*app);
      applications_[pid] = std::move(*app);
      ordered_.reset();
    } else if (unsettled_.insert(pid).second) {
      rechecks_[0].emplace_back(now + kRecheckDelays[0], pid);
    }
  }
  pending_.clear();
}

void ApplicationTable::recheckDueLocked(std::vector<RunningApplication>& launched) {
  const auto now = Clock::now();
  for (std::size_t round = 0; round < rechecks_.size(); ++round) {
    auto& queue = rechecks_[round];
    while (!queue.empty() && queue.front().first <= now) {
      const pid_t pid = queue.front().second;
      queue.pop_front();
      // Gone, executed another program (read anew), or entered again for a later exec.
      if (!unsettled_.count(pid) || applications_.count(pid)) continue;
      if (auto app = reader_.application(pid, cache_)) {
        unsettled_.erase(pid);
        launched.push_back(*app);
        applications_[pid] = std::move(*app);
        ordered_.reset();
      } else if (round + 1 < rechecks_.size()) {
        rechecks_[round + 1].emplace_back(now + kRecheckDelays[round + 1] - kRecheckDelays[round], pid);
      } else {
        unsettled_.erase(pid);
      }
    }
  }
}

int ApplicationTable::millisecondsToNextRecheckLocked() const {
  std::optional<Clock::time_point> next;
  for (const auto& queue : rechecks_) {
    if (!queue.empty() && (!next || queue.front().first < *next)) next = queue.front().first;
  }
  if (!next) return -1;
  const auto wait = std::chrono::ceil<std::chrono::milliseconds>(*next - Clock::now()).count();
  return wait < 0 ? 0 : static_cast<int>(wait);
}

void ApplicationTable::resynchroniseLocked(std::vector<RunningApplication>* launched, ScanMemo* memo) {
  std::unordered_map<pid_t, RunningApplication> fresh;
  for (auto& app : reader_.scanApplications(cache_, memo)) {
    if (launched) {
      auto it = applications_.find(app.pid);
      if (it == applications_.end() || it->second.startTime != app.startTime) launched->push_back(app);
    }
    fresh.emplace(app.pid, std::move(app));
  }
  applications_.swap(fresh);
  ordered_.reset();
}

void ApplicationTable::announce(const std::vector<RunningApplication>& launched) {
  if (!sink_) return;
  for (const auto& app : launched) sink_(app);
}

std::shared_ptr<const RunningApplications> ApplicationTable::recent() {
  std::lock_guard lock(mutex_);
  if (!ordered_) {
    RunningApplications list;
    list.reserve(applications_.size());
    for (const auto& [pid, app] : applications_) list.push_back(app);
    sortApplications(list);
    ordered_ = std::make_shared<const RunningApplications>(std::move(list));
  }
  return ordered_;
}

RunningApplications ApplicationTable::snapshot() {
  RunningApplications result;
  std::vector<RunningApplication> launched;
  const auto source = currentSource();
  const bool eventsQueued = !source || source->hasQueuedEvents();  // asked outside the lock
  {
    std::lock_guard lock(mutex_);
    refreshLocked(eventsQueued, launched);
    result.reserve(applications_.size());
    for (const auto& [pid, app] : applications_) result.push_back(app);
  }
  announce(launched);
  sortApplications(result);
  return result;
}

std::vector<bool> ApplicationTable::areRunning(std::span<const std::string_view> identifiers) {
  std::vector<bool> result(identifiers.size(), false);
  std::vector<RunningApplication> launched;
  const auto source = currentSource();
  const bool eventsQueued = !source || source->hasQueuedEvents();
  {
    std::lock_guard lock(mutex_);
    refreshLocked(eventsQueued, launched);
    for (const auto& [pid, app] : applications_) {
      if (!app.bundleIdentifier || app.bundleIdentifier->empty()) continue;
      for (std::size_t i = 0; i < identifiers.size(); ++i) {
        if (*app.bundleIdentifier == identifiers[i]) result[i] = true;
      }
    }
  }
  announce(launched);
  return result;
}

}  // namespace platform::apps
