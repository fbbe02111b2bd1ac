/*
 * Reads files and open descriptors into memory under a byte limit, returning either the bytes or
 * an error that records the path, the cause and the limit. The functions that take a path open it,
 * pass the descriptor to one shared read loop and close it afterwards; readAll leaves its
 * descriptor open for the caller. What happens at the limit depends on the Oversize argument: Fail
 * turns a longer input into an error, otherwise the data is cut there.
 */
#include "platform/read_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>

namespace platform {
namespace {

// Small enough for a thread's stack, large enough that a bundle's property list takes few reads.
constexpr std::size_t kChunkBytes = 16384;

FileBytes readOpen(int fd, const std::string& path, std::size_t maxBytes, Oversize oversize) {
  std::string data;
  char chunk[kChunkBytes];
  for (;;) {
    std::size_t wanted = maxBytes - data.size();
    // One byte more than the limit is requested to tell a full file from a longer one. With a
    // limit of 10, an 11-byte file delivers 11 and fails, while a 10-byte file delivers 10 and
    // then end of file. The comparison keeps the increment from wrapping to 0.
    if (oversize == Oversize::Fail && wanted < std::numeric_limits<std::size_t>::max()) ++wanted;
    if (wanted == 0) break;
    const ssize_t n = ::read(fd, chunk, std::min(wanted, sizeof chunk));
    if (n < 0) {
      if (errno == EINTR) continue;
      return Unexpected{FileReadError{FileReadError::Kind::CannotRead, path, errno, maxBytes}};
    }
    if (n == 0) break;
    data.append(chunk, static_cast<std::size_t>(n));
    if (data.size() > maxBytes) return Unexpected{FileReadError{FileReadError::Kind::TooLarge, path, 0, maxBytes}};
  }
  return data;
}

}  // namespace

bool FileReadError::notFound() const {
  return kind == Kind::CannotOpen && (error == ENOENT || error == ENOTDIR);
}

std::string FileReadError::message() const {
  if (kind == Kind::TooLarge) return path + ": larger than " + std::to_string(limit) + " bytes";
  if (kind == Kind::NotRegular) return path + ": not a regular file";
  return path + ": " + std::strerror(error);
}

FileBytes readFileAt(int directoryFd, const std::string& path, std::size_t maxBytes, Oversize oversize) {
  const int fd = ::openat(directoryFd, path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return Unexpected{FileReadError{FileReadError::Kind::CannotOpen, path, errno, maxBytes}};
  auto bytes = readOpen(fd, path, maxBytes, oversize);
  ::close(fd);
  return bytes;
}

FileBytes readFile(const std::string& path, std::size_t maxBytes, Oversize oversize) {
  return readFileAt(AT_FDCWD, path, maxBytes, oversize);
}

FileBytes readRegularFile(const std::string& path, std::size_t maxBytes, Oversize oversize) {
  // O_NONBLOCK keeps the open from waiting for a writer when the path is a FIFO; the type check
  // below then rejects it.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return Unexpected{FileReadError{FileReadError::Kind::CannotOpen, path, errno, maxBytes}};
  struct stat info {};
  // Checking the descriptor rather than the path ensures that the file examined is the one read.
  // If fstat fails, the zeroed mode is no directory, so NotRegular is reported.
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    const int error = S_ISDIR(info.st_mode) ? EISDIR : 0;
    ::close(fd);
    if (error == EISDIR) return Unexpected{FileReadError{FileReadError::Kind::CannotRead, path, EISDIR, maxBytes}};
    return Unexpected{FileReadError{FileReadError::Kind::NotRegular, path, 0, maxBytes}};
  }
  auto bytes = readOpen(fd, path, maxBytes, oversize);
  ::close(fd);
  return bytes;
}

FileBytes readAll(int fd, std::size_t maxBytes, Oversize oversize) { return readOpen(fd, "", maxBytes, oversize); }

}  // namespace platform
