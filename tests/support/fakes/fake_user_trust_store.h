// A user trust store that changes nothing: it records each request and answers with `answer` at once.
#pragma once

#include <string>
#include <vector>

#include "platform/user_trust_store.h"

namespace fakes {

class FakeUserTrustStore : public platform::UserTrustStore {
 public:
  struct Request {
    std::string certificatePath;
    std::string nickname;
  };

  void trustAuthority(const std::string& certificatePath, const std::string& nickname,
                      std::function<void(const platform::TrustResult&)> done) override {
    requests.push_back({certificatePath, nickname});
    if (done) done(answer);
  }

  std::vector<Request> requests;
  platform::TrustResult answer{platform::TrustResult::Outcome::AlreadyTrusted, "fake store"};
};

}  // namespace fakes
