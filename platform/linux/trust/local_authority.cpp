#include "platform/linux/trust/local_authority.h"

#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <array>
#include <memory>

namespace platform::trust {
namespace {

struct X509Free {
  void operator()(X509* certificate) const { X509_free(certificate); }
};
struct NameConstraintsFree {
  void operator()(NAME_CONSTRAINTS* constraints) const { NAME_CONSTRAINTS_free(constraints); }
};

// An IP subtree is the address followed by its mask.
constexpr std::array<unsigned char, 8> kLoopbackV4 = {127, 0, 0, 1, 255, 255, 255, 255};
constexpr std::array<unsigned char, 32> kLoopbackV6 = {
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1,
    0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff};

template <std::size_t N>
bool sameBytes(const ASN1_OCTET_STRING* octets, const std::array<unsigned char, N>& expected) {
  return ASN1_STRING_length(octets) == static_cast<int>(N) &&
         std::equal(expected.begin(), expected.end(), ASN1_STRING_get0_data(octets));
}

bool isLocalName(const GENERAL_NAME* name) {
  if (name->type == GEN_DNS) {
    const auto* text = name->d.dNSName;
    const std::string_view value(reinterpret_cast<const char*>(ASN1_STRING_get0_data(text)),
                                 static_cast<std::size_t>(ASN1_STRING_length(text)));
    return value == "localhost";
  }
  if (name->type == GEN_IPADD) return sameBytes(name->d.iPAddress, kLoopbackV4) || sameBytes(name->d.iPAddress, kLoopbackV6);
  return false;
}

}  // namespace

std::optional<std::string> whyNotLocalAuthority(std::string_view der) {
  const auto* cursor = reinterpret_cast<const unsigned char*>(der.data());
  std::unique_ptr<X509, X509Free> certificate(d2i_X509(nullptr, &cursor, static_cast<long>(der.size())));
  if (!certificate || cursor != reinterpret_cast<const unsigned char*>(der.data()) + der.size()) {
    return "not a DER certificate";
  }
  if (X509_check_ca(certificate.get()) != 1) return "not a certificate authority";
  int critical = -1;
  std::unique_ptr<NAME_CONSTRAINTS, NameConstraintsFree> constraints(static_cast<NAME_CONSTRAINTS*>(
      X509_get_ext_d2i(certificate.get(), NID_name_constraints, &critical, nullptr)));
  if (!constraints) return "an authority without name constraints";
  if (critical != 1) return "an authority whose name constraints are not critical";
  const int permitted = sk_GENERAL_SUBTREE_num(constraints->permittedSubtrees);
  if (permitted <= 0) return "an authority that permits every name";
  for (int i = 0; i < permitted; ++i) {
    const GENERAL_SUBTREE* subtree = sk_GENERAL_SUBTREE_value(constraints->permittedSubtrees, i);
    if (subtree->minimum || subtree->maximum || !isLocalName(subtree->base)) {
      return "an authority that permits names beyond localhost, 127.0.0.1 and ::1";
    }
  }
  return std::nullopt;
}

}  // namespace platform::trust
