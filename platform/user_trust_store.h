// The user's own store of the authorities that the user's browsers trust for web servers (on Linux,
// the NSS database ~/.pki/nssdb that Chromium and Chrome read).
#pragma once

#include <functional>
#include <string>

namespace platform {

struct TrustResult {
  enum class Outcome {
    AlreadyTrusted,     // the store holds this very certificate under the nickname
    Added,              // added, in place of any other certificate under the nickname
    NotLocalAuthority,  // the file is no authority limited to localhost, 127.0.0.1 and ::1: never added
    Unavailable,        // the store's tool is not installed
    Failed,             // the store could not be read or written
  };
  Outcome outcome = Outcome::Failed;
  std::string detail;  // what was done or what failed, for one log line; never a secret
};

class UserTrustStore {
 public:
  static UserTrustStore& shared();
  virtual ~UserTrustStore() = default;

  // Makes the authority certificate (DER) at `certificatePath` trusted for web servers under
  // `nickname` when the store lacks it or holds another certificate under that name. Only an
  // authority whose names are constrained (critically) to localhost, 127.0.0.1 and ::1 is added, so
  // the store never gains an authority that could vouch for another site. Returns at once; the work
  // runs on a thread of its own, which also calls `done`. One request at a time: a request made
  // while one runs waits for it.
  virtual void trustAuthority(const std::string& certificatePath, const std::string& nickname,
                              std::function<void(const TrustResult&)> done) = 0;
};

}  // namespace platform
