// The application lists of the capture guards: the built-in capture tools and remote-control
// applications, the default protected application, and the lower-case matching of identifiers.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/workspace.h"

namespace captureguard {

// The protected application of a guard started without a "protectList".
inline constexpr const char* kDefaultProtectedApplication = "com.vmware.horizon";

// The capture tools (screen capture, screen recording, screen sharing, image tools), in order: the
// kBuiltInCaptureAppCount named by bundle identifier, then the Linux ones
// (platform/linux_applications.h).
inline constexpr std::size_t kBuiltInCaptureAppCount = 116;
std::vector<std::string> addCaptureAppList();
// The capture tools the browser guard leaves alone (they are not kept off a protected browser),
// exactly as they stand in addCaptureAppList().
extern const std::vector<std::string> kBrowserExcludedCaptureApps;
// The browser guard's capture tools: addCaptureAppList() without kBrowserExcludedCaptureApps, in
// order (99 of the built-in entries, then the Linux ones).
std::vector<std::string> addBrowserCaptureAppList();
// The remote-control applications, in order: the kBuiltInRemoteAppCount named by bundle identifier,
// then the Linux desktop-sharing servers.
inline constexpr std::size_t kBuiltInRemoteAppCount = 14;
std::vector<std::string> addRemoteAppList();

// Bundle identifiers are reverse-DNS names of ASCII letters, digits, "-" and "."; they are lowered
// byte by byte (no locale), and other bytes stay as they are.
std::string lowercased(std::string_view text);
// Replaces every entry by its lower-case form, in place and in order; duplicates stay.
void convertUppercaseToLowercase(std::vector<std::string>& list);

// Whether `list` (lower case) holds the lower-cased identifier; an application without an
// identifier never matches.
bool listContains(const std::vector<std::string>& list, const std::optional<std::string>& identifier);
bool listContains(const std::vector<std::string>& list, const platform::RunningApplication& application);

// "(a, b, c)": a list in one log line.
std::string describeList(const std::vector<std::string>& list);

}  // namespace captureguard
