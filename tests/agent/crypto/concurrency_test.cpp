// Many threads sealing and opening at once get what one thread gets. Built with ThreadSanitizer
// (WARDHOST_SANITIZE=thread) this also shows the codec shares nothing unsynchronised.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "agent/crypto/crypto_util.h"
#include "agent/crypto/seal_codec.h"
#include "test_support.h"

namespace wardhost {
namespace {

TEST(SealConcurrency, ThreadsAgreeWithOneThread) {
  const CryptoUtil cryptor(test::testKeys());
  std::vector<std::string> texts;
  for (const std::size_t size : {0, 1, 8, 15, 16, 100, 1000, 5000, 20455}) {
    std::string text;
    for (std::size_t i = 0; i < size; ++i) text.push_back(static_cast<char>('a' + (i * 7 + size) % 26));
    texts.push_back(text);
  }
  std::vector<std::string> sealed;
  std::vector<std::optional<std::string>> opened;
  for (const auto& t : texts) {
    sealed.push_back(cryptor.callEncrypt(t));
    opened.push_back(cryptor.callDecrypt(sealed.back()));
    ASSERT_FALSE(sealed.back().empty());
  }

  constexpr int kThreads = 8;
  constexpr int kRounds = 6;
  std::atomic<int> mismatches{0};
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      while (!go.load()) std::this_thread::yield();
      for (int round = 0; round < kRounds; ++round) {
        for (std::size_t i = 0; i < texts.size(); ++i) {
          const std::size_t k = (i + static_cast<std::size_t>(t)) % texts.size();
          if (cryptor.callEncrypt(texts[k]) != sealed[k]) ++mismatches;
          if (cryptor.callDecrypt(sealed[k]) != opened[k]) ++mismatches;
          // Raw codec calls with their own buffers, including ones that do not open.
          std::vector<char> out(kSealBufferSize, '\0');
          if (GetDecryptData(("TSX" + sealed[k].substr(3)).c_str(), out.data(), test::testKeys()) != 0) ++mismatches;
          if (GetDecryptData("asf0011", out.data(), test::testKeys()) != -1) ++mismatches;
        }
      }
    });
  }
  go = true;
  for (auto& th : threads) th.join();
  EXPECT_EQ(mismatches.load(), 0);
}

}  // namespace
}  // namespace wardhost
