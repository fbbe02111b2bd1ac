// wardhost-settings: reads and writes keys of a settings property list, for deployment scripts.
//
//   wardhost-settings FILE get KEY            prints the value; exit 1 when the key is absent
//   wardhost-settings FILE set KEY VALUE      stores a string
//   wardhost-settings FILE set-int KEY VALUE  stores an integer
//   wardhost-settings FILE set-list KEY [VALUE...]  stores an array of strings (empty without values)
//
// The file is written as an XML property list; other keys are kept.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "platform/property_list.h"
#include "platform/read_file.h"

namespace {

using platform::PropertyListDictionary;

int usage() {
  std::cerr << "usage: wardhost-settings FILE get KEY | set KEY VALUE | set-int KEY VALUE | set-list KEY [VALUE...]\n";
  return 2;
}

// The file's dictionary; a file that is missing, unreadable or empty is an empty dictionary, so
// that "set" creates it. None when it holds anything but a property-list dictionary.
std::optional<PropertyListDictionary> readDictionary(const std::string& path) {
  auto bytes = platform::readFile(path, platform::kMaxPropertyListBytes);
  if (!bytes) {
    if (bytes.error().kind == platform::FileReadError::Kind::TooLarge) return std::nullopt;
    return PropertyListDictionary();
  }
  if (bytes->empty()) return PropertyListDictionary();
  return platform::parsePropertyListDictionary(*bytes);
}

// Writes `bytes` as the whole content of `path`, created readable by its owner only (the caller
// sets the final mode). False with errno set when it failed.
bool writeWhole(const std::string& path, const std::string& bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return false;
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = EIO;
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  const int writeError = done == bytes.size() ? 0 : errno;
  if (::close(fd) != 0 && writeError == 0) return false;
  errno = writeError;
  return writeError == 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) return usage();
  const std::string path = argv[1], command = argv[2], key = argv[3];
  auto root = readDictionary(path);
  if (!root) {
    std::cerr << "wardhost-settings: " << path << " is not a property-list dictionary\n";
    return 1;
  }
  if (command == "get" && argc == 4) {
    const auto value = root->value(key);
    if (const auto* text = value ? std::get_if<std::string>(&*value) : nullptr) {
      std::cout << *text << "\n";
      return 0;
    }
    if (const auto* integer = value ? std::get_if<std::int64_t>(&*value) : nullptr) {
      std::cout << *integer << "\n";
      return 0;
    }
    // An array of strings: one line each.
    if (const auto strings = root->stringArray(key)) {
      for (const auto& text : *strings) std::cout << text << "\n";
      return 0;
    }
    return 1;
  }
  if (((command == "set" || command == "set-int") && argc == 5) || command == "set-list") {
    if (command == "set-list") {
      root->setStringArray(key, std::vector<std::string>(argv + 4, argv + argc));
    } else if (command == "set") {
      root->set(key, std::string(argv[4]));
    } else {
      char* end = nullptr;
      errno = 0;
      long long v = std::strtoll(argv[4], &end, 10);
      if (errno != 0 || end == argv[4] || *end != '\0') {
        std::cerr << "wardhost-settings: not an integer: " << argv[4] << "\n";
        return 1;
      }
      root->set(key, static_cast<std::int64_t>(v));
    }
    const std::string xml = root->xml();
    const std::string tmp = path + ".tmp";
    if (!writeWhole(tmp, xml)) {
      std::cerr << "wardhost-settings: cannot write " << tmp << ": " << std::strerror(errno) << "\n";
      return 1;
    }
    // The file holds secrets: a new one is readable by its owner only; an existing one keeps its mode.
    struct stat existing {};
    ::chmod(tmp.c_str(), ::stat(path.c_str(), &existing) == 0 ? (existing.st_mode & 07777) : 0600);
    if (std::rename(tmp.c_str(), path.c_str()) != 0) {
      std::cerr << "wardhost-settings: cannot replace " << path << ": " << std::strerror(errno) << "\n";
      return 1;
    }
    return 0;
  }
  return usage();
}
