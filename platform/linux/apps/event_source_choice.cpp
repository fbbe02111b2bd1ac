#include "platform/linux/apps/event_source_choice.h"

namespace platform::apps {

EventSourceChoice chooseEventSource(const EventSourceOpener& connector, const EventSourceOpener& sentinel,
                                    const std::string& sentinelName) {
  EventSourceChoice choice;
  const std::string prefix = "[Workspace] process events: ";
  std::string connectorWhy = "not tried";
  if (connector) {
    if ((choice.source = connector(connectorWhy))) {
      choice.kind = EventSourceChoice::Kind::Connector;
      choice.line = prefix + "the kernel's process connector";
      return choice;
    }
  }
  choice.connectorError = connectorWhy;
  std::string sentinelWhy = "not tried";
  if (sentinel && (choice.source = sentinel(sentinelWhy))) {
    choice.kind = EventSourceChoice::Kind::Sentinel;
    choice.line = prefix + sentinelName + " (the kernel's process connector: " + connectorWhy + ")";
    return choice;
  }
  choice.kind = EventSourceChoice::Kind::None;
  choice.line = prefix + "none, applications are found by reading /proc (the kernel's process connector: " +
                connectorWhy + "; " + sentinelName + ": " + sentinelWhy + ")";
  if (sentinel) choice.line += "; " + sentinelName + " is tried again every few seconds";
  return choice;
}

}  // namespace platform::apps
