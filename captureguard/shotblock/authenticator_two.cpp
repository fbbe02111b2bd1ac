/*
 * Signs outgoing status messages and checks incoming ones with the same one-byte computation, so
 * both ends must fold the same bytes.
 */
#include "captureguard/shotblock/authenticator_two.h"

#include "platform/log.h"

namespace shotblock {

std::string AuthenticatorTwo::signature(const platform::MessageComponents& components) {
  // The components "ab" and "c" give 0x61 ^ 0x62 ^ 0x63 = 0x60; the order of the bytes and the
  // component borders do not change the result.
  unsigned char byte = 0;
  for (const auto& component : components) {
    for (char c : component) byte ^= static_cast<unsigned char>(c);
  }
  return std::string(1, static_cast<char>(byte));
}

std::string AuthenticatorTwo::authenticationDataForComponents(const platform::MessageComponents& components) {
  return signature(components);
}

bool AuthenticatorTwo::authenticateComponents(const platform::MessageComponents& components,
                                              const std::string& received) {
  const std::string computed = signature(components);
  // The whole strings are compared, so an empty or longer signature is rejected as well.
  if (received == computed) return true;
  platform::os_log("received signature " + describeData(received) + " doesn't match computed signature " +
                   describeData(computed));
  return false;
}

std::string describeData(const std::string& bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text = "<";
  for (char c : bytes) {
    // Made unsigned first: a negative char would give a negative index into kHex.
    const auto byte = static_cast<unsigned char>(c);
    text.push_back(kHex[byte >> 4]);
    text.push_back(kHex[byte & 0x0f]);
  }
  return text + ">";
}

}  // namespace shotblock
