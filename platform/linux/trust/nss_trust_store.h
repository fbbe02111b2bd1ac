// The user's NSS database (~/.pki/nssdb, Chromium's store) as platform::UserTrustStore, written with
// NSS's own tool, certutil (libnss3-tools), through the process launcher.
#pragma once

#include <mutex>
#include <string>
#include <thread>

#include "platform/process_launcher.h"
#include "platform/user_trust_store.h"

namespace platform::trust {

struct NssStoreOptions {
  std::string homeDirectory;                     // the database is <home>/.pki/nssdb
  std::string certutilPath = "/usr/bin/certutil";
  double toolTimeoutSeconds = 10;                // each run of certutil; a hung one is killed
};

class NssTrustStore : public UserTrustStore {
 public:
  NssTrustStore(ProcessLauncher& launcher, NssStoreOptions options);
  ~NssTrustStore() override;  // waits for the request that runs

  void trustAuthority(const std::string& certificatePath, const std::string& nickname,
                      std::function<void(const TrustResult&)> done) override;

  // The same work on the caller's thread.
  TrustResult trustNow(const std::string& certificatePath, const std::string& nickname);

 private:
  ProcessLauncher& launcher_;
  NssStoreOptions options_;
  std::mutex mutex_;
  std::thread worker_;
};

}  // namespace platform::trust
