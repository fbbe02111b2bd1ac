// Which certificates count as the machine's own authority, and the user's NSS database gaining,
// keeping and replacing it through the real certutil.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "platform/linux/trust/local_authority.h"
#include "platform/linux/trust/nss_trust_store.h"
#include "tests/support/test_support.h"

namespace {

using platform::TrustResult;
using Outcome = platform::TrustResult::Outcome;

constexpr const char* kLocalConstraints =
    "critical,permitted;DNS:localhost,permitted;IP:127.0.0.1/255.255.255.255,"
    "permitted;IP:::1/ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff";

// A certificate made by the openssl CLI in `dir`, as <dir>/<name>.der; `extensions` are -addext values.
std::string makeCertificate(const testsupport::TempDir& dir, const std::string& name,
                            const std::vector<std::string>& extensions) {
  std::string command = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 30"
                        " -subj '/CN=" + name + "' -keyout '" + dir.file(name + ".key") + "' -outform der -out '" +
                        dir.file(name + ".der") + "'";
  for (const auto& extension : extensions) command += " -addext '" + extension + "'";
  command += " 2>/dev/null";
  EXPECT_EQ(std::system(command.c_str()), 0) << command;
  return dir.file(name + ".der");
}

std::string localAuthority(const testsupport::TempDir& dir, const std::string& name) {
  return makeCertificate(dir, name, {"basicConstraints=critical,CA:TRUE,pathlen:0", "keyUsage=critical,keyCertSign",
                                     std::string("nameConstraints=") + kLocalConstraints});
}

TEST(LocalAuthority, OnlyACaLimitedToTheLoopbackNames) {
  testsupport::TempDir dir;
  const std::string ca = "basicConstraints=critical,CA:TRUE";
  const struct {
    const char* name;
    std::vector<std::string> extensions;
    const char* why;  // nullptr: a local authority
  } cases[] = {
      {"local", {ca, std::string("nameConstraints=") + kLocalConstraints}, nullptr},
      {"localhost-only", {ca, "nameConstraints=critical,permitted;DNS:localhost"}, nullptr},
      {"unconstrained", {ca}, "an authority without name constraints"},
      {"not-critical", {ca, "nameConstraints=permitted;DNS:localhost"},
       "an authority whose name constraints are not critical"},
      {"wider-name", {ca, "nameConstraints=critical,permitted;DNS:localhost,permitted;DNS:example.com"},
       "an authority that permits names beyond localhost, 127.0.0.1 and ::1"},
      {"wider-net", {ca, "nameConstraints=critical,permitted;IP:127.0.0.0/255.0.0.0"},
       "an authority that permits names beyond localhost, 127.0.0.1 and ::1"},
      {"excluded-only", {ca, "nameConstraints=critical,excluded;DNS:example.com"}, "an authority that permits every name"},
      {"leaf", {"basicConstraints=critical,CA:FALSE", "subjectAltName=DNS:localhost"}, "not a certificate authority"},
  };
  for (const auto& c : cases) {
    const auto der = testsupport::readFile(makeCertificate(dir, c.name, c.extensions));
    const auto why = platform::trust::whyNotLocalAuthority(der);
    if (c.why) {
      EXPECT_EQ(why.value_or("(a local authority)"), c.why) << c.name;
    } else {
      EXPECT_FALSE(why) << c.name << ": " << *why;
    }
  }
  for (const std::string& bytes : {std::string(), std::string("not a certificate"),
                                  testsupport::readFile(dir.file("local.der")).substr(0, 100),
                                  testsupport::readFile(dir.file("local.der")) + "x"}) {
    EXPECT_EQ(platform::trust::whyNotLocalAuthority(bytes).value_or("(accepted)"), "not a DER certificate");
  }
}

class NssStore : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::access(kCertutil, X_OK) != 0) GTEST_SKIP() << kCertutil << " is missing (libnss3-tools)";
  }
  TrustResult trust(const std::string& path, const char* certutil = kCertutil) {
    platform::trust::NssTrustStore store(platform::ProcessLauncher::shared(),
                                         {.homeDirectory = home.path(), .certutilPath = certutil});
    return store.trustNow(path, kNickname);
  }
  // What certutil lists under the nickname, as DER (empty when nothing).
  std::string stored() {
    const std::string out = home.file("stored.der");
    const std::string command = std::string(kCertutil) + " -L -d sql:" + home.path() + "/.pki/nssdb -n '" + kNickname +
                                "' -r > " + out + " 2>/dev/null";
    return std::system(command.c_str()) == 0 ? testsupport::readFile(out) : std::string();
  }
  // Trust flags of the nickname as certutil -L prints them ("C,,").
  std::string flags() {
    const std::string out = home.file("list.txt");
    const std::string command = std::string(kCertutil) + " -L -d sql:" + home.path() + "/.pki/nssdb > " + out;
    EXPECT_EQ(std::system(command.c_str()), 0);
    const std::string list = testsupport::readFile(out);
    const auto at = list.find(kNickname);
    if (at == std::string::npos) return {};
    const auto end = list.find('\n', at);
    std::string line = list.substr(at + std::string(kNickname).size(), end - at - std::string(kNickname).size());
    line.erase(0, line.find_first_not_of(' '));
    line.erase(line.find_last_not_of(' ') + 1);
    return line;
  }

  static constexpr const char* kCertutil = "/usr/bin/certutil";
  static constexpr const char* kNickname = "Wardhost local authority";
  testsupport::TempDir certificates;
  testsupport::TempDir home;
};

