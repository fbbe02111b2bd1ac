// PKCS#12 and DER loading over OpenSSL, and the server-side TLS context configuration.
#include "tls.h"

#include <openssl/err.h>
#include <openssl/pkcs12.h>
#include <openssl/provider.h>
#include <openssl/rand.h>

#include <cstdlib>
#include <cstring>
#include <iterator>
#include <memory>
#include <mutex>

#include "platform/log.h"
#include "platform/read_file.h"

namespace platform::http {

TlsIdentity::~TlsIdentity() {
  X509_free(certificate_);
  EVP_PKEY_free(key_);
  if (chain_) sk_X509_pop_free(chain_, X509_free);
}

Certificate::~Certificate() { X509_free(certificate_); }

namespace {

// Identity files are small; anything larger is not one of ours.
constexpr std::size_t kMaxCredentialFileBytes = 1 << 20;

// The file's bytes, or none with the cause in `failure`.
std::optional<std::string> readSmallFile(const std::string& path, std::string* failure) {
  auto bytes = platform::readRegularFile(path, kMaxCredentialFileBytes);
  if (bytes) return std::move(*bytes);
  if (failure) {
    const auto& error = bytes.error();
    if (error.notFound()) {
      *failure = "the file is missing";
    } else if (error.kind == platform::FileReadError::Kind::NotRegular) {
      *failure = "the file is unreadable: not a regular file";
    } else if (error.kind == platform::FileReadError::Kind::TooLarge) {
      *failure = "the file is unreadable: larger than " + std::to_string(kMaxCredentialFileBytes) + " bytes";
    } else {
      *failure = std::string("the file is unreadable: ") + std::strerror(error.error);
    }
  }
  return std::nullopt;
}

void setFailure(std::string* failure, const char* text) {
  if (failure) *failure = text;
}

// Files written by older tools (and `openssl pkcs12 -export -legacy`) encrypt with RC2 or 3DES,
// which OpenSSL 3 keeps in the legacy provider. Loading it explicitly also requires loading the
// default provider, which is otherwise only loaded implicitly.
void loadLegacyProviders() {
  // Loaded for the rest of the process and unloaded at exit, before OpenSSL's own clean-up
  // (registered earlier, so it runs later), which leaves the provider's state freed.
  static std::once_flag once;
  static OSSL_PROVIDER* legacy = nullptr;
  static OSSL_PROVIDER* standard = nullptr;
  std::call_once(once, [] {
    legacy = OSSL_PROVIDER_load(nullptr, "legacy");
    if (!legacy) platform::log("TLS: the OpenSSL legacy provider is not available");
    standard = OSSL_PROVIDER_load(nullptr, "default");
    ERR_clear_error();
    std::atexit([] {
      if (legacy) OSSL_PROVIDER_unload(legacy);
      if (standard) OSSL_PROVIDER_unload(standard);
    });
  });
}

struct Parsed {
  EVP_PKEY* key = nullptr;
  X509* certificate = nullptr;
  STACK_OF(X509)* chain = nullptr;
};

bool parse(PKCS12* p12, const std::string& passphrase, Parsed& out) {
  out = {};
  if (PKCS12_parse(p12, passphrase.c_str(), &out.key, &out.certificate, &out.chain) == 1 && out.key &&
      out.certificate) {
    return true;
  }
  EVP_PKEY_free(out.key);
  X509_free(out.certificate);
  if (out.chain) sk_X509_pop_free(out.chain, X509_free);
  out = {};
  return false;
}

std::string nameText(X509* certificate) {
  if (!certificate) return "nil";
  BIO* bio = BIO_new(BIO_s_mem());
  if (!bio) return "?";
  X509_NAME_print_ex(bio, X509_get_subject_name(certificate), 0, XN_FLAG_RFC2253);
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio, &data);
  std::string text(data ? data : "", size > 0 ? static_cast<std::size_t>(size) : 0);
  BIO_free(bio);
  return text;
}

}  // namespace

