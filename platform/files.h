// File operations the programs rely on: existence, copying a bundle tree and removing one.
#pragma once

#include <optional>
#include <string>

namespace platform {

class FileManager {
 public:
  static FileManager& shared();
  virtual ~FileManager() = default;

  // True when a file or folder exists at `path` (symbolic links followed: a dangling link is false).
  virtual bool fileExists(const std::string& path) = 0;

  // Copies the file or folder tree at `from` to `to`, keeping permission bits, modification times
  // and symbolic links (copied as links, never followed). Fails when `to` exists. The copy appears
  // at `to` whole or not at all: it is built beside the target and renamed into place, and removed
  // on failure. Returns the error text, or none on success.
  virtual std::optional<std::string> copyItem(const std::string& from, const std::string& to) = 0;
};

// Removes the file or folder tree at `path` as far as it can, making read-only folders of the tree
// writable first. Symbolic links are removed, never followed, so nothing outside the tree is touched.
// Errors are not reported: what cannot be removed stays.
void removeTree(const std::string& path);

}  // namespace platform
