// The status connection's delegate: every message is signed with one byte, the exclusive-or of all
// bytes of all its components; a message whose signature differs is rejected with a log line.
#pragma once

#include <string>

#include "platform/local_connection.h"

namespace shotblock {

class AuthenticatorTwo : public platform::ConnectionDelegate {
 public:
  // Every peer connection is served, with this same delegate.
  bool shouldMakeNewConnection() override { return true; }
  std::string authenticationDataForComponents(const platform::MessageComponents& components) override;
  bool authenticateComponents(const platform::MessageComponents& components, const std::string& signature) override;

  // The one-byte signature of `components` (the byte 0 when there is no data).
  static std::string signature(const platform::MessageComponents& components);
};

// "<0a1b>": bytes as a log line shows them.
std::string describeData(const std::string& bytes);

}  // namespace shotblock