TlsIdentityPtr loadIdentityP12(const std::string& path, const std::string& passphrase, std::string* failure) {
  const auto bytes = readSmallFile(path, failure);
  if (!bytes) return nullptr;
  const auto* cursor = reinterpret_cast<const unsigned char*>(bytes->data());
  std::unique_ptr<PKCS12, decltype(&PKCS12_free)> p12(d2i_PKCS12(nullptr, &cursor, static_cast<long>(bytes->size())),
                                                      &PKCS12_free);
  if (!p12) {
    ERR_clear_error();
    setFailure(failure, "the file is not PKCS#12");
    return nullptr;
  }
  // The MAC check needs only digests of the default provider and tells a wrong passphrase apart
  // from an encryption algorithm that needs the legacy provider.
  if (PKCS12_mac_present(p12.get()) && PKCS12_verify_mac(p12.get(), passphrase.c_str(), -1) != 1) {
    ERR_clear_error();
    setFailure(failure, "wrong passphrase (TLSPassphrase)");
    return nullptr;
  }
  Parsed parsed;
  if (!parse(p12.get(), passphrase, parsed)) {
    ERR_clear_error();
    loadLegacyProviders();
    if (!parse(p12.get(), passphrase, parsed)) {
      ERR_clear_error();
      setFailure(failure, "the file holds no usable certificate and private key");
      return nullptr;
    }
  }
  return std::make_shared<const TlsIdentity>(parsed.certificate, parsed.key, parsed.chain);
}

CertificatePtr loadCertificateDer(const std::string& path, std::string* failure) {
  const auto bytes = readSmallFile(path, failure);
  if (!bytes) return nullptr;
  const auto* cursor = reinterpret_cast<const unsigned char*>(bytes->data());
  X509* certificate = d2i_X509(nullptr, &cursor, static_cast<long>(bytes->size()));
  if (!certificate) {
    ERR_clear_error();
    setFailure(failure, "the file is not a DER certificate");
    return nullptr;
  }
  return std::make_shared<const Certificate>(certificate);
}

std::string describe(const TlsIdentityPtr& identity) {
  return identity ? "<identity " + nameText(identity->certificate()) + ">" : "nil";
}

std::string describe(const CertificatePtr& certificate) {
  return certificate ? "<certificate " + nameText(certificate->get()) + ">" : "nil";
}

