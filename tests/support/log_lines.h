// The lines a test program logs or prints through the platform, read back by the test. Every line
// goes to one log file (the LogFile setting) for the whole program; a LogReader sees the lines
// written since it was made.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace testsupport {

// Registers a GoogleTest environment that, before the first test, points the LogFile setting at a
// temporary file and starts the platform's logging as `program`. Call it once, from a namespace-
// scope initialiser: `const bool kLogsCaptured = testsupport::captureLogLines("my_test");`.
bool captureLogLines(const char* program);

class LogReader {
 public:
  // Lines still queued (prints are written in batches) belong to earlier steps: they are flushed
  // and skipped.
  LogReader();
  // "<channel>: <text>" for each line written since construction (the "<program>[<pid>] " tag cut).
  std::vector<std::string> lines() const;

 private:
  std::size_t start_;
};

}  // namespace testsupport
