// Helpers of the sealed-string tests: fixed test keys and a runner for real child processes fed on
// their standard input. Folders, files and settings come from tests/support.
#pragma once

#include <string>
#include <vector>

#include "agent/crypto/seal_codec.h"
#include "tests/support/test_support.h"

namespace wardhost::test {

// The key every test seals with, and a second one for "wrong key" cases.
inline constexpr const char* kTestKey = "2718281828459045";
inline constexpr const char* kOtherKey = "1414213562373095";

// Key sources of the two keys, made once.
const SealingKeySource& testKeys();
const SealingKeySource& otherKeys();

// Hexadecimal of the key's ASCII bytes, as the openssl command line takes it.
std::string keyAsHex(const std::string& key);

struct ProcessResult {
  int exitStatus = -1;  // the exit code, or -1 when the child did not exit normally
  std::string out;
  std::string err;
};

// Runs `argv` (argv[0] is a path) with `input` on its standard input and the environment of this
// process plus WARDHOST_PREFERENCES=`preferences` when that is not empty; waits for it to end.
ProcessResult runProcess(const std::vector<std::string>& argv, const std::string& input,
                         const std::string& preferences = "");

}  // namespace wardhost::test
