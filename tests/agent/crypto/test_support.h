// Helpers shared by the sealed-string tests: a fixed test key, temporary folders, settings files,
// and a runner for real child processes.
#pragma once

#include <string>
#include <vector>

namespace wardhost::test {

// The key every test seals with, and a second one for "wrong key" cases.
inline constexpr const char* kTestKey = "2718281828459045";
inline constexpr const char* kOtherKey = "1414213562373095";

// Hexadecimal of the key's ASCII bytes, as the openssl command line takes it.
std::string keyAsHex(const std::string& key);

// A folder under the system's temporary directory, removed with its content on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Writes an XML property list holding the given string keys and values.
void writeSettingsPlist(const std::string& path, const std::vector<std::pair<std::string, std::string>>& strings);

std::string readFile(const std::string& path);
void writeFile(const std::string& path, const std::string& bytes);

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
