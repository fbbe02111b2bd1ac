// Facts about the calling process.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace platform {

// The command line, program path first (as the program was started).
std::vector<std::string> processArguments();
// The environment at the time of the call.
std::map<std::string, std::string> processEnvironment();

}  // namespace platform
