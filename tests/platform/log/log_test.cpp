// The output channels as programs use them: log_probe processes write to one log file and their own
// standard output, and the test reads both afterwards (or, for lines that must come out on their
// own, while the program still runs).
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <charconv>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "probe_lines.h"
#include "tests/support/test_support.h"
#include "tests/support/test_paths.h"

namespace {

using namespace std::chrono_literals;
namespace ts = testsupport;

// "<program>[<pid>] <channel>: <text>"
struct LogLine {
  std::string program;
  int pid = 0;
  std::string channel;
  std::string text;
};

std::optional<LogLine> parseLogLine(const std::string& line) {
  const auto open = line.find('[');
  const auto close = line.find("] ", open);
  const auto colon = line.find(": ", close);
  if (open == std::string::npos || close == std::string::npos || colon == std::string::npos) return std::nullopt;
  LogLine parsed;
  parsed.program = line.substr(0, open);
  const auto [end, ec] = std::from_chars(line.data() + open + 1, line.data() + close, parsed.pid);
  if (ec != std::errc() || end != line.data() + close) return std::nullopt;
  parsed.channel = line.substr(close + 2, colon - close - 2);
  if (parsed.channel != "log" && parsed.channel != "os_log" && parsed.channel != "print") return std::nullopt;
  parsed.text = line.substr(colon + 2);
  return parsed;
}

// The lines of a text that ends with a newline; a missing final newline is a torn line.
std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    lines.push_back(text.substr(start, end - start));
  }
  EXPECT_EQ(start, text.size()) << "the output ends inside a line";
  return lines;
}

class LogChannels : public ::testing::Test {
 protected:
  LogChannels() { ts::writeSettings(settingsPath(), {{"LogFile", logPath()}}); }

  std::string settingsPath() const { return dir_.path() + "/settings.plist"; }
  std::string logPath() const { return dir_.path() + "/probe.log"; }

  std::unique_ptr<ts::Process> startProbe(const std::vector<std::string>& args) {
    const std::string output = dir_.path() + "/probe" + std::to_string(probes_++);
    return std::make_unique<ts::Process>(testpaths::kLogProbe, args,
                                         std::map<std::string, std::string>{{"WARDHOST_PREFERENCES", settingsPath()}},
                                         output);
  }

  // The wait status once the probe ended by itself.
  static int waitForEnd(ts::Process& probe) {
    EXPECT_TRUE(ts::eventually([&] { return !probe.running(); }, 60s)) << "the probe did not end";
    return probe.stop().value_or(-1);
  }

  // Every line of the log file, each of which must parse.
  std::vector<LogLine> logLines() const {
    std::vector<LogLine> lines;
    for (const auto& line : splitLines(ts::readFile(logPath()))) {
      auto parsed = parseLogLine(line);
      EXPECT_TRUE(parsed) << "not a whole log line: " << line.substr(0, 200);
      if (parsed) lines.push_back(std::move(*parsed));
    }
    return lines;
  }

  // The texts of the print lines in the log file, in order.
  std::vector<std::string> printedTexts() const {
    std::vector<std::string> texts;
    for (const auto& line : logLines()) {
      if (line.channel == "print") texts.push_back(line.text);
    }
    return texts;
  }

 private:
  ts::TempDir dir_;
  int probes_ = 0;
};

std::vector<std::string> numbered(const std::string& prefix, int count) {
  std::vector<std::string> lines;
  for (int i = 0; i < count; ++i) lines.push_back(prefix + std::to_string(i));
  return lines;
}

TEST_F(LogChannels, LinesOfSeveralProcessesAppendingToOneFileStayWholeAndInOrder) {
  constexpr int kProcesses = 4;
  constexpr int kLines = 3000;
  std::vector<std::unique_ptr<ts::Process>> probes;
  for (int p = 0; p < kProcesses; ++p) probes.push_back(startProbe({"burst", "p" + std::to_string(p), std::to_string(kLines)}));
  std::map<int, std::string> tagOfPid;
  for (int p = 0; p < kProcesses; ++p) {
    tagOfPid[probes[p]->pid()] = "p" + std::to_string(p);
    const int status = waitForEnd(*probes[p]);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }

  // Each process's lines, all of them, in the order it logged them across the three channels.
  std::map<int, int> nextIndex;
  for (const auto& line : logLines()) {
    ASSERT_EQ(line.program, "log_probe");
    ASSERT_TRUE(tagOfPid.count(line.pid)) << "unknown pid " << line.pid;
    const int index = nextIndex[line.pid]++;
    ASSERT_EQ(line.text, logprobe::burstText(tagOfPid[line.pid], index)) << "pid " << line.pid << " line " << index;
    ASSERT_EQ(line.channel, logprobe::burstChannel(index)) << "line " << index;
  }
  for (const auto& [pid, tag] : tagOfPid) EXPECT_EQ(nextIndex[pid], kLines) << tag;

  // Standard output holds the printed lines only, in the same order.
  for (int p = 0; p < kProcesses; ++p) {
    std::string expected;
    for (int i = 0; i < kLines; ++i) {
      if (logprobe::burstChannel(i) == "print") expected += logprobe::burstText("p" + std::to_string(p), i) + "\n";
    }
    EXPECT_TRUE(probes[p]->stdoutText() == expected) << "standard output of p" << p << " differs";
  }
}

