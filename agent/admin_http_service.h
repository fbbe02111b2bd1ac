// AdminHTTPService: one exchange with the administration server for one policy intake. It sends the
// sealed identity in one GET request, opens and reshapes the sealed answer into the watermark and
// capture-guard policies and the enabled modules, and rewrites param.txt when the server answered.
//
// Every call blocks its thread until the exchange has ended (at most the time-out). Nothing is
// shared between instances: each intake's outcome stays in its own service object, so concurrent
// intakes never see each other's results. The object is used by one thread.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "agent/admin_http_request_data.h"
#include "agent/agent_services.h"
#include "agent/crypto/seal_codec.h"
#include "agent/policy_dictionary.h"
#include "platform/http_client.h"

namespace wardhost {

// The longest answer that can be a sealed string the codec opens whole.
inline constexpr std::size_t kMaxAdminAnswerBytes = kSealBufferSize - 1;

struct AdminExchangeOptions {
  std::chrono::milliseconds timeout = kAdminRequestTimeout;
  const platform::http::CancelToken* cancel = nullptr;  // not owned; cancels the exchange in progress
};

class AdminHTTPService {
 public:
  using Completion = std::function<void(const PolicyDictionary& responsePolicyList)>;

  // `services` outlive this object.
  AdminHTTPService(const AgentServices& services, std::string moduleVersion, AdminExchangeOptions options = {});

  // Runs the exchange for the page's "admin" object and returns when it has ended. Afterwards
  // requestSuccess(), watermarkAdminPolicy(), pelluxAdminPolicy() and adminModuleList() hold the
  // outcome.
  void prepareRequestToAdmin(const PolicyDictionary& dictionary);

  // Sends the request and calls `completion` exactly once, before returning, with the response
  // policy list ({"watermark": W, "pellux": P}) or the empty dictionary on any failure. Writes
  // param.txt afterwards when the server answered, whatever the answer held.
  void requestAdminPolicy(const PolicyDictionary& connectionInfo, const Completion& completion);

  // Replaces param.txt in the user's application-support folder of the agent. Never fails towards
  // the caller; every failure is logged.
  void createParamTxt(const AdminHTTPRequestData& _adminHTTPRequestData);

  // The URL of the request: the server's base address, the path and query, the sealed identity.
  static std::string requestUrl(const std::string& baseUrl, const std::string& sealedIdentity);
  // The identity object as the server reads it before sealing: pretty-printed, two blanks of
  // indentation, " : " between name and value, no line break at the end.
  static std::string prettyJson(const PolicyDictionary& object);
  // The folder of param.txt: <home>/Library/Application Support/<bundle identifier or "kalvori">.
  std::string paramFolder() const;

  bool requestSuccess() const { return requestSuccess_; }
  const std::string& adminWebPolicyString() const { return adminWebPolicyString_; }
  const std::string& watermarkAdminPolicy() const { return watermarkAdminPolicy_; }
  const std::string& pelluxAdminPolicy() const { return pelluxAdminPolicy_; }
  const std::string& moduleVersion() const { return moduleVersion_; }
  const std::vector<std::string>& adminModuleList() const { return adminModuleList_; }

 private:
  // Handles the server's reply; true when the server answered at all.
  bool handleResponse(const platform::http::Result<platform::http::Reply>& result, const Completion& completion);

  AgentServices services_;
  AdminExchangeOptions options_;
  std::string adminWebPolicyString_;
  std::string watermarkAdminPolicy_;
  std::string pelluxAdminPolicy_;
  std::string moduleVersion_;
  std::vector<std::string> adminModuleList_;
  bool requestSuccess_ = false;
};

}  // namespace wardhost
