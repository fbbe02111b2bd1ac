/*
 * Turns the opened answer text into the watermark policy, the capture-guard policy and the list of
 * enabled modules. reshapeAdminAnswer() parses the text, insists on two groups and then applies
 * the groups in a fixed order: WatermarkGroup, MacPelluxGroup, UserGroup. Later writes win, so
 * changing that order changes the resulting policy. The helpers check types before reading values,
 * and a member of an unexpected type is passed over or removes its name instead of failing the
 * whole answer.
 */
#include "agent/admin_policy.h"

#include <boost/json/parse.hpp>

#include <algorithm>

#include "agent/json_values.h"

namespace wardhost {
namespace {

using boost::json::array;
using boost::json::object;
using boost::json::value;

// Removes `key` keeping the order of the other members (object::erase moves the last one up).
void stableErase(PolicyDictionary& policy, std::string_view key) {
  // Without the key the policy is left untouched; otherwise it is rebuilt member by member.
  // Removing b from a, b, c, d gives a, c, d here, where object::erase would give a, d, c.
  if (!policy.contains(key)) return;
  PolicyDictionary kept;
  for (const auto& member : policy) {
    if (member.key() != key) kept.emplace(member.key(), member.value());
  }
  policy = std::move(kept);
}

// Copies the text members of `group` into `policy`; a member of another type removes the name.
void mergeTextMembers(const object& group, PolicyDictionary& policy) {
  for (const auto& member : group) {
    if (member.value().is_string()) {
      policy[member.key()] = member.value();
    } else {
      // This also drops a text that an earlier group supplied: after "size": "10" from one group,
      // "size": 5 from the next leaves no "size" at all.
      stableErase(policy, member.key());
    }
  }
}

boost::json::array textArray(const std::vector<std::string>& items) {
  boost::json::array out;
  for (const auto& item : items) out.emplace_back(item);
  return out;
}

bool contains(const array& entries, std::string_view text) {
  // get_string() requires a string, so the entries must have passed isArrayOfTextArrays() first.
  return std::any_of(entries.begin(), entries.end(), [&](const value& v) { return v.get_string() == text; });
}

// "CmdMethod": an array of arrays of texts; anything else is passed over whole.
bool isArrayOfTextArrays(const value& v) {
  const array* outer = v.if_array();
  if (outer == nullptr) return false;
  // An empty outer array and empty inner arrays pass this test as well, so callers must handle
  // both.
  return std::all_of(outer->begin(), outer->end(), [](const value& inner) {
    const array* texts = inner.if_array();
    return texts != nullptr && std::all_of(texts->begin(), texts->end(), [](const value& t) { return t.is_string(); });
  });
}

void applyCmdMethod(const value& commands, AdminAnswer& answer) {
  if (!isArrayOfTextArrays(commands)) return;
  answer.notes.push_back("CmdMethod value : " + compactJson(commands));
  for (const value& entry : commands.get_array()) {
    const array& texts = entry.get_array();
    // back() on an empty array is undefined, and the shape check lets empty entries through.
    if (texts.empty()) continue;
    const std::string_view last = texts.back().get_string();
    if (contains(texts, "TM001")) {
      answer.notes.push_back("TM001 : " + compactJson(entry));
      // An empty last text leaves a list set by an earlier entry in place; splitting it would
      // store a list with one empty item. Otherwise a later entry replaces the earlier list. With
      // "a, b" as the last text, both policies get ["a", "b"].
      if (!last.empty()) {
        const boost::json::array list = textArray(splitAtCommaBlank(last));
        answer.watermark["protectList"] = list;
        answer.pellux["protectList"] = list;
      }
    }
    // Not an else branch: an entry holding both codes fills both lists from the same last text.
    if (contains(texts, "TM002")) {
      answer.notes.push_back("TM002 : " + compactJson(entry));
      if (!last.empty()) answer.pellux["captureList"] = textArray(splitAtCommaBlank(last));
    }
  }
}

const object* objectMember(const object& parent, std::string_view key) {
  const auto found = parent.find(key);
  // A missing key and a value that is not an object both come back as null, so callers need one
  // test.
  return found == parent.end() ? nullptr : found->value().if_object();
}

}  // namespace

PolicyDictionary AdminAnswer::responsePolicyList() const {
  if (outcome != Outcome::Policies) return {};
  return PolicyDictionary{{"watermark", watermark}, {"pellux", pellux}};
}

std::vector<std::string> modulesOfSetProtect(std::string_view setProtect) {
  // The order of the tests settles overlaps: "010" contains "01" and "10" and gives watermark,
  // while "100" contains "10" and "00" and gives pellux.
  if (setProtect.find("01") != std::string_view::npos) return {"watermark"};
  if (setProtect.find("10") != std::string_view::npos) return {"pellux"};
  if (setProtect.find("00") != std::string_view::npos) return {"watermark", "pellux"};
  return {};
}

std::vector<std::string> splitAtCommaBlank(std::string_view text) {
  std::vector<std::string> pieces;
  while (true) {
    const std::size_t at = text.find(", ");
    // When no separator is left, at is npos and substr takes the whole rest, so there is at least
    // one piece, even for empty text. "a, b,c" gives "a" and "b,c", as a comma without a blank
    // does not split.
    pieces.emplace_back(text.substr(0, at));
    if (at == std::string_view::npos) return pieces;
    text.remove_prefix(at + 2);
  }
}

AdminAnswer reshapeAdminAnswer(std::string_view json) {
  AdminAnswer answer;
  boost::system::error_code ec;
  const value document = boost::json::parse(json, ec);
  if (ec) {
    answer.outcome = AdminAnswer::Outcome::NotJson;
    answer.detail = ec.message();
    return answer;
  }
  answer.notes.push_back("resorting Policy Start");

  // A document that is not an object counts as an empty one, which lacks the groups.
  static const object kEmpty;
  // Both branches are lvalues, so root refers into document without a copy. The group pointers
  // below stay valid only while document lives.
  const object& root = document.is_object() ? document.get_object() : kEmpty;
  const object* reason = objectMember(root, "reason");
  const object* userGroup = reason ? objectMember(*reason, "UserGroup") : nullptr;
  const object* pelluxGroup = reason ? objectMember(*reason, "MacPelluxGroup") : nullptr;
  if (userGroup == nullptr || pelluxGroup == nullptr) {
    answer.outcome = AdminAnswer::Outcome::MissingGroups;
    answer.detail = compactJson(document);
    return answer;
  }

  if (const object* watermarkGroup = objectMember(*reason, "WatermarkGroup")) {
    const object* userInfo = objectMember(*watermarkGroup, "UserInfo");
    const object* watermarkInfo = objectMember(*watermarkGroup, "WatermarkInfo");
    // Both halves are needed: if either is missing, neither is merged, and the answer still counts
    // as valid.
    if (userInfo && watermarkInfo) {
      mergeTextMembers(*userInfo, answer.watermark);
      mergeTextMembers(*watermarkInfo, answer.watermark);
    }
  }

  for (const auto& member : *pelluxGroup) {
    if (member.key() == "SetProtect") {
      const value& setProtect = member.value();
      answer.notes.push_back("SetProtect value : " +
                             (setProtect.is_string() ? std::string(setProtect.get_string()) : compactJson(setProtect)));
      // A value that is not text enables nothing.
      if (setProtect.is_string()) {
        for (auto& module : modulesOfSetProtect(setProtect.get_string())) answer.modules.push_back(std::move(module));
      }
      answer.notes.push_back("SetProtect value applied: " + compactJson(textArray(answer.modules)));
    } else if (member.key() == "CmdMethod") {
      applyCmdMethod(member.value(), answer);
    }
  }

  mergeTextMembers(*userGroup, answer.watermark);
  // Set after every merge, so a "domain" sent in one of the groups does not survive.
  answer.watermark["domain"] = "";
  answer.outcome = AdminAnswer::Outcome::Policies;
  return answer;
}

}  // namespace wardhost
