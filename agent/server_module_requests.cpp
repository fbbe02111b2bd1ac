// ServerModule's request side: module run, sealed command, running and protect-list checks, and
// the default policy. Fields are read and written under the lock in short sections; the
// administration exchange, the launches and file reads happen outside it, on the caller's thread.
#include <boost/json/parse.hpp>

#include <charconv>
#include <limits>

#include "agent/default_policy.h"
#include "agent/descriptions.h"
#include "agent/json_values.h"
#include "agent/server_module.h"
#include "platform/log.h"

namespace wardhost {
namespace {

constexpr const char* kModuleKey = "module";

// The log line of each module policy key, when the module run receives it.
const char* receiveLine(std::string_view key) {
  // These keys must stay the same three that policyField() knows: sortPolicyByModule() uses a
  // non-null line as proof that policyField() returns a field, and dereferences it unchecked.
  if (key == "pellux") return "[Pellux Server] receiveStartModuleData : receive pellux Policy";
  if (key == "brovex") return "[Pellux Server] receiveStartModuleData : receive brovex Policy";
  if (key == "watermark") return "[Pellux Server] receiveStartModuleData : receive watermark Policy";
  return nullptr;
}

// The pointer leads into `fields`. When that is the shared `fields_`, the lock must be held for as
// long as the pointer is used.
std::optional<std::string>* policyField(ServerModule::Fields& fields, std::string_view key) {
  if (key == ServerModule::pelluxCode) return &fields.pelluxPolicyString;
  if (key == ServerModule::brovexCode) return &fields.brovexPolicyString;
  if (key == ServerModule::watermarkCode) return &fields.watermarkPolicyString;
  return nullptr;
}

// Logs `prefix` followed by the reply's compact JSON, and hands that JSON to `replyJson` if given.
void logReply(std::string_view prefix, const PolicyDictionary& reply, std::string* replyJson) {
  std::string json = compactJson(reply);
  platform::log(loggableLine(prefix, json));
  // The text is moved out only after it has been logged, so both uses share one serialization.
  if (replyJson) *replyJson = std::move(json);
}

void printSkipped(std::string_view key, std::string_view what) {
  platform::print("error : the value of " + std::string(key) + " is not " + std::string(what) + "; ignored");
}

// Starts from the ordinary failure reply to get the four version members, then overwrites "result"
// and "message". Here "confirmValue" is the number 0, while serverEncData() puts a text there when
// the command could be opened.
PolicyDictionary encFailureReply(int result, const std::string& serverVersion) {
  PolicyDictionary reply = moduleRunReply(1000, serverVersion);
  reply["result"] = result;
  reply["message"] = "decrypt fail";
  reply["confirmValue"] = 0;
  return reply;
}

bool startsWithErrIgnoringCase(std::string_view text) {
  // Guards the indexing below: a text shorter than three characters cannot match.
  if (text.size() < 3) return false;
  for (std::size_t i = 0; i < 3; ++i) {
    // Setting bit 0x20 turns an ASCII capital into its small letter, 'E' (0x45) into 'e' (0x65),
    // so "ERR", "Err" and "err" all match.
    if ((text[i] | 0x20) != "err"[i]) return false;
  }
  return true;
}

std::optional<std::int64_t> parseDecimal(std::string_view text) {
  // An optional sign, then decimal digits only.
  std::string_view digits = text;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
  // Rejects an empty text, a lone sign and a second sign: "+-5" leaves "-5" after the first sign,
  // and the '-' is no digit. Past this line `text` has at least one character, which front() below
  // needs.
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  if (text.front() == '+') text.remove_prefix(1);  // from_chars takes a minus sign only
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Digits alone do not ensure that the number fits: "9223372036854775808" is one above the 64-bit
  // maximum and yields no value.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

// Launch codes and reply results use different numbers: a launch code of 0 becomes result 1. The
// starting values cover 1000 and any other code, so only two cases need a branch.
PolicyDictionary moduleRunReply(int launchCode, const std::string& serverVersion) {
  int result = 1000;
  const char* message = "unknown fail";
  if (launchCode == 0) {
    result = 1;
    message = "success";
  } else if (launchCode == 1001) {
    result = 1001;
    message = "file not exist";
  }
  return PolicyDictionary{
      {"result", result},
      {"message", message},
      {"serverVersion", serverVersion},
      {"pelluxVersion", versionText(ServerModule::pelluxVersion)},
      {"brovexVersion", versionText(ServerModule::brovexVersion)},
      {"watermarkVersion", versionText(ServerModule::watermarkVersion)},
  };
}

// With an addend of 5, "37" gives "42" and "-7" gives "-2". An empty text is the only sign of
// failure, as a valid sum has at least one digit.
std::string challengeAnswerText(const boost::json::value& checkData, std::optional<std::int64_t> addend) {
  const boost::json::string* text = checkData.if_string();
  if (text == nullptr || !addend) return {};
  const std::optional<std::int64_t> challenge = parseDecimal(*text);
  std::int64_t sum = 0;
  // The overflow check comes with the addition itself, because signed overflow is undefined in C++
  // and could not be tested afterwards.
  if (!challenge || __builtin_add_overflow(*challenge, *addend, &sum)) return {};
  return std::to_string(sum);
}

// ---- Module run ----------------------------------------------------------------------------------

PolicyDictionary ServerModule::receiveStartModuleData(const PolicyDictionary& runDataDictionary, std::string* replyJson) {
  return receiveStartModuleData(runDataDictionary, true, replyJson);
}

// Sorts the request into the shared fields, settles which policies apply, then launches from a
// snapshot. Members missing from the request keep what earlier requests stored: a run with only
// "pellux" starts the module list that was kept before.
PolicyDictionary ServerModule::receiveStartModuleData(const PolicyDictionary& runDataDictionary,
                                                      bool defaultPolicyAllowed, std::string* replyJson) {
  // The token belongs to the ServerModule, so cancelAdminRequests() called on another thread
  // reaches the exchange of this run.
  const AdminExchangeOptions options{.timeout = services_.settings.adminRequestTimeout, .cancel = &adminCancel_};
  AdminHTTPService adminHTTPService(services_, serverVersion(), options);
  bool isUsingAdmin = false;
  platform::log("[Pellux Server] receiveStartModuleData start : " + describeDictionary(runDataDictionary));

  // Must come before the decision below: it fills the fields, sets `isUsingAdmin` and returns only
  // once an administration exchange, if there is one, has ended.
  sortPolicyByModule(runDataDictionary, adminHTTPService, isUsingAdmin);

  Fields snapshot;
  bool policiesEmpty = false;
  if (isUsingAdmin) {
    platform::print(std::string("requestSuccess? : ") + (adminHTTPService.requestSuccess() ? "true" : "false"));
  }
  {
    // Adopting the server's answer, testing for empty policies and copying the fields share one
    // lock section, so the snapshot cannot mix in another request's changes halfway.
    std::lock_guard lock(mutex_);
    if (isUsingAdmin && adminHTTPService.requestSuccess()) {
      // The server's policies replace the page's; a "brovex" policy is the page's alone.
      fields_.pelluxPolicyString = adminHTTPService.pelluxAdminPolicy();
      fields_.watermarkPolicyString = adminHTTPService.watermarkAdminPolicy();
      fields_.moduleList = adminHTTPService.adminModuleList();
    } else if (isUsingAdmin) {
      // Both policies must be present and empty. One kept from an earlier run, or one without a
      // value, rules out the default policy; "brovex" is not consulted. On a fresh agent whose
      // request holds only "admin", a failed exchange leaves both at their initial empty text, so
      // the test is true.
      policiesEmpty = fields_.pelluxPolicyString && fields_.pelluxPolicyString->empty() &&
                      fields_.watermarkPolicyString && fields_.watermarkPolicyString->empty();
    }
    snapshot = fields_;
  }

  if (policiesEmpty && defaultPolicyAllowed) {
    platform::log("[Mac Pellux] prepareRequestToAdmin - there is no script or admin. adapting defaultPolicy...");
    // When there is no usable default policy, the run goes on with the snapshot, so the caller
    // still gets a reply.
    if (std::optional<PolicyDictionary> defaultPolicy = policyWithoutNetwork()) {
      // The default policy passes through the same sorting and launching as a request. Passing
      // false limits this to one nested call, even if the policies are still empty afterwards.
      return receiveStartModuleData(*defaultPolicy, false, replyJson);
    }
  }

  platform::print("adapting pelluxPolicyString... : " + loggable(describeOptional(snapshot.pelluxPolicyString)));
  platform::print("adapting watermarkPolicyString... : " + loggable(describeOptional(snapshot.watermarkPolicyString)));
  platform::log(loggableListLine("[Pellux Server] receiveStartModuleData - moduleList : ", snapshot.moduleList));

  // The version comes from the same snapshot as the modules, so no second lock is needed.
  const PolicyDictionary reply = moduleRunReply(launchModules(snapshot), snapshot.serverVersion);
  logReply("[Pellux Server] receiveStartModuleData - resultDictionary, ", reply, replyJson);
  return reply;
}

// Walks the members in their stored order and adopts each one under its own short lock. A member
// of the wrong type is reported and skipped, and the remaining ones still count.
void ServerModule::sortPolicyByModule(const PolicyDictionary& unsortedDictionary, AdminHTTPService& adminHTTPService,
                                      bool& isUsingAdmin) {
  for (const auto& member : unsortedDictionary) {
    const std::string_view key = member.key();
    const boost::json::value& value = member.value();
    if (key == kModuleKey) {
      std::optional<std::vector<std::string>> modules = textList(value, kMaxModuleListEntries);
      if (!modules) {
        printSkipped(key, "a list of at most " + std::to_string(kMaxModuleListEntries) + " texts");
        continue;
      }
      {
        std::lock_guard lock(mutex_);
        // Copied rather than moved, because the list is printed below after the lock is released.
        fields_.moduleList = *modules;
      }
      platform::print(loggableListLine("module : ", *modules));
    } else if (const char* line = receiveLine(key)) {
      platform::log(line);
      // A value that is not an object is skipped whole: no partial policy is adopted.
      if (!value.is_object()) {
        printSkipped(key, "an object");
        continue;
      }
      // The text is made before the lock is taken, so a large policy does not hold up other
      // threads.
      std::string text = compactJson(value);
      std::lock_guard lock(mutex_);
      *policyField(fields_, key) = std::move(text);
    } else if (key == adminCode) {
      platform::log("[Pellux Server] receiveStartModuleData : receive admin Policy");
      if (!value.is_object()) {
        printSkipped(key, "an object");
        continue;
      }
      // Set before the exchange and whatever its outcome, because the caller must tell a failed
      // exchange, which may lead to the default policy, from a request without "admin".
      isUsingAdmin = true;
      // Blocks this thread (never the lock) until the exchange has ended.
      adminHTTPService.prepareRequestToAdmin(value.get_object());
    } else {
      platform::print("switch default");
    }
  }
}

std::optional<PolicyDictionary> ServerModule::policyWithoutNetwork() const {
  return readDefaultPolicy(services_.resourcesPath + "/" + kDefaultPolicyFile, services_.crypto);
}

// ---- Sealed command ------------------------------------------------------------------------------

PolicyDictionary ServerModule::serverEncData(const PolicyDictionary& checkDataDictionary, std::string* replyJson) {
  // Read once at the start, so both failure replies below can use it without taking the lock
  // again.
  const std::string version = serverVersion();
  std::string opened;
  if (const auto found = checkDataDictionary.find("FullEncData"); found != checkDataDictionary.end()) {
    platform::print("serverEncData - FullEncData Detected");
    std::optional<std::string> sealed;
    // A value that is not a text leaves `sealed` without a value. That state is stored in the
    // field, while decryption gets an empty text.
    if (found->value().is_string()) sealed = std::string(found->value().get_string());
    {
      std::lock_guard lock(mutex_);
      fields_.encDataString = sealed;
    }
    // A failed decryption becomes an empty text, just like a missing "FullEncData". Neither is
    // valid JSON, so both end in result 4002 below.
    opened = services_.crypto.callDecrypt(sealed.value_or("")).value_or("");
    platform::print("serverEncData - encDataString : " + loggable(opened));
    // Opened text that begins with "err" in any letter case is treated as a decryption error and
    // answered with 4001 before any parsing.
    if (startsWithErrIgnoringCase(opened)) return encFailureReply(4001, version);
  }

  boost::system::error_code ec;
  const boost::json::value parsed = boost::json::parse(opened, ec);
  // Valid JSON that is no object, such as "[1]", is refused as well. At this point only
  // `encDataString` may have changed; modules and policies are untouched.
  if (ec || !parsed.is_object()) return encFailureReply(4002, version);

  // The command is gathered first and adopted at once: a command without "module" starts nothing.
  std::vector<std::string> modules;
  // No value means that the command did not bring this policy, so the stored one is kept.
  // Positions must match `codes` below and the index chosen in the loop.
  std::optional<std::string> policies[3];
  const char* const codes[3] = {pelluxCode, brovexCode, watermarkCode};
  std::string answer;
  for (const auto& member : parsed.get_object()) {
    const std::string_view key = member.key();
    const boost::json::value& value = member.value();
    if (key == kModuleKey) {
      if (auto list = textList(value, kMaxModuleListEntries)) {
        modules = std::move(*list);
        platform::print(loggableListLine("module : ", modules));
      } else {
        printSkipped(key, "a list of at most " + std::to_string(kMaxModuleListEntries) + " texts");
      }
    } else if (key == pelluxCode || key == brovexCode || key == watermarkCode) {
      if (!value.is_object()) {
        printSkipped(key, "an object");
        continue;
      }
      const std::size_t index = key == pelluxCode ? 0 : key == brovexCode ? 1 : 2;
      // An empty object is still adopted, as the text "{}", which differs from a policy that was
      // not sent.
      policies[index] = compactJson(value);
      if (key == pelluxCode) platform::log("[Pellux Server] serverEncData : receive pellux Policy");
      if (key == watermarkCode) {
        platform::print("[Pellux Server] serverEncData watermarkPolicy");
        platform::log("[Pellux Server] serverEncData : receive watermarkPolicy Policy");
      }
    } else if (key == "checkData") {
      platform::print("key - checkData");
      // When the challenge is unusable, the text to encrypt is empty, yet the marker and the
      // encryption result still form the answer. Without "checkData" the answer stays empty.
      answer = services_.settings.answerMarker +
               services_.crypto.callEncrypt(challengeAnswerText(value, services_.settings.challengeAddend));
      platform::print("confirmValue = " + answer);
    } else {
      platform::print("switch default");
    }
  }

  Fields snapshot;
  {
    std::lock_guard lock(mutex_);
    // The module list is replaced even when the command has none or an unusable one, unlike in a
    // module run, where the earlier list stays.
    fields_.moduleList = std::move(modules);
    for (std::size_t i = 0; i < 3; ++i) {
      // policyField() cannot return null here, since `codes` holds just the three codes it knows.
      if (policies[i]) *policyField(fields_, codes[i]) = std::move(*policies[i]);
    }
    // Copied in the same lock section as the changes, so the launch uses this command's modules
    // even if another request changes the fields right after.
    snapshot = fields_;
  }
  platform::print(loggableListLine("moduleList : ", snapshot.moduleList));

  PolicyDictionary reply = moduleRunReply(launchModules(snapshot), snapshot.serverVersion);
  reply["confirmValue"] = answer;
  logReply("[Pellux Server] serverEncData - resultString, ", reply, replyJson);
  return reply;
}

// ---- Running and protect-list checks -------------------------------------------------------------

PolicyDictionary ServerModule::receiveRunningCheckData(const PolicyDictionary& checkDataDictionary,
                                                       std::string* replyJson) {
  // No value means that no usable list came. A given but empty list is different: it replaces the
  // kept one and leads to result 2002.
  std::optional<std::vector<std::string>> given;
  for (const auto& member : checkDataDictionary) {
    if (member.key() != kModuleKey) {
      platform::print("switch default");
      continue;
    }
    platform::print("key moduleCheck");
    // A value that is not a list of texts counts as absent: the kept list is checked.
    if (auto list = textList(member.value(), kMaxCheckListEntries)) {
      platform::print(loggableListLine("moduleCheck : ", *list));
      given = std::move(list);
    } else {
      printSkipped(member.key(), "a list of at most " + std::to_string(kMaxCheckListEntries) + " texts");
    }
  }

  // A list given is kept for the checks that come without one, and is the one this check answers.
  std::vector<std::string> checkList;
  std::string version;
  {
    std::lock_guard lock(mutex_);
    if (given) {
      // The copy into the field has to come before the move on the next line, which empties
      // `given`'s list.
      fields_.moduleRunningCheckList = *given;
      checkList = std::move(*given);
    } else {
      checkList = fields_.moduleRunningCheckList;
    }
    version = fields_.serverVersion;
  }

  // Asked outside the lock, since looking up running applications may take time. `states[i]`
  // answers for `checkList[i]`.
  const std::vector<bool> states = areModulesRunning(checkList);
  std::size_t running = 0;
  std::string message;
  for (std::size_t i = 0; i < checkList.size(); ++i) {
    if (states[i]) {
      ++running;
    } else {
      // With "pellux" running and "brovex" not, `running` is 1 of 2, so the result is 2001 and the
      // message "brovex is not running. ", with its trailing space.
      message.append(checkList[i]).append(" is not running. ");
    }
  }
  PolicyDictionary reply(3, checkDataDictionary.storage());
  // Tested first, because for an empty list the next comparison would be 0 == 0 and report that
  // the modules are running.
  if (checkList.empty()) {
    reply.emplace("result", 2002);
    reply.emplace("message", "check module list zero");
  } else if (running == checkList.size()) {
    reply.emplace("result", 2000);
    reply.emplace("message", "module is running");
  } else {
    reply.emplace("result", 2001);
    reply.emplace("message", message);
  }
  reply.emplace("serverVersion", version);
  logReply("[Pellux Server] receiveRunningCheckData - resultString : ", reply, replyJson);
  return reply;
}

PolicyDictionary ServerModule::receiveProtectListInstallCheckData(const PolicyDictionary& checkDataDictionary) {
  // Local to this call: unlike the running check, a request without a usable list does not fall
  // back to an earlier one and gets result 2003.
  std::vector<std::string> protectList;
  for (const auto& member : checkDataDictionary) {
    if (member.key() != "protectList") {
      platform::print("switch default");
      continue;
    }
    // A value that is not a list of texts counts as absent.
    if (auto list = textList(member.value(), kMaxCheckListEntries)) {
      protectList = std::move(*list);
      platform::print(loggableListLine("protectListRunningCheckList : ", protectList));
    } else {
      printSkipped(member.key(), "a list of at most " + std::to_string(kMaxCheckListEntries) + " texts");
    }
  }

  // One look at the application folders serves the whole list.
  const std::vector<std::optional<std::string>> paths =
      protectList.empty() ? std::vector<std::optional<std::string>>()
                          : services_.workspace.applicationPathsForBundleIdentifiers(protectList);
  std::size_t installed = 0;
  std::string message;
  for (std::size_t i = 0; i < protectList.size(); ++i) {
    const std::string& identifier = protectList[i];
    // Relies on `paths` having one entry for each identifier, in the order of `protectList`.
    if (isProtectListInstalled(paths[i])) {
      ++installed;
    } else {
      message.append(identifier).append(" is not installed. ");
    }
  }
  PolicyDictionary reply(3, checkDataDictionary.storage());
  // The empty list needs its own branch ahead of the comparison, which would otherwise match at 0
  // == 0 and claim an installation.
  if (protectList.empty()) {
    reply.emplace("result", 2003);
    reply.emplace("message", "protectList is empty");
  } else if (installed == protectList.size()) {
    reply.emplace("result", 2000);
    reply.emplace("message", "protectList is installed");
  } else {
    reply.emplace("result", 2004);
    reply.emplace("message", message);
  }
  // serverVersion() takes the lock itself and the mutex is not recursive, so this must not be
  // called with the lock held.
  reply.emplace("serverVersion", serverVersion());
  return reply;
}

bool ServerModule::isProtectListInstalled(const std::optional<std::string>& path) {
  if (!path) {
    platform::log("[Pellux Server] isProtectListRunning - false(Cannot Find Application)");
    return false;
  }
  // Matches the text anywhere in the path, so an application inside a folder within the Trash
  // counts as deleted too, although its file still exists.
  if (path->find(".Trash") != std::string::npos) {
    platform::log(loggableLine("[Pellux Server] isProtectListRunning - deleted(", *path));
    return false;
  }
  // A path from the lookup is not enough; the file must also be present at the moment of the
  // check.
  if (services_.files.fileExists(*path)) {
    platform::log(loggableLine("[Pellux Server] isProtectListRunning - true(", *path));
    return true;
  }
  platform::log("[Pellux Server] isProtectListRunning - false(Cannot Find path)");
  return false;
}

}  // namespace wardhost
