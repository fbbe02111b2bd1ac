#include "platform/linux/proc_stat.h"

#include <charconv>
#include <vector>

namespace platform {
namespace {

constexpr unsigned kPfKthread = 0x00200000;  // PF_KTHREAD in /proc/PID/stat flags

template <typename T>
bool parseNumber(std::string_view text, T& out) {
  if (text.empty()) return false;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size();
}

}  // namespace

bool ProcStat::isKernelThread() const {
  // pid 2 (kthreadd) and its children; the flag covers both.
  return (flags & kPfKthread) != 0;
}

std::optional<ProcStat> parseStat(std::string_view text) {
  // "pid (comm) state ppid ..." where comm may hold anything, ')' included: the last ')' ends it.
  auto open = text.find('(');
  auto close = text.rfind(')');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) return std::nullopt;
  ProcStat st;
  std::string_view pidText = text.substr(0, open);
  while (!pidText.empty() && pidText.back() == ' ') pidText.remove_suffix(1);
  if (!parseNumber(pidText, st.pid) || st.pid <= 0) return std::nullopt;
  st.comm = std::string(text.substr(open + 1, close - open - 1));

  std::vector<std::string_view> fields;
  std::string_view rest = text.substr(close + 1);
  std::size_t pos = 0;
  while (pos < rest.size() && fields.size() < 24) {
    while (pos < rest.size() && (rest[pos] == ' ' || rest[pos] == '\n')) ++pos;
    std::size_t end = pos;
    while (end < rest.size() && rest[end] != ' ' && rest[end] != '\n') ++end;
    if (end > pos) fields.push_back(rest.substr(pos, end - pos));
    pos = end;
  }
  // fields[0] is field 3 (state); starttime is field 22. A field after it must be present, so a
  // line cut inside the start time is not taken for a shorter number.
  if (fields.size() < 21 || fields[0].size() != 1) return std::nullopt;
  st.state = fields[0][0];
  if (!parseNumber(fields[1], st.ppid) || !parseNumber(fields[6], st.flags) ||
      !parseNumber(fields[19], st.startTime)) {
    return std::nullopt;
  }
  return st;
}

}  // namespace platform
