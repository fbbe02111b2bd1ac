#include "agent/admin_http_service.h"

#include <boost/json/serialize.hpp>

#include "agent/admin_policy.h"
#include "agent/json_values.h"
#include "agent/type_converter.h"
#include "platform/log.h"

namespace wardhost {
namespace {

using platform::http::ErrorKind;

constexpr const char* kRequestPath = "/getPCPolicyList?encData=";

std::string trimmed(std::string_view text) {
  constexpr std::string_view kBlanks = " \t\r\n";
  const auto first = text.find_first_not_of(kBlanks);
  // Text made of blanks alone must leave here, because the length below needs both positions. For
  // " a b\n" they are 1 and 3, so 3 - 1 + 1 = 3 characters remain: "a b".
  if (first == std::string_view::npos) return {};
  return std::string(text.substr(first, text.find_last_not_of(kBlanks) - first + 1));
}

}  // namespace

AdminHTTPService::AdminHTTPService(const AgentServices& services, std::string moduleVersion,
                                   AdminExchangeOptions options)
    : services_(services), options_(options), moduleVersion_(std::move(moduleVersion)) {}

std::string AdminHTTPService::requestUrl(const std::string& baseUrl, const std::string& sealedIdentity) {
  return baseUrl + kRequestPath + sealedIdentity;
}

std::string AdminHTTPService::prettyJson(const PolicyDictionary& object) {
  if (object.empty()) return "{\n\n}";
  std::string text = "{\n";
  bool first = true;
  // The separator goes before each member but the first, so no comma trails the last one. Names
  // pass through the serializer too, which escapes quotes and control characters. Only the outer
  // level is indented; a nested value would stay on its member's line.
  for (const auto& member : object) {
    if (!first) text += ",\n";
    first = false;
    text += "  " + boost::json::serialize(boost::json::string(member.key())) + " : " +
            boost::json::serialize(member.value());
  }
  return text + "\n}";
}

void AdminHTTPService::prepareRequestToAdmin(const PolicyDictionary& dictionary) {
  // Cleared before the exchange because the failure branch of the callback leaves the policy texts
  // alone; otherwise an earlier policy would remain readable after a failed request.
  adminWebPolicyString_.clear();
  watermarkAdminPolicy_.clear();
  pelluxAdminPolicy_.clear();
  requestSuccess_ = false;

  adminWebPolicyString_ = compactJson(dictionary);
  platform::print("adminWebPolicyString chopping - Failed or not necessary");
  // Parsed back from the stored text, so the exchange works on what adminWebPolicyString()
  // reports.
  const PolicyDictionary connectionInfo = TypeConverter::jsonToDictionary(adminWebPolicyString_);
  platform::print("admin - received WebPolicy : " + loggable(adminWebPolicyString_));
  platform::log("[Pellux Server] prepareRequestToAdmin - received WebPolicy by Admin " + loggable(adminWebPolicyString_) +
                " ");

  // Capturing this holds because the callback runs inside requestAdminPolicy() and is not kept
  // afterwards. The results are therefore in place when this method returns.
  requestAdminPolicy(connectionInfo, [this](const PolicyDictionary& responsePolicyList) {
    if (responsePolicyList.empty()) {
      requestSuccess_ = false;
      platform::log("[Pellux Server] prepareRequestToAdmin - admin request Failed(empty)");
      return;
    }
    platform::log("[Pellux Server] prepareRequestToAdmin - admin request success, " +
                  describeDictionary(responsePolicyList));
    requestSuccess_ = true;
    if (const auto* pellux = responsePolicyList.if_contains("pellux")) pelluxAdminPolicy_ = compactJson(*pellux);
    if (const auto* watermark = responsePolicyList.if_contains("watermark")) {
      watermarkAdminPolicy_ = compactJson(*watermark);
    }
  });
}

void AdminHTTPService::requestAdminPolicy(const PolicyDictionary& connectionInfo, const Completion& completion) {
  const AdminHTTPRequestData requestData(connectionInfo, moduleVersion_, services_.identity);

  const std::string pretty = prettyJson(requestData.requestJSON);
  // The lines show the identity on one line each; the pretty form with its line breaks is sealed.
  const std::string oneLine = describeDictionary(requestData.requestJSON);
  platform::print("🧊before Encrypt. json data before encrypting:: " + oneLine);
  const std::string parameter = trimmed(pretty);
  platform::log("admin parameter - " + oneLine + " ");
  const std::string sealed = services_.crypto.callEncrypt(parameter);
  platform::print("👍 parameter: " + sealed);

  const std::string url = requestUrl(requestData.url, sealed);
  if (!platform::http::isValidUrl(url)) {
    platform::log("[Pellux Server] requestAdminPolicy URLError: cannot create URL");
    completion({});
    return;
  }

  platform::http::RequestOptions request;
  request.totalTimeout = options_.timeout;
  request.connectTimeout = options_.timeout;
  request.maxBodyBytes = kMaxAdminAnswerBytes;
  request.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
  request.cancel = options_.cancel;
  platform::print("UrlRequest : " + loggable(url));

  const bool sent = handleResponse(services_.httpClient.get(url, request), completion);
  if (sent) {
    createParamTxt(requestData);
  } else {
    platform::log("[Pellux Server] requestAdminPolicy RequestError : Could Not Send Request");
  }
}

// Every path calls the completion exactly once. The return value answers a different question from
// the completion: false means that no answer arrived, while an answer that is empty, undecryptable
// or malformed yields an empty dictionary and true.
bool AdminHTTPService::handleResponse(const platform::http::Result<platform::http::Reply>& result,
                                      const Completion& completion) {
  // An answer over the size cap still came from the server; it is only unusable.
  const bool tooLarge = !result.ok() && result.error().kind == ErrorKind::TooLarge;
  if (!result.ok() && !tooLarge) {
    platform::log("[Pellux Server] requestAdminPolicy RequestError : Could Not Send Request, " +
                  loggable(result.error().message));
    completion({});
    return false;
  }
  platform::log("[Pellux Server] requestAdminPolicy - URLRequest sent successfully");
  if (tooLarge) {
    platform::print("adminRequest - response : " + loggable(result.error().message));
    platform::log("[Pellux Server] requestPolicy - failed to decrypt ResponseJSON");
    completion({});
    return true;
  }

  const platform::http::Reply& reply = result.value();
  if (reply.body.empty()) {
    platform::log("requestPolicy - Response data is nil");
    completion({});
    return true;
  }
  platform::print("adminRequest - dataTask error: nil");
  // The status is printed but not judged here; whether the body opens and parses decides the
  // outcome.
  platform::print("adminRequest - response : status " + std::to_string(reply.status));
  platform::print("👍 dataToString: " + loggable(reply.body));

  const std::optional<std::string> opened = services_.crypto.callDecrypt(reply.body);
  const std::string openedText = loggable(opened.value_or("nil"));
  platform::print("Decrypted Response Data : " + openedText);
  platform::log("[Pellux Server] requestAdminPolicy admin - decrypted Response : " + openedText + " ");

  // The eight-digit hash prefix is skipped unexamined; a text too short to hold it, or one that is
  // not UTF-8, cannot hold a policy.
  const std::optional<std::string> json = opened ? dropCharacters(*opened, kHashDigits) : std::nullopt;
  if (json) platform::print(loggable(*json));
  if (!json) {
    platform::log("[Pellux Server] requestPolicy - failed to decrypt ResponseJSON");
    completion({});
    return true;
  }

  AdminAnswer answer = reshapeAdminAnswer(*json);
  // Printed before the outcome is examined, so a rejected answer still shows how far the reshaping
  // got.
  for (const auto& note : answer.notes) platform::print(loggable(note));
  switch (answer.outcome) {
    case AdminAnswer::Outcome::NotJson:
      platform::log("[Pellux Server] requestAdminPolicy - failed to Decode(to Dictionary) : " + loggable(answer.detail));
      completion({});
      return true;
    case AdminAnswer::Outcome::MissingGroups:
      platform::log("[Pellux Server] requestPolicy - there is problem in ResponseDictionary, " + loggable(answer.detail) +
                    " ");
      completion({});
      return true;
    case AdminAnswer::Outcome::Policies:
      break;
  }
  // The list given to the completion carries just the two policies. The modules travel through
  // adminModuleList_, which is already filled when the completion runs.
  adminModuleList_.insert(adminModuleList_.end(), answer.modules.begin(), answer.modules.end());
  // Holds both keys on this path even if the capture-guard policy has no members, so the
  // completion's emptiness test reads it as success.
  const PolicyDictionary list = answer.responsePolicyList();
  platform::print("[Pellux Server] requestAdminPolicy - final responsePolicyList: " + describeDictionary(list));
  completion(list);
  return true;
}

}  // namespace wardhost
