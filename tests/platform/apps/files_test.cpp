// File existence and whole-or-nothing copies of bundle trees.
#include <gtest/gtest.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "apps_fixture.h"
#include "platform/files.h"

using namespace appstest;

namespace {

// lstat() reports a link's own type, which the S_ISLNK checks need; for an absent path the zeroed
// struct gives mode 0.
mode_t modeOf(const std::string& path) {
  struct stat st {};
  ::lstat(path.c_str(), &st);
  return st.st_mode;
}

// A folder that cannot be opened gives an empty list, the same as an empty folder.
std::vector<std::string> entries(const std::string& folder) {
  std::vector<std::string> names;
  if (DIR* dir = ::opendir(folder.c_str())) {
    while (dirent* e = ::readdir(dir)) {
      if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") names.push_back(e->d_name);
    }
    ::closedir(dir);
  }
  // readdir() promises no order, so the names are sorted to compare with fixed lists.
  std::sort(names.begin(), names.end());
  return names;
}

TEST(FileManager, ExistsForFilesAndFoldersFollowingLinks) {
  TempDir dir;
  writeFile(dir.path() + "/file", "x");
  ::symlink("file", (dir.path() + "/link").c_str());
  ::symlink("absent", (dir.path() + "/dangling").c_str());
  auto& files = platform::FileManager::shared();
  // The link's target decides: "link" resolves beside itself to "file", while "dangling" is a real
  // entry whose target is absent and so counts as missing.
  const std::pair<std::string, bool> cases[] = {
      {dir.path(), true}, {dir.path() + "/file", true}, {dir.path() + "/link", true},
      {dir.path() + "/dangling", false}, {dir.path() + "/absent", false}, {"", false},
  };
  for (const auto& [path, exists] : cases) EXPECT_EQ(files.fileExists(path), exists) << path;
}

// Gathers in one tree what a plain copy of contents would lose: an owner-only file, an empty
// read-only folder, a working and a dangling link, and an old modification time.
TEST(FileManager, CopiesABundleTreeKeepingModesAndLinks) {
  TempDir dir;
  const std::string source = dir.path() + "/Wardhost.app";
  const std::string exe = makeFixtureBundle(dir.path(), "Wardhost", "com.kalvori.localwardhost");
  makeFolders(source + "/Contents/Resources/empty");
  writeFile(source + "/Contents/Resources/secret.txt", "only the owner", 0600);
  ::symlink("../MacOS/Wardhost", (source + "/Contents/Resources/link").c_str());
  ::symlink("/nonexistent/target", (source + "/Contents/Resources/dangling").c_str());
  ::chmod((source + "/Contents/Resources/empty").c_str(), 0500);
  // Both times lie far in the past, so a copy stamped with the current time cannot pass the mtime
  // check.
  struct timespec old[2] = {{1000000000, 0}, {1000000000, 0}};
  ::utimensat(AT_FDCWD, exe.c_str(), old, 0);

  const std::string target = dir.path() + "/Applications/Wardhost.app";
  makeFolders(dir.path() + "/Applications");
  auto& files = platform::FileManager::shared();
  ASSERT_EQ(files.copyItem(source, target), std::nullopt);

  const std::string copiedExe = target + "/Contents/MacOS/Wardhost";
  EXPECT_EQ(readFile(copiedExe), readFile(exe));
  // The mask drops the file-type bits and leaves the permissions, including set-id and sticky
  // bits.
  EXPECT_EQ(modeOf(copiedExe) & 07777, 0755u);
  EXPECT_EQ(modeOf(target + "/Contents/Resources/secret.txt") & 07777, 0600u);
  EXPECT_EQ(modeOf(target + "/Contents/Resources/empty") & 07777, 0500u);
  EXPECT_TRUE(S_ISLNK(modeOf(target + "/Contents/Resources/link")));
  EXPECT_TRUE(S_ISLNK(modeOf(target + "/Contents/Resources/dangling")));
  // readlink() adds no terminator; the zeroed buffer and its spare byte supply one. The relative
  // text must arrive unchanged, not resolved.
  char link[256] = {};
  ASSERT_GT(::readlink((target + "/Contents/Resources/link").c_str(), link, sizeof link - 1), 0);
  EXPECT_STREQ(link, "../MacOS/Wardhost");
  struct stat st {};
  ::stat(copiedExe.c_str(), &st);
  EXPECT_EQ(st.st_mtim.tv_sec, 1000000000);
  EXPECT_EQ(readFile(target + "/Contents/Info.plist"), readFile(source + "/Contents/Info.plist"));
  // A temporary sibling left by the copy would show up here as a second name.
  EXPECT_EQ(entries(dir.path() + "/Applications"), std::vector<std::string>{"Wardhost.app"});
}

TEST(FileManager, CopyFailsWhenTheTargetExistsAndLeavesNothingBehind) {
  TempDir dir;
  const std::string source = dir.path() + "/Src.app";
  makeFixtureBundle(dir.path(), "Src", "com.example.src");
  writeFile(dir.path() + "/existing-file", "keep me");
  makeFolders(dir.path() + "/existing-folder");
  ::symlink("absent", (dir.path() + "/existing-dangling").c_str());
  auto& files = platform::FileManager::shared();
  // The dangling link counts as taken although fileExists() is false for such a link: the name
  // itself is in use.
  for (const char* name : {"existing-file", "existing-folder", "existing-dangling"}) {
    auto error = files.copyItem(source, dir.path() + "/" + name);
    ASSERT_TRUE(error.has_value()) << name;
    EXPECT_NE(error->find("File exists"), std::string::npos) << *error;
  }
  EXPECT_EQ(readFile(dir.path() + "/existing-file"), "keep me");
  EXPECT_TRUE(entries(dir.path() + "/existing-folder").empty());

  // A source that cannot be read whole fails without leaving a partial copy.
  EXPECT_TRUE(files.copyItem(dir.path() + "/absent", dir.path() + "/out").has_value());
  // Root can read a file of mode 0000, so the copy would not fail for that reason.
  if (::geteuid() != 0) {
    writeFile(source + "/Contents/unreadable", "x", 0000);
    EXPECT_TRUE(files.copyItem(source, dir.path() + "/out").has_value());
  }
  ::mkfifo((source + "/Contents/pipe").c_str(), 0600);
  EXPECT_TRUE(files.copyItem(source, dir.path() + "/out").has_value());
  // Neither "out" nor a temporary name may remain. Byte order puts the capital S before the small
  // e.
  EXPECT_EQ(entries(dir.path()), (std::vector<std::string>{"Src.app", "existing-dangling", "existing-file",
                                                           "existing-folder"}));
}

}  // namespace
