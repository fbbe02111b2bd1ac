// An unusable sealing key is reported once in the log, without the key, however many threads seal
// and open with it. Runs in its own executable so the log file setting is read for the first time
// here.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "agent/crypto/crypto_util.h"
#include "agent/crypto/seal_codec.h"
#include "common/shared_settings.h"
#include "platform/log.h"
#include "platform/settings.h"
#include "test_support.h"
#include "tests/support/test_support.h"

namespace wardhost {
namespace {

TEST(SealingKeyLog, MalformedKeyIsReportedOnceWithoutTheKey) {
  const std::string malformedKey = "27182818284590x5";
  testsupport::TempDir dir;
  testsupport::writeSettings(dir.file("settings.plist"), {{"LogFile", dir.file("log")}});
  ::setenv("WARDHOST_PREFERENCES", dir.file("settings.plist").c_str(), 1);
  platform::initLogging("key_log_test", wardhost::SharedSettings::read(platform::Settings::shared()).logging);

  const SealingKeySource keys(malformedKey);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&keys] {
      const CryptoUtil cryptor(keys);
      for (int i = 0; i < 20; ++i) {
        EXPECT_EQ(cryptor.callEncrypt("text"), "");
        EXPECT_EQ(cryptor.callDecrypt("ASF" + std::string(32, '0')), std::optional<std::string>(""));
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(keys.status(), SealingKeyStatus::kMalformed);

  platform::flushLogs();
  const std::string log = testsupport::readFile(dir.file("log"));
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
  EXPECT_NE(log.find("SealingKey setting is not 16 ASCII digits"), std::string::npos) << log;
  EXPECT_EQ(log.find(malformedKey), std::string::npos);
  EXPECT_EQ(log.find("27182818284590"), std::string::npos);

  // A usable key then works in the same process.
  const CryptoUtil cryptor(test::testKeys());
  EXPECT_EQ(cryptor.callDecrypt(cryptor.callEncrypt("now")).value_or("").substr(8), "now");
}

}  // namespace
}  // namespace wardhost
