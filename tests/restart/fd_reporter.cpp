// A stand-in child for the descriptor tests: records which descriptors it was started with, then
// runs until killed (or ends at once with FD_REPORT_EXIT=1).
//
// The record is "<FD_REPORT_DIR>/<name>.<pid>.fds", <name> being the file name of its executable
// (the program it stands in for), or "<executable>.<pid>.fds" beside the executable without the
// variable: one line "<fd> <target>" per descriptor, the target as /proc/self/fd gives it. The
// descriptor that lists the folder is left out; the record appears whole (written, then renamed).
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

std::string linkTarget(const std::string& path) {
  char target[4096];
  const ssize_t n = ::readlink(path.c_str(), target, sizeof target);
  return n > 0 ? std::string(target, static_cast<std::size_t>(n)) : std::string("?");
}

std::string descriptorList() {
  std::string lines;
  DIR* folder = ::opendir("/proc/self/fd");
  if (folder == nullptr) return "error " + std::string(std::strerror(errno)) + "\n";
  const int own = ::dirfd(folder);
  while (const dirent* entry = ::readdir(folder)) {
    if (entry->d_name[0] == '.' || std::atoi(entry->d_name) == own) continue;
    lines += std::string(entry->d_name) + " " + linkTarget(std::string("/proc/self/fd/") + entry->d_name) + "\n";
  }
  ::closedir(folder);
  return lines;
}

void writeWhole(const std::string& path, const std::string& content) {
  const std::string temporary = path + ".tmp";
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return;
  const bool written = ::write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size());
  ::close(fd);
  if (written) ::rename(temporary.c_str(), path.c_str());
}

}  // namespace

int main() {
  // Listed first, before this program opens anything of its own.
  const std::string list = descriptorList();
  const std::string executable = linkTarget("/proc/self/exe");
  const std::string pid = std::to_string(::getpid());
  const char* folder = std::getenv("FD_REPORT_DIR");
  const std::string record = folder != nullptr
                                 ? std::string(folder) + "/" + executable.substr(executable.rfind('/') + 1) + "." + pid
                                 : executable + "." + pid;
  writeWhole(record + ".fds", list);
  const char* exitAtOnce = std::getenv("FD_REPORT_EXIT");
  if (exitAtOnce != nullptr && std::strcmp(exitAtOnce, "1") == 0) return 0;
  for (;;) ::pause();
}
