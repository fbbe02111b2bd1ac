// TLS identities and certificates as OpenSSL objects, and the server context built from them.
// Internal to the HTTP server implementation.
#pragma once

#include <openssl/provider.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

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

// A server TLS context in a library context of its own (providers and their algorithm caches),
// holding its own copies of the identity's key and certificates. A TLS handshake takes OpenSSL's
// shared locks (algorithm fetches, name maps, the key's operation cache) many times over; event
// loops doing handshakes at once on one library context spend about a tenth of their handshake
// time contending for them, so each loop gets a context of its own.
//
// SSL objects made from `get()` must be freed before this object is destroyed: the library
// context is not reference counted.
class ServerTlsContext {
 public:
  // `count` contexts that share one fresh session-ticket key, or none and the error text.
  static std::vector<std::unique_ptr<ServerTlsContext>> createSet(std::size_t count, const TlsIdentity& identity,
                                                                  const std::vector<CertificatePtr>& caCertificates,
                                                                  std::string& error);
  ~ServerTlsContext();
  ServerTlsContext(const ServerTlsContext&) = delete;
  ServerTlsContext& operator=(const ServerTlsContext&) = delete;

  SSL_CTX* get() const { return context_; }

 private:
  static std::unique_ptr<ServerTlsContext> create(const TlsIdentity& identity,
                                                  const std::vector<CertificatePtr>& caCertificates,
                                                  std::string& error);
  ServerTlsContext(OSSL_LIB_CTX* library, OSSL_PROVIDER* provider, SSL_CTX* context)
      : library_(library), provider_(provider), context_(context) {}

  OSSL_LIB_CTX* library_;
  OSSL_PROVIDER* provider_;
  SSL_CTX* context_;
};

// The text of the last OpenSSL errors (clears the error queue).
std::string takeOpenSslErrors();

}  // namespace detail
}  // namespace platform::http
