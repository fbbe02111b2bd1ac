#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <limits.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "platform/files.h"

namespace platform {
namespace {

std::string failure(const std::string& path, int error) { return path + ": " + std::strerror(error); }

std::optional<std::string> copyFile(const std::string& from, const std::string& to, const struct stat& st) {
  int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (in < 0) return failure(from, errno);
  // O_EXCL refuses an existing entry, and 0600 keeps the data private until the final mode is set
  // below.
  int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (out < 0) {
    int error = errno;
    ::close(in);
    return failure(to, error);
  }
  std::optional<std::string> error;
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(in, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      error = failure(from, errno);
      break;
    }
    if (n == 0) break;
    for (ssize_t done = 0; done < n;) {
      // A write may take less than asked: after 40000 of 65536 bytes, the next round sends the
      // remaining 25536.
      ssize_t w = ::write(out, buffer + done, static_cast<std::size_t>(n - done));
      if (w < 0) {
        if (errno == EINTR) continue;
        error = failure(to, errno);
        break;
      }
      done += w;
    }
    if (error) break;
  }
  // fchmod is not subject to the umask, unlike the mode given to open.
  if (!error && ::fchmod(out, st.st_mode & 07777) != 0) error = failure(to, errno);
  const timespec times[2] = {st.st_atim, st.st_mtim};
  // Set after the last write, which would move the modification time; a failure here does not fail
  // the copy.
  if (!error) ::futimens(out, times);
  // close can report a delayed write error; an earlier error takes precedence.
  if (::close(out) != 0 && !error) error = failure(to, errno);
  ::close(in);
  return error;
}

std::optional<std::string> copyTree(const std::string& from, const std::string& to) {
  struct stat st {};
  if (::lstat(from.c_str(), &st) != 0) return failure(from, errno);
  if (S_ISLNK(st.st_mode)) {
    char target[PATH_MAX];
    ssize_t n = ::readlink(from.c_str(), target, sizeof target);
    // readlink truncates silently and adds no terminator, so a completely filled buffer counts as
    // too long.
    if (n < 0 || static_cast<std::size_t>(n) >= sizeof target) return failure(from, n < 0 ? errno : ENAMETOOLONG);
    if (::symlink(std::string(target, static_cast<std::size_t>(n)).c_str(), to.c_str()) != 0) return failure(to, errno);
    const timespec times[2] = {st.st_atim, st.st_mtim};
    ::utimensat(AT_FDCWD, to.c_str(), times, AT_SYMLINK_NOFOLLOW);
    return std::nullopt;
  }
  if (S_ISREG(st.st_mode)) return copyFile(from, to, st);
  if (!S_ISDIR(st.st_mode)) return from + ": not a file, folder or symbolic link";

  if (::mkdir(to.c_str(), 0700) != 0) return failure(to, errno);
  DIR* dir = ::opendir(from.c_str());
  if (!dir) return failure(from, errno);
  std::optional<std::string> error;
  while (dirent* entry = ::readdir(dir)) {
    std::string_view name(entry->d_name);
    if (name == "." || name == "..") continue;
    // The first failing entry ends the walk, leaving the partial copy for copyItem() to remove.
    error = copyTree(from + "/" + entry->d_name, to + "/" + entry->d_name);
    if (error) break;
  }
  ::closedir(dir);
  if (error) return error;
  // The folder's own mode last: a read-only folder must stay writable while it is filled.
  if (::chmod(to.c_str(), st.st_mode & 07777) != 0) return failure(to, errno);
  // Filling the folder changed its modification time, so the times come last.
  const timespec times[2] = {st.st_atim, st.st_mtim};
  ::utimensat(AT_FDCWD, to.c_str(), times, 0);
  return std::nullopt;
}

int removeEntry(const char* path, const struct stat*, int type, FTW*) {
  if (type == FTW_DP) {
    ::chmod(path, 0700);
    ::rmdir(path);
    return 0;
  }
  ::unlink(path);
  return 0;
}

class LinuxFileManager : public FileManager {
 public:
  bool fileExists(const std::string& path) override {
    struct stat st {};
    return !path.empty() && ::stat(path.c_str(), &st) == 0;
  }

  std::optional<std::string> copyItem(const std::string& from, const std::string& to) override {
    if (from.empty() || to.empty()) return std::string("empty path");
    struct stat st {};
    // lstat makes even a dangling link at the destination count as existing.
    if (::lstat(to.c_str(), &st) == 0) return failure(to, EEXIST);
    if (::lstat(from.c_str(), &st) != 0) return failure(from, errno);
    std::string target = to;
    while (target.size() > 1 && target.back() == '/') target.pop_back();
    auto slash = target.rfind('/');
    // "/a/b/" gives folder "/a" and name "b"; "b" gives "."; "/b" gives "/".
    std::string folder = slash == std::string::npos ? "." : (slash == 0 ? "/" : target.substr(0, slash));
    std::string name = slash == std::string::npos ? target : target.substr(slash + 1);
    static std::atomic<unsigned> counter{0};
    // The same folder keeps the rename within one file system; process id and counter separate
    // concurrent copies.
    std::string temporary = folder + "/." + name + ".copy-" + std::to_string(::getpid()) + "-" +
                            std::to_string(counter++);
    if (auto error = copyTree(from, temporary)) {
      removeTree(temporary);
      return error;
    }
    // RENAME_NOREPLACE: a target that appeared meanwhile is not overwritten.
    if (::renameat2(AT_FDCWD, temporary.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) != 0) {
      int error = errno;
      removeTree(temporary);
      return failure(target, error);
    }
    return std::nullopt;
  }
};

}  // namespace

// FTW_PHYS keeps both passes from following symbolic links out of the tree; FTW_DEPTH empties each
// folder before its rmdir.
void removeTree(const std::string& path) {
  // Folders copied read-only must be made writable before their entries can go.
  ::nftw(path.c_str(), [](const char* p, const struct stat* sb, int type, FTW*) -> int {
    if (type == FTW_D && sb && (sb->st_mode & 0700) != 0700) ::chmod(p, 0700);
    return 0;
  }, 16, FTW_PHYS);
  ::nftw(path.c_str(), removeEntry, 16, FTW_DEPTH | FTW_PHYS);
}

FileManager& FileManager::shared() {
  static LinuxFileManager manager;
  return manager;
}

}  // namespace platform
