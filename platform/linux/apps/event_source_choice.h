// Which process events the running-application table reads: the kernel's process connector when
// this process may subscribe to it (root, CAP_NET_ADMIN), else Vigil's event socket, else none
// (snapshots scan /proc, and the socket is tried again now and then). Plain logic over two openers,
// so that unit tests choose with fakes.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "platform/linux/apps/proc_event_source.h"

namespace platform::apps {

using EventSourceOpener = std::function<std::unique_ptr<ProcEventSource>(std::string& error)>;

struct EventSourceChoice {
  enum class Kind { Connector, Sentinel, None };
  Kind kind = Kind::None;
  std::unique_ptr<ProcEventSource> source;  // none for Kind::None
  // The one log line that says which was chosen and why the ones before it were not.
  std::string line;
  std::string connectorError;  // why the connector is not used ("" when it is)
};

// `connector` may be empty (not to be tried); `sentinelName` names the socket in the line.
EventSourceChoice chooseEventSource(const EventSourceOpener& connector, const EventSourceOpener& sentinel,
                                    const std::string& sentinelName);

}  // namespace platform::apps
