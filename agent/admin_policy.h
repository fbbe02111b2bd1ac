// Reshaping the administration server's answer into the module policies: pure logic over the
// opened answer text, shared by AdminHTTPService and the fuzz target. It prints and logs nothing;
// the lines the exchange prints along the way come back in `notes`.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "agent/policy_dictionary.h"

namespace wardhost {

struct AdminAnswer {
  enum class Outcome {
    Policies,       // `watermark`, `pellux` and `modules` hold the server's policy
    NotJson,        // the text does not parse; `detail` says why
    MissingGroups,  // "reason", "reason"."UserGroup" or "reason"."MacPelluxGroup" is not an object;
                    // `detail` is the whole document as compact JSON
  };
  Outcome outcome = Outcome::NotJson;
  std::string detail;
  PolicyDictionary watermark;        // W: the watermark policy
  PolicyDictionary pellux;           // P: the capture-guard policy
  std::vector<std::string> modules;  // from "SetProtect": "watermark", "pellux"
  std::vector<std::string> notes;    // print lines, in order ("SetProtect value : 01", ...)

  // {"watermark": W, "pellux": P} for Outcome::Policies, else the empty dictionary.
  PolicyDictionary responsePolicyList() const;
};

// Reshapes the JSON text of an opened answer whose eight-character prefix was already dropped.
AdminAnswer reshapeAdminAnswer(std::string_view json);

// The modules a "SetProtect" text enables, by the first of "01", "10", "00" it contains.
std::vector<std::string> modulesOfSetProtect(std::string_view setProtect);

// "a, b" split at every ", " (comma and blank); empty pieces are kept.
std::vector<std::string> splitAtCommaBlank(std::string_view text);

}  // namespace wardhost