TEST_F(NssStore, AddsTheAuthorityOnceAndReplacesAnEarlierOne) {
  const std::string first = localAuthority(certificates, "first");
  const std::string second = localAuthority(certificates, "second");

  const struct {
    const char* step;
    std::string path;
    Outcome outcome;
    const char* detailStart;
    std::string storedDer;
  } steps[] = {
      {"missing database", first, Outcome::Added, "added as", testsupport::readFile(first)},
      {"the same again", first, Outcome::AlreadyTrusted, "", testsupport::readFile(first)},
      {"a renewed authority", second, Outcome::Added, "replaced as", testsupport::readFile(second)},
      {"the renewed one again", second, Outcome::AlreadyTrusted, "", testsupport::readFile(second)},
  };
  for (const auto& s : steps) {
    const auto result = trust(s.path);
    EXPECT_EQ(result.outcome, s.outcome) << s.step << ": " << result.detail;
    EXPECT_EQ(result.detail.rfind(s.detailStart, 0), 0u) << s.step << ": " << result.detail;
    EXPECT_EQ(stored(), s.storedDer) << s.step;
    EXPECT_EQ(flags(), "C,,") << s.step;
  }
  struct stat folder {};
  ASSERT_EQ(::stat((home.path() + "/.pki/nssdb").c_str(), &folder), 0);
  EXPECT_EQ(folder.st_mode & 0777, 0700u);
}

TEST_F(NssStore, AddsNothingElse) {
  const std::string self = makeCertificate(certificates, "self", {"subjectAltName=DNS:localhost"});
  const std::string wide = makeCertificate(certificates, "wide", {"basicConstraints=critical,CA:TRUE"});
  testsupport::writeFile(certificates.file("garbage.der"), "garbage");
  const struct {
    const char* name;
    std::string path;
    Outcome outcome;
  } cases[] = {
      {"a self-signed leaf", self, Outcome::NotLocalAuthority},
      {"an unconstrained authority", wide, Outcome::NotLocalAuthority},
      {"garbage", certificates.file("garbage.der"), Outcome::NotLocalAuthority},
      {"a missing file", certificates.file("missing.der"), Outcome::Failed},
  };
  for (const auto& c : cases) {
    const auto result = trust(c.path);
    EXPECT_EQ(result.outcome, c.outcome) << c.name << ": " << result.detail;
  }
  EXPECT_NE(::access((home.path() + "/.pki").c_str(), F_OK), 0) << "a database was made";

  const auto result = trust(localAuthority(certificates, "local"), "/nonexistent/certutil");
  EXPECT_EQ(result.outcome, Outcome::Unavailable) << result.detail;
  EXPECT_EQ(result.detail, "/nonexistent/certutil is missing (libnss3-tools)");
}

TEST_F(NssStore, RunsInTheBackground) {
  const std::string path = localAuthority(certificates, "local");
  TrustResult result;
  {
    platform::trust::NssTrustStore store(platform::ProcessLauncher::shared(), {.homeDirectory = home.path()});
    store.trustAuthority(path, kNickname, [&](const TrustResult& r) { result = r; });
  }  // the store waits for its request
  EXPECT_EQ(result.outcome, Outcome::Added) << result.detail;
  EXPECT_EQ(stored(), testsupport::readFile(path));
}

}  // namespace