TEST_F(LogChannels, NoLineIsLostWhenTheRunLoopEndsOnAQuitSignal) {
  for (const int signal : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(strsignal(signal));
    auto probe = startProbe({"serve"});
    ASSERT_TRUE(ts::eventually([&] {
      const std::string log = ts::readFile(logPath());
      return log.find("] print: ready\n") != std::string::npos && log.find("tick 2000\n") != std::string::npos;
    }, 30s));
    kill(probe->pid(), signal);
    const int status = waitForEnd(*probe);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

    std::vector<std::string> ticks;
    std::string last;
    for (const auto& line : logLines()) {
      if (line.pid != probe->pid()) continue;
      if (line.text.rfind("tick ", 0) == 0) ticks.push_back(line.text);
      last = line.text;
    }
    ASSERT_EQ(last.rfind("stopped after ", 0), 0u) << last;
    const int printed = std::stoi(last.substr(14));
    EXPECT_TRUE(ticks == numbered("tick ", printed)) << ticks.size() << " of " << printed << " ticks, or out of order";

    const auto out = splitLines(probe->stdoutText());
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(out.back(), last);
    EXPECT_EQ(out.size(), static_cast<std::size_t>(printed) + 2);  // "ready", the ticks, "stopped after"
    std::filesystem::remove(logPath());
  }
}

TEST_F(LogChannels, QueuedLinesComeOutWithoutAFlushWhileTheProgramRuns) {
  const struct {
    const char* when;
    int lines, gapMs, quietMs;
  } cases[] = {
      {"while lines keep coming", 20, 10, 0},
      {"after a quiet spell", 1, 0, 500},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.when);
    auto probe = startProbe({"trickle", std::to_string(c.lines), std::to_string(c.gapMs), std::to_string(c.quietMs)});
    // The program neither exits nor flushes: only the writer can have put the lines out. The bound
    // is generous for a loaded machine: this checks that lines come out on their own, not how fast.
    ASSERT_TRUE(ts::eventually([&] { return probe->stdoutText().find("last\n") != std::string::npos; }, 5s));
    ASSERT_TRUE(ts::eventually([&] { return ts::readFile(logPath()).find("] print: last\n") != std::string::npos; }, 5s));
    EXPECT_TRUE(probe->running());
    auto expected = numbered("line ", c.lines);
    expected.push_back("last");
    EXPECT_EQ(printedTexts(), expected);
    EXPECT_EQ(splitLines(probe->stdoutText()), expected);
    probe->stop();
    std::filesystem::remove(logPath());
  }
}

TEST_F(LogChannels, FlushLogsWritesEverythingQueuedBeforeIt) {
  // _exit() right after flushLogs(): nothing else writes what is still queued.
  auto probe = startProbe({"flush", "20000"});
  const int status = waitForEnd(*probe);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  const auto expected = numbered("line ", 20000);
  EXPECT_TRUE(printedTexts() == expected) << printedTexts().size() << " lines in the log file";
  EXPECT_TRUE(splitLines(probe->stdoutText()) == expected);
}

TEST_F(LogChannels, AFatalSignalWritesWhatIsQueuedBeforeTheProcessEnds) {
#if defined(__SANITIZE_THREAD__)
  // ThreadSanitizer defers a synchronous signal to its own handler's schedule, so the crash path's
  // bounded wait for a write in progress can run out under load; the other builds check it.
  GTEST_SKIP() << "the crash path is timed by ThreadSanitizer's signal handling";
#endif
  for (const char* how : {"abort", "segv"}) {
    SCOPED_TRACE(how);
    auto probe = startProbe({"crash", how});
    const int status = waitForEnd(*probe);
    // Killed by the signal; under a sanitizer its report ends the process with an error status.
    EXPECT_FALSE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    const auto expected = numbered("doomed ", 500);
    EXPECT_EQ(printedTexts(), expected);
    EXPECT_EQ(splitLines(probe->stdoutText()), expected);
    std::filesystem::remove(logPath());
  }
}

TEST_F(LogChannels, AForkedChildTagsItsOwnPidAndLeavesTheParentsLinesToTheParent) {
  auto probe = startProbe({"fork"});
  const int status = waitForEnd(*probe);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  const auto lines = logLines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].text, "before fork");
  EXPECT_EQ(lines[0].pid, probe->pid());
  EXPECT_EQ(lines[1].text, "child");
  EXPECT_EQ(lines[2].text, "forked " + std::to_string(lines[1].pid));
  EXPECT_NE(lines[1].pid, probe->pid());
  EXPECT_EQ(lines[2].pid, probe->pid());
  EXPECT_EQ(splitLines(probe->stdoutText()), (std::vector<std::string>{"before fork", "child", lines[2].text}));
}

}  // namespace
