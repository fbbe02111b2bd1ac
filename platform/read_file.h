// Reading a whole file into memory, bounded: the one reader behind settings, property lists,
// /proc and /sys entries, and the input files of sealctl and wardhost-settings.
//
// Files are read to their end, never to the size stat(2) reports, so /proc and /sys entries (which
// report 0) and pipes read whole. Nothing is cached; every call reads the file again.
#pragma once

#include <cstddef>
#include <string>

#include "platform/expected.h"

namespace platform {

struct FileReadError {
  enum class Kind {
    CannotOpen,  // open(2) failed; `error` says why (ENOENT: nothing at the path)
    CannotRead,  // read(2) failed once the file was open (EISDIR for a folder)
    TooLarge,    // more than `limit` bytes, and Oversize::Fail was asked for
    NotRegular,  // readRegularFile: a folder, FIFO, device or socket; `error` is 0
  };
  Kind kind = Kind::CannotOpen;
  std::string path;       // as given; empty when a descriptor was read
  int error = 0;          // errno of the failing call; 0 for TooLarge
  std::size_t limit = 0;  // the byte limit that was asked for

  // Nothing exists at the path, or one of its folders is missing.
  bool notFound() const;
  // "<path>: <strerror(error)>", "<path>: larger than <limit> bytes", or "<path>: not a regular file".
  std::string message() const;
};

// What a file longer than the limit gives.
enum class Oversize {
  Fail,      // the error TooLarge
  Truncate,  // its first maxBytes bytes; the rest is not read
};

using FileBytes = Expected<std::string, FileReadError>;

// Every byte of the file at `path`, at most `maxBytes`.
FileBytes readFile(const std::string& path, std::size_t maxBytes, Oversize oversize = Oversize::Fail);

// The same for a file that must be a regular file (settings, identity files, pages, the default
// policy): it is opened without blocking, so a FIFO or a device in its place is refused (NotRegular)
// instead of hanging the caller in open(2) or read(2).
FileBytes readRegularFile(const std::string& path, std::size_t maxBytes, Oversize oversize = Oversize::Fail);

// The same for `path` relative to the open folder `directoryFd` (openat(2)); an absolute path
// ignores the folder. The /proc reader reads its entries this way, below its root.
FileBytes readFileAt(int directoryFd, const std::string& path, std::size_t maxBytes,
                     Oversize oversize = Oversize::Fail);

// Everything an open descriptor (standard input, a pipe) gives until its end, at most `maxBytes`.
// The descriptor stays open; Oversize::Fail reads one byte beyond the limit to tell.
FileBytes readAll(int fd, std::size_t maxBytes, Oversize oversize = Oversize::Fail);

}  // namespace platform
