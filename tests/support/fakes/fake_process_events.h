// An event source that loads nothing: the test sets the answers of the two start steps and
// delivers events to the subscribed handler itself.
#pragma once

#include <optional>
#include <string>
#include <utility>

#include "platform/process_events.h"

namespace fakes {

class FakeProcessEventSource : public platform::ProcessEventSource {
 public:
  int createClient(std::string* reason) override {
    ++createCalls;
    if (reason) *reason = createReason;
    return createAnswer;
  }
  bool subscribe(Handler handler, std::string* reason) override {
    ++subscribeCalls;
    if (reason) *reason = subscribeReason;
    if (subscribeAnswer) handler_ = std::move(handler);
    return subscribeAnswer;
  }
  void unsubscribe() override { handler_ = nullptr; }

  bool subscribed() const { return static_cast<bool>(handler_); }
  // Hands one event to the subscribed handler, as the live source's thread does.
  void deliver(const platform::ProcessEvent& event) {
    if (handler_) handler_(event);
  }
  void signal(int number, const std::string& senderPath, pid_t target = 0) {
    platform::ProcessEvent event;
    event.type = platform::ProcessEvent::Type::Signal;
    event.signal = number;
    event.path = senderPath;
    event.target = target;
    deliver(event);
  }
  // The end of a process that ran as `uid` (root unless said; none: the source did not know it).
  void exit(const std::string& path, int status, std::optional<uid_t> uid = 0, pid_t pid = 0) {
    platform::ProcessEvent event;
    event.type = platform::ProcessEvent::Type::Exit;
    event.pid = pid;
    event.path = path;
    event.status = status;
    event.uid = uid;
    deliver(event);
  }

  int createAnswer = 0;
  std::string createReason;
  bool subscribeAnswer = true;
  std::string subscribeReason;
  int createCalls = 0;
  int subscribeCalls = 0;

 private:
  Handler handler_;
};

}  // namespace fakes
