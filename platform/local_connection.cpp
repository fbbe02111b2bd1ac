// The packet format of local named connections (portable).
#include "platform/local_connection.h"

#include <unistd.h>

#include <cstdint>

namespace platform::localconnection {

std::optional<std::string> encodeMessage(const Message& message) {
  // The signature limit is 255 because its length travels in one byte.
  if (message.components.size() > kMaxComponents || message.signature.size() > 255) return std::nullopt;
  std::string packet;
  packet.push_back(static_cast<char>(message.components.size()));
  for (const auto& component : message.components) {
    // Checked before the cast, so the length cannot be cut to 32 bits.
    if (component.size() > kMaxMessageBytes) return std::nullopt;
    const auto length = static_cast<std::uint32_t>(component.size());
    // Highest byte first: a length of 258 is written as 0, 0, 1, 2.
    for (int shift = 24; shift >= 0; shift -= 8) packet.push_back(static_cast<char>((length >> shift) & 0xff));
    packet.append(component);
  }
  packet.push_back(static_cast<char>(message.signature.size()));
  packet.append(message.signature);
  if (packet.size() > kMaxMessageBytes) return std::nullopt;
  return packet;
}

// Reads front to back, with at never passing the end, so packet.size() - at cannot wrap. One
// component "ab" with signature "x" makes 9 bytes: the count moves at to 1, the length to 5, the
// bytes to 7 and the signature length to 8, leaving exactly 1 byte.
std::optional<Message> decodeMessage(std::string_view packet) {
  if (packet.empty() || packet.size() > kMaxMessageBytes) return std::nullopt;
  std::size_t at = 0;
  auto byte = [&](std::uint8_t& out) {
    if (at >= packet.size()) return false;
    out = static_cast<std::uint8_t>(packet[at++]);
    return true;
  };
  std::uint8_t count = 0;
  if (!byte(count) || count > kMaxComponents) return std::nullopt;
  Message message;
  for (int i = 0; i < count; ++i) {
    std::uint32_t length = 0;
    for (int b = 0; b < 4; ++b) {
      std::uint8_t part = 0;
      if (!byte(part)) return std::nullopt;
      length = (length << 8) | part;
    }
    if (length > packet.size() - at) return std::nullopt;
    message.components.emplace_back(packet.substr(at, length));
    at += length;
  }
  std::uint8_t signatureLength = 0;
  // Equality, not just a bound, rejects trailing bytes as well as a truncated signature.
  if (!byte(signatureLength) || signatureLength != packet.size() - at) return std::nullopt;
  message.signature = std::string(packet.substr(at));
  return message;
}

// The effective user id keeps users' names apart: "agent" for user 1000 becomes "agent.1000".
std::string socketName(const std::string& name) { return name + "." + std::to_string(::geteuid()); }

}  // namespace platform::localconnection
