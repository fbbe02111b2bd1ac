#include "platform/linux/trust/nss_trust_store.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "platform/bundle.h"
#include "platform/linux/trust/local_authority.h"
#include "platform/read_file.h"

namespace platform::trust {
namespace {

// A certificate is a few kilobytes; anything larger is no certificate.
constexpr std::size_t kMaxCertificateBytes = 64 * 1024;
// Trusted as an issuer of web servers' certificates only (not for mail or code).
constexpr const char* kWebServerTrust = "C,,";
// More than one certificate under the nickname is taken out, up to this many.
constexpr int kMaxStaleCertificates = 8;

bool exitedWithZero(const RunOutput& run) {
  return run.launch.started() && !run.timedOut && run.waitStatus == 0;
}

std::string describeRun(const RunOutput& run) {
  if (!run.launch.started()) return run.launch.errorText;
  if (run.timedOut) return "did not finish in time";
  ProcessExit exit;
  exit.waitStatus = run.waitStatus;
  return exit.describeEnd();
}

// mkdir with `mode` unless the folder is there already.
bool makeFolder(const std::string& path, mode_t mode, std::string* failure) {
  if (::mkdir(path.c_str(), mode) == 0 || errno == EEXIST) return true;
  *failure = path + ": " + std::strerror(errno);
  return false;
}

}  // namespace

NssTrustStore::NssTrustStore(ProcessLauncher& launcher, NssStoreOptions options)
    : launcher_(launcher), options_(std::move(options)) {}

NssTrustStore::~NssTrustStore() {
  std::lock_guard lock(mutex_);
  if (worker_.joinable()) worker_.join();
}

void NssTrustStore::trustAuthority(const std::string& certificatePath, const std::string& nickname,
                                   std::function<void(const TrustResult&)> done) {
  std::lock_guard lock(mutex_);
  if (worker_.joinable()) worker_.join();
  worker_ = std::thread([this, certificatePath, nickname, done = std::move(done)] {
    const TrustResult result = trustNow(certificatePath, nickname);
    if (done) done(result);
  });
}

TrustResult NssTrustStore::trustNow(const std::string& certificatePath, const std::string& nickname) {
  using Outcome = TrustResult::Outcome;
  const auto certificate = readRegularFile(certificatePath, kMaxCertificateBytes);
  if (!certificate) return {Outcome::Failed, certificate.error().message()};
  if (auto why = whyNotLocalAuthority(*certificate)) return {Outcome::NotLocalAuthority, certificatePath + ": " + *why};
  if (::access(options_.certutilPath.c_str(), X_OK) != 0) {
    return {Outcome::Unavailable, options_.certutilPath + " is missing (libnss3-tools)"};
  }

  const std::string folder = options_.homeDirectory + "/.pki/nssdb";
  const std::string database = "sql:" + folder;
  std::string failure;
  // Chromium makes these folders private too.
  if (!makeFolder(options_.homeDirectory + "/.pki", 0700, &failure) || !makeFolder(folder, 0700, &failure)) {
    return {Outcome::Failed, failure};
  }
  const auto certutil = [&](std::vector<std::string> arguments) {
    return launcher_.runAndRead(options_.certutilPath, arguments, options_.toolTimeoutSeconds);
  };
  if (::access((folder + "/cert9.db").c_str(), F_OK) != 0) {
    const auto made = certutil({"-N", "-d", database, "--empty-password"});
    if (!exitedWithZero(made)) return {Outcome::Failed, "certutil -N " + folder + ": " + describeRun(made)};
  }
  // The certificate under the nickname, as DER; none when certutil finds no such name.
  const auto stored = [&] { return certutil({"-L", "-d", database, "-n", nickname, "-r"}); };

  auto current = stored();
  if (exitedWithZero(current) && current.standardOutput == *certificate) {
    return {Outcome::AlreadyTrusted, folder + " trusts it as \"" + nickname + "\""};
  }
  // Another certificate under the name (an earlier authority of this machine): taken out first.
  bool replaced = false;
  for (int i = 0; i < kMaxStaleCertificates && exitedWithZero(current); ++i) {
    const auto removed = certutil({"-D", "-d", database, "-n", nickname});
    if (!exitedWithZero(removed)) return {Outcome::Failed, "certutil -D " + folder + ": " + describeRun(removed)};
    replaced = true;
    current = stored();
  }
  const auto added = certutil({"-A", "-d", database, "-n", nickname, "-t", kWebServerTrust, "-i", certificatePath});
  if (!exitedWithZero(added)) return {Outcome::Failed, "certutil -A " + folder + ": " + describeRun(added)};
  current = stored();
  if (!exitedWithZero(current) || current.standardOutput != *certificate) {
    return {Outcome::Failed, folder + " does not hold the authority after certutil -A"};
  }
  return {Outcome::Added, std::string(replaced ? "replaced" : "added") + " as \"" + nickname + "\" in " + folder};
}

}  // namespace platform::trust

namespace platform {

UserTrustStore& UserTrustStore::shared() {
  // Never destroyed: a request still running at exit would otherwise be joined after the log
  // writer it reports to has gone. The process's end ends its thread.
  static auto* const store =
      new trust::NssTrustStore(ProcessLauncher::shared(), trust::NssStoreOptions{.homeDirectory = homeDirectory()});
  return *store;
}

}  // namespace platform
