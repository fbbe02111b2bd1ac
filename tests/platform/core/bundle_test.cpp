// Bundle facts from an executable's path, and the Info.plist values behind them.
#include "platform/bundle.h"

#include <gtest/gtest.h>

#include "core_fixture.h"

namespace {

// The test creates none of these files, so the answers come from the text of the path. The
// executable must sit right in Contents/MacOS of a folder ending in .app with something before the
// suffix; a subfolder, a missing file name, a bare .app or another suffix gives nullopt. With
// nested bundles the innermost wins: Inner belongs to Inner.app, not to Outer.app.
TEST(BundlePathOfExecutable, OnlyExecutablesDirectlyInContentsMacOS) {
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"/Applications/Foo.app/Contents/MacOS/Foo", "/Applications/Foo.app"},
      {"/a b/Fo o.app/Contents/MacOS/x y", "/a b/Fo o.app"},
      {"/x/Outer.app/Contents/Library/Inner.app/Contents/MacOS/Inner", "/x/Outer.app/Contents/Library/Inner.app"},
      {"/x/Foo.app/Contents/MacOS/sub/Foo", std::nullopt},
      {"/x/Foo.app/Contents/MacOS/", std::nullopt},
      {"/x/.app/Contents/MacOS/Foo", std::nullopt},
      {"/x/Foo.bundle/Contents/MacOS/Foo", std::nullopt},
      {"/x/Foo.systemextension/Contents/MacOS/Foo", std::nullopt},
      {"/usr/bin/sleep", std::nullopt},
  };
  for (const auto& [path, expected] : cases) EXPECT_EQ(platform::bundlePathOfExecutable(path), expected) << path;
}

TEST(BundleForExecutable, PathsFromThePathIdentifierFromInfoPlist) {
  // Info.plist is the one file written here. The executable and the Resources folder do not exist
  // on disk, yet their paths are expected, so they must be built from the given path.
  coretest::TempDir dir;
  const std::string bundle = dir.path() + "/Filigro.app";
  dir.write("Filigro.app/Contents/Info.plist",
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
            "<key>CFBundleIdentifier</key><string>com.kalvori.Filigro</string>"
            "<key>CFBundleVersion</key><integer>471</integer></dict></plist>\n");

  const auto info = platform::bundleForExecutable(bundle + "/Contents/MacOS/Filigro");
  EXPECT_EQ(info.executablePath, bundle + "/Contents/MacOS/Filigro");
  EXPECT_EQ(info.bundlePath, bundle);
  EXPECT_EQ(info.identifier, "com.kalvori.Filigro");
  EXPECT_EQ(info.resourcesPath, bundle + "/Contents/Resources");
  EXPECT_EQ(platform::installDirectoryOf(*info.bundlePath), dir.path());
  // The key is there, but as the integer 471. It is not turned into text, so a value of another
  // type reads the same as a missing key.
  EXPECT_EQ(platform::infoPlistString(bundle, "CFBundleVersion"), std::nullopt) << "not a string";
  EXPECT_EQ(platform::infoPlistString(bundle, "CFBundleName"), std::nullopt);

  // A bundle without Info.plist has its paths but no identifier.
  const auto bare = platform::bundleForExecutable(dir.path() + "/Bare.app/Contents/MacOS/Bare");
  EXPECT_EQ(bare.bundlePath, dir.path() + "/Bare.app");
  EXPECT_EQ(bare.identifier, std::nullopt);

  // Outside a bundle, resources are looked for beside the executable.
  const auto loose = platform::bundleForExecutable("/usr/local/bin/sealctl");
  EXPECT_EQ(loose.bundlePath, std::nullopt);
  EXPECT_EQ(loose.identifier, std::nullopt);
  EXPECT_EQ(loose.resourcesPath, "/usr/local/bin");
}

}  // namespace
