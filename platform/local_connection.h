// A local named connection: a process publishes one text (the root object) under a name, and other
// processes of the same user look the name up and read the text. Only one process at a time holds a
// name; a second registration fails. Every message carries a signature that the connection's
// delegate makes for outgoing and checks for incoming messages.
//
// On Linux the name is the abstract Unix socket "@<name>.<uid>" (SOCK_SEQPACKET, one message per
// packet); the kernel frees it when the holder's socket closes, also when the holder is killed.
// Peers of another user are refused.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform {

// The parts of a message; each is a block of bytes.
using MessageComponents = std::vector<std::string>;

class ConnectionDelegate {
 public:
  virtual ~ConnectionDelegate() = default;
  // Whether a peer's new connection is served; it gets this same delegate.
  virtual bool shouldMakeNewConnection() { return true; }
  // The signature sent with an outgoing message.
  virtual std::string authenticationDataForComponents(const MessageComponents& components) = 0;
  // Whether an incoming message with `signature` is accepted; a rejected one gets no answer.
  virtual bool authenticateComponents(const MessageComponents& components, const std::string& signature) = 0;
};

class LocalConnection {
 public:
  virtual ~LocalConnection() = default;
  // The delegate signs and checks every message; not owned, must outlive the connection.
  virtual void setDelegate(ConnectionDelegate* delegate) = 0;
  // The text every peer reads; may change at any time.
  virtual void setRootObject(std::string text) = 0;
  // Publishes the connection under `name`; false (nothing published) when another process holds it
  // or the name cannot be used. Requests are served on the main loop (RunLoop).
  virtual bool registerName(const std::string& name) = 0;
};

class LocalConnections {
 public:
  static LocalConnections& shared();
  virtual ~LocalConnections() = default;
  virtual std::unique_ptr<LocalConnection> makeConnection() = 0;
};

namespace localconnection {

// Bounds of a message: what is larger or has more parts is malformed.
inline constexpr std::size_t kMaxMessageBytes = 64 * 1024;
inline constexpr std::size_t kMaxComponents = 16;
// The one request a peer sends: read the root object.
inline constexpr std::string_view kRootObjectRequest = "rootObject";

struct Message {
  MessageComponents components;
  std::string signature;
};

// One packet: the component count (1 byte), each component as a 4-byte big-endian length and its
// bytes, then the signature's length (1 byte) and bytes. None when the message exceeds the bounds.
std::optional<std::string> encodeMessage(const Message& message);
// None for anything that is not exactly one well-formed packet.
std::optional<Message> decodeMessage(std::string_view packet);

// The abstract socket name of `name` for the calling user: "<name>.<uid>".
std::string socketName(const std::string& name);

// Looks `name` up and reads its root object, with a request signed by `delegate` and an answer
// checked by it. None when nobody holds the name, the request was refused, the answer's signature
// does not match, or nothing came within `timeout`.
std::optional<std::string> readRootObject(const std::string& name, ConnectionDelegate& delegate,
                                          std::chrono::milliseconds timeout = std::chrono::milliseconds(2000));

}  // namespace localconnection
}  // namespace platform
