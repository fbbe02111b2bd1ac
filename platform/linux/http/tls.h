// TLS identities and certificates as OpenSSL objects, and the server context built from them.
// Internal to the HTTP server implementation.
#pragma once

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <optional>
#include <string>

#include "platform/http_server.h"

namespace platform::http {

// A certificate with its private key and the chain certificates the PKCS#12 file carried.
class TlsIdentity {
 public:
  TlsIdentity(X509* certificate, EVP_PKEY* key, STACK_OF(X509) * chain)
      : certificate_(certificate), key_(key), chain_(chain) {}
  ~TlsIdentity();
  TlsIdentity(const TlsIdentity&) = delete;
  TlsIdentity& operator=(const TlsIdentity&) = delete;

  X509* certificate() const { return certificate_; }
  EVP_PKEY* key() const { return key_; }
  STACK_OF(X509) * chain() const { return chain_; }  // may be null

 private:
  X509* certificate_;
  EVP_PKEY* key_;
  STACK_OF(X509) * chain_;
};

class Certificate {
 public:
  explicit Certificate(X509* certificate) : certificate_(certificate) {}
  ~Certificate();
  Certificate(const Certificate&) = delete;
  Certificate& operator=(const Certificate&) = delete;

  X509* get() const { return certificate_; }

 private:
  X509* certificate_;
};

namespace detail {

// Installs the identity's certificate and key on `context` and sends the identity's own chain plus
// `caCertificates` (the leaf itself left out) as extra chain certificates. Returns the error text.
std::optional<std::string> configureServerContext(SSL_CTX* context, const TlsIdentity& identity,
                                                  const std::vector<CertificatePtr>& caCertificates);

// The text of the last OpenSSL errors (clears the error queue).
std::string takeOpenSslErrors();

}  // namespace detail
}  // namespace platform::http
