/*
 * Starts a real child process with files as its standard streams and hands back what it wrote and
 * how it ended. The input is written to a temporary folder first, the child is spawned and waited
 * for, and the output files are read before that folder goes out of scope. Alongside stand the two
 * key sources, each built once on first use, and the hex form of a key.
 */
#include "test_support.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

extern char** environ;

namespace wardhost::test {

std::string keyAsHex(const std::string& key) {
  static const char* digits = "0123456789abcdef";
  std::string hex;
  // The unsigned type keeps c >> 4 within 0 to 15 for bytes above 0x7f; the character '2' (0x32)
  // becomes "32".
  for (const unsigned char c : key) {
    hex.push_back(digits[c >> 4]);
    hex.push_back(digits[c & 0xf]);
  }
  return hex;
}

const SealingKeySource& testKeys() {
  static const SealingKeySource keys(kTestKey);
  return keys;
}

const SealingKeySource& otherKeys() {
  static const SealingKeySource keys(kOtherKey);
  return keys;
}

ProcessResult runProcess(const std::vector<std::string>& argv, const std::string& input,
                         const std::string& preferences) {
  // Files rather than pipes: no risk of a deadlock on large outputs, and nothing to poll.
  testsupport::TempDir io;
  testsupport::writeFile(io.file("in"), input);

  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    // The prefix is 21 characters long. An inherited setting is dropped even when `preferences` is
    // empty, so the child never picks up the caller's.
    if (std::strncmp(*e, "WARDHOST_PREFERENCES=", 21) != 0) env.emplace_back(*e);
  }
  if (!preferences.empty()) env.push_back("WARDHOST_PREFERENCES=" + preferences);
  std::vector<char*> envp;
  // Pointers are taken only once the vector is complete, because growing it would move the
  // strings.
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = argv;
  std::vector<char*> argp;
  for (auto& a : args) argp.push_back(a.data());
  argp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, io.file("in").c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, io.file("out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, io.file("err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, argp[0], &actions, nullptr, argp.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ProcessResult result;
  // posix_spawn returns the error number itself; exitStatus keeps its initial -1.
  if (spawned != 0) {
    result.err = std::string("cannot start ") + argv[0] + ": " + std::strerror(spawned);
    return result;
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  result.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  result.out = testsupport::readFile(io.file("out"));
  result.err = testsupport::readFile(io.file("err"));
  return result;
}

}  // namespace wardhost::test
