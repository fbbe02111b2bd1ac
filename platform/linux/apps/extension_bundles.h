// What both system-extension backends read from extension bundles, and the listing text they print.
// Defined in system_extension.cpp, beside the stand-in.
#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

namespace platform::apps {

// <host>/Contents/Library/SystemExtensions: where a host bundle carries its extensions.
std::string extensionsFolderOf(const std::string& hostBundlePath);

// The string values of `keys` in <bundle>/Contents/Info.plist, in order (none where a key or the file
// is missing). A file is parsed again only when it changed, so asking every second costs one stat.
std::vector<std::optional<std::string>> extensionPlistStrings(const std::string& bundlePath,
                                                              std::initializer_list<const char*> keys);

// The bundle in the host's extensions folder ("*.systemextension" or "*.app") whose CFBundleIdentifier
// is `identifier`, or none.
std::optional<std::string> bundledExtension(const std::string& hostBundlePath, const std::string& identifier);
// The CFBundleIdentifier of the first such bundle (in name order) that has one, or none.
std::optional<std::string> firstBundledExtensionIdentifier(const std::string& hostBundlePath);

// One line of the listing (see SystemExtensionManager::listing): "*\t*\t" and "[activated enabled]"
// when `enabled`, empty columns and "[activated disabled]" otherwise. Ends with a line break.
std::string extensionListingLine(const std::string& identifier, const std::string& shortVersion,
                                 const std::string& version, const std::string& name, bool enabled);
// The whole listing: the count, and the header and `lines` when there are any.
std::string extensionListing(const std::vector<std::string>& lines);

}  // namespace platform::apps