namespace detail {

std::string takeOpenSslErrors() {
  std::string text;
  while (const unsigned long code = ERR_get_error()) {
    char buffer[256];
    ERR_error_string_n(code, buffer, sizeof buffer);
    if (!text.empty()) text += "; ";
    text += buffer;
  }
  return text.empty() ? "unknown TLS error" : text;
}

namespace {

template <class T, void (*Free)(T*)>
struct Freer {
  void operator()(T* object) const { Free(object); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, Freer<EVP_PKEY, EVP_PKEY_free>>;
using X509Ptr = std::unique_ptr<X509, Freer<X509, X509_free>>;

// The private key, re-read into `library` (its encoding is wiped afterwards).
KeyPtr copyKey(EVP_PKEY* key, OSSL_LIB_CTX* library) {
  unsigned char* der = nullptr;
  const int size = i2d_PrivateKey(key, &der);
  if (size <= 0) return nullptr;
  const unsigned char* cursor = der;
  KeyPtr copy(d2i_AutoPrivateKey_ex(nullptr, &cursor, size, library, nullptr));
  OPENSSL_clear_free(der, static_cast<std::size_t>(size));
  return copy;
}

X509Ptr copyCertificate(X509* certificate, OSSL_LIB_CTX* library) {
  unsigned char* der = nullptr;
  const int size = i2d_X509(certificate, &der);
  if (size <= 0) return nullptr;
  X509Ptr copy(X509_new_ex(library, nullptr));
  X509* target = copy.get();
  const unsigned char* cursor = der;
  const bool decoded = copy && d2i_X509(&target, &cursor, size) == copy.get();
  OPENSSL_free(der);
  return decoded ? std::move(copy) : nullptr;
}

constexpr const char* kTls12Ciphers =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384:"
    "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";

// Installs the identity's certificate and key on `context` and sends the identity's own chain plus
// `caCertificates` (the leaf itself left out) as extra chain certificates. Returns the error text.
std::optional<std::string> configure(SSL_CTX* context, OSSL_LIB_CTX* library, const TlsIdentity& identity,
                                     const std::vector<CertificatePtr>& caCertificates) {
  SSL_CTX_set_options(context, SSL_OP_ALL | SSL_OP_NO_COMPRESSION | SSL_OP_SINGLE_DH_USE);
  if (SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION) != 1) return "TLS 1.2 is not available";
  // TLS 1.2: forward secrecy and authenticated encryption only (ECDHE with AES-GCM or
  // ChaCha20-Poly1305), no CBC, no static RSA key exchange. TLS 1.3's suites are all of that kind and
  // stay as OpenSSL has them.
  if (SSL_CTX_set_cipher_list(context, kTls12Ciphers) != 1) return "no TLS 1.2 cipher suite: " + takeOpenSslErrors();
  SSL_CTX_set_options(context, SSL_OP_CIPHER_SERVER_PREFERENCE | SSL_OP_NO_RENEGOTIATION);
  const X509Ptr certificate = copyCertificate(identity.certificate(), library);
  const KeyPtr key = copyKey(identity.key(), library);
  if (!certificate || !key || SSL_CTX_use_certificate(context, certificate.get()) != 1 ||
      SSL_CTX_use_PrivateKey(context, key.get()) != 1 || SSL_CTX_check_private_key(context) != 1) {
    return "the TLS identity cannot be used: " + takeOpenSslErrors();
  }
  const auto addChainCertificate = [&](X509* extra) -> bool {
    if (!extra || X509_cmp(extra, identity.certificate()) == 0) return true;
    const X509Ptr copy = copyCertificate(extra, library);
    return copy && SSL_CTX_add1_chain_cert(context, copy.get()) == 1;
  };
  if (STACK_OF(X509)* chain = identity.chain()) {
    for (int i = 0; i < sk_X509_num(chain); ++i) {
      if (!addChainCertificate(sk_X509_value(chain, i))) return "chain certificate rejected: " + takeOpenSslErrors();
    }
  }
  for (const auto& extra : caCertificates) {
    if (extra && !addChainCertificate(extra->get())) {
      return "CA certificate rejected: " + takeOpenSslErrors();
    }
  }
  // No server-side session store: clients resume with session tickets, which the server does not
  // need to keep. A store would hold up to 20480 sessions and be swept every 255 handshakes.
  SSL_CTX_set_session_cache_mode(context, SSL_SESS_CACHE_OFF);
  return std::nullopt;
}

}  // namespace

std::vector<std::unique_ptr<ServerTlsContext>> ServerTlsContext::createSet(
    std::size_t count, const TlsIdentity& identity, const std::vector<CertificatePtr>& caCertificates,
    std::string& error) {
  // One session-ticket key for the set: a client resumes whichever loop takes its next connection.
  unsigned char ticketKeys[80];
  if (RAND_priv_bytes(ticketKeys, sizeof ticketKeys) != 1) {
    error = "cannot make a TLS session-ticket key: " + takeOpenSslErrors();
    return {};
  }
  std::vector<std::unique_ptr<ServerTlsContext>> set;
  for (std::size_t i = 0; i < count; ++i) {
    auto context = create(identity, caCertificates, error);
    if (context && SSL_CTX_set_tlsext_ticket_keys(context->get(), ticketKeys, sizeof ticketKeys) != 1) {
      error = "cannot set the TLS session-ticket key: " + takeOpenSslErrors();
      context.reset();
    }
    if (!context) {
      set.clear();
      break;
    }
    set.push_back(std::move(context));
  }
  OPENSSL_cleanse(ticketKeys, sizeof ticketKeys);
  return set;
}

std::unique_ptr<ServerTlsContext> ServerTlsContext::create(const TlsIdentity& identity,
                                                           const std::vector<CertificatePtr>& caCertificates,
                                                           std::string& error) {
  OSSL_LIB_CTX* library = OSSL_LIB_CTX_new();
  OSSL_PROVIDER* provider = library ? OSSL_PROVIDER_load(library, "default") : nullptr;
  SSL_CTX* context = provider ? SSL_CTX_new_ex(library, nullptr, TLS_server_method()) : nullptr;
  if (!context) {
    error = "cannot set up TLS: " + takeOpenSslErrors();
    if (provider) OSSL_PROVIDER_unload(provider);
    OSSL_LIB_CTX_free(library);
    return nullptr;
  }
  std::unique_ptr<ServerTlsContext> result(new ServerTlsContext(library, provider, context));
  if (auto failure = configure(context, library, identity, caCertificates)) {
    error = *failure;
    return nullptr;
  }
  return result;
}

ServerTlsContext::~ServerTlsContext() {
  SSL_CTX_free(context_);
  OSSL_PROVIDER_unload(provider_);
  OSSL_LIB_CTX_free(library_);
}

}  // namespace detail
}  // namespace platform::http
