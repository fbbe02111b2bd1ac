/*
 * Sends the platform's log to a temporary file and lets tests read back what was added. The
 * environment must be set up before a reader is made, because readers find the file through the
 * shared logFile pointer. Each reader keeps the file's size at its creation as an offset and later
 * returns only what lies beyond it.
 */
#include "tests/support/log_lines.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>

#include "common/shared_settings.h"
#include "platform/log.h"
#include "platform/settings.h"
#include "tests/support/test_support.h"

namespace testsupport {
namespace {

class LogFile : public ::testing::Environment {
 public:
  explicit LogFile(const char* program) : program_(program) {}
  void SetUp() override {
    writeSettings(dir_.file("settings.plist"), {{"LogFile", path()}});
    ::setenv("WARDHOST_PREFERENCES", dir_.file("settings.plist").c_str(), 1);
    platform::initLogging(program_, wardhost::SharedSettings::read(platform::Settings::shared()).logging);
  }
  std::string path() const { return dir_.file("program.log"); }

 private:
  const char* program_;
  TempDir dir_;
};

LogFile* logFile = nullptr;

}  // namespace

bool captureLogLines(const char* program) {
  logFile = static_cast<LogFile*>(::testing::AddGlobalTestEnvironment(new LogFile(program)));
  return true;
}

// The comma operator flushes before the size is taken; measured the other way round, queued older
// lines would land after start_ and look new.
LogReader::LogReader() : start_((platform::flushLogs(), readFile(logFile->path()).size())) {}

std::vector<std::string> LogReader::lines() const {
  platform::flushLogs();
  std::istringstream in(readFile(logFile->path()).substr(start_));
  std::vector<std::string> result;
  for (std::string line; std::getline(in, line);) {
    const auto tag = line.find("] ");
    result.push_back(tag == std::string::npos ? line : line.substr(tag + 2));
  }
  return result;
}

}  // namespace testsupport
