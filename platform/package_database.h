// The Debian package database: which version of a package dpkg has installed, from its status file.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

inline constexpr const char* kDpkgStatusPath = "/var/lib/dpkg/status";

// How much of a status file is read at most (a workstation's is a few MiB), and how long a field
// line that is kept may be.
inline constexpr std::size_t kMaxPackageDatabaseBytes = std::size_t{64} << 20;
inline constexpr std::size_t kMaxPackageFieldLine = 4096;

// The "Version" of the first stanza of `package` whose "Status" says it is installed ("<want> ok
// installed"), from the dpkg status file at `statusPath`; leading and trailing blanks removed. The
// file is read as a stream, stanza by stanza, and only until that stanza ends. Absent when there is
// no such stanza, when it has no Version line or one longer than kMaxPackageFieldLine, and when
// the file cannot be used: missing, unreadable, no regular file, or kMaxPackageDatabaseBytes read
// without finding the stanza.
std::optional<std::string> installedPackageVersion(const std::string& statusPath, std::string_view package);

}  // namespace platform
