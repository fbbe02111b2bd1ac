// The bounded whole-file reader: limits at the edges, failures told apart, and the files whose size
// stat reports as 0.
#include "platform/read_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include <gtest/gtest.h>

#include "core_fixture.h"

namespace {

using platform::FileReadError;
using platform::Oversize;
using Kind = FileReadError::Kind;

// Bytes that are no text: a NUL, every byte value, and more than one read's worth.
std::string awkwardBytes(std::size_t size) {
  std::string bytes(size, '\0');
  // 7 and 256 have no common factor, so any 256 bytes in a row hold every byte value once: index 0
  // gives 0, 1 gives 7, and 37 gives 259 % 256 = 3.
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i * 7 % 256);
  return bytes;
}

TEST(ReadFile, LimitsAtTheEdges) {
  coretest::TempDir dir;
  // A file exactly as large as the limit is read whole under Fail; one byte more is TooLarge, or
  // is cut under Truncate. A limit of 0 still accepts an empty file. SIZE_MAX is the limit at
  // which limit + 1 would wrap to 0.
  const struct {
    std::size_t size;
    std::size_t limit;
    Oversize oversize;
    std::optional<std::size_t> readBytes;  // none: TooLarge
  } cases[] = {
      {0, 0, Oversize::Fail, 0},
      {0, 10, Oversize::Fail, 0},
      {1, 0, Oversize::Fail, std::nullopt},
      {1, 0, Oversize::Truncate, 0},
      {100, 100, Oversize::Fail, 100},
      {100, 99, Oversize::Fail, std::nullopt},
      {100, 99, Oversize::Truncate, 99},
      {100, 1000, Oversize::Truncate, 100},
      // Beyond one read.
      {40000, 40000, Oversize::Fail, 40000},
      {40000, 39999, Oversize::Fail, std::nullopt},
      {40000, 16385, Oversize::Truncate, 16385},
      {40000, SIZE_MAX, Oversize::Fail, 40000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.size << " bytes, limit " << c.limit);
    const std::string bytes = awkwardBytes(c.size);
    const std::string path = dir.write("file-" + std::to_string(c.size), bytes);
    const auto read = platform::readFile(path, c.limit, c.oversize);
    // Tests whether a count is given, not whether it is nonzero: an expected 0 means a successful
    // read of nothing, while nullopt means failure.
    if (c.readBytes) {
      ASSERT_TRUE(read.has_value()) << read.error().message();
      // Truncation keeps the front of the file: with 100 bytes and a limit of 99, only the last
      // byte is gone.
      EXPECT_EQ(*read, bytes.substr(0, *c.readBytes));
    } else {
      ASSERT_FALSE(read.has_value());
      EXPECT_EQ(read.error().kind, Kind::TooLarge);
      EXPECT_EQ(read.error().message(), path + ": larger than " + std::to_string(c.limit) + " bytes");
    }
  }
}

TEST(ReadFile, FailuresAreToldApart) {
  coretest::TempDir dir;
  const std::string file = dir.write("file", "x");
  // ENOENT and ENOTDIR both count as not found, since either way no such file exists. A folder can
  // be opened for reading, so it fails only at the read, with EISDIR.
  const struct {
    std::string path;
    Kind kind;
    int error;
    bool notFound;
  } cases[] = {
      {dir.path() + "/missing", Kind::CannotOpen, ENOENT, true},
      {dir.path() + "/missing/file", Kind::CannotOpen, ENOENT, true},
      {file + "/below-a-file", Kind::CannotOpen, ENOTDIR, true},
      {"", Kind::CannotOpen, ENOENT, true},
      {dir.path(), Kind::CannotRead, EISDIR, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const auto read = platform::readFile(c.path, 1024);
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error().kind, c.kind);
    EXPECT_EQ(read.error().error, c.error);
    EXPECT_EQ(read.error().notFound(), c.notFound);
    EXPECT_EQ(read.error().path, c.path);
    EXPECT_EQ(read.error().message(), c.path + ": " + std::strerror(c.error));
  }
}

TEST(ReadRegularFile, FifosDevicesAndFoldersAreRefusedWithoutBlocking) {
  coretest::TempDir dir;
  const std::string fifo = dir.path() + "/fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  // Opening a FIFO for reading normally waits for a writer, and none comes here. /dev/zero never
  // ends, so it has to be refused by its type. A folder keeps the kind CannotRead, not NotRegular.
  const struct {
    std::string path;
    Kind kind;
  } cases[] = {{fifo, Kind::NotRegular}, {"/dev/zero", Kind::NotRegular}, {dir.path(), Kind::CannotRead}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const auto read = platform::readRegularFile(c.path, 1024);  // a blocking open would hang here
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error().kind, c.kind);
  }
  EXPECT_EQ(platform::readRegularFile(fifo, 1024).error().message(), fifo + ": not a regular file");
  EXPECT_EQ(*platform::readRegularFile(dir.write("file", "bytes"), 1024), "bytes");
}

TEST(ReadFile, ProcEntriesReportingNoSizeReadWhole) {
  // stat(2) gives 0 for these; their content is made as they are read.
  const auto stat = platform::readFile("/proc/self/stat", 4096);
  ASSERT_TRUE(stat.has_value());
  // The entry starts with the process id and a space. For an id of 1234 the first five characters
  // are compared, so 12345 would not match.
  EXPECT_EQ(stat->substr(0, std::to_string(::getpid()).size() + 1), std::to_string(::getpid()) + " ");
  // The newline is the last byte of the entry, so finding it shows that the read did not stop
  // early.
  EXPECT_EQ(stat->back(), '\n');

  const int proc = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(proc, 0);
  // The path is relative and is resolved against the open /proc descriptor, not the working
  // directory.
  const auto cmdline = platform::readFileAt(proc, std::to_string(::getpid()) + "/cmdline", 1 << 20);
  ::close(proc);
  ASSERT_TRUE(cmdline.has_value());
  // This is the name of the test program, so renaming the binary means changing it here too.
  EXPECT_NE(cmdline->find("platform_core_test"), std::string::npos);
  // Each argument in cmdline ends with a NUL, so the last byte must be one when the entry was read
  // to its end.
  EXPECT_EQ(cmdline->back(), '\0');
}

TEST(ReadAll, ReadsAPipeToItsEndAndLeavesItOpen) {
  const std::string bytes = awkwardBytes(200000);  // more than a pipe holds: written while read
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  // The descriptor is captured by value and the bytes by reference, which holds because the thread
  // is joined before they go. A write may take only part of the data, hence the loop. Closing this
  // end is what lets the reader see the end of the pipe.
  std::thread writer([&, fd = fds[1]] {
    for (std::size_t done = 0; done < bytes.size();) {
      const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    ::close(fd);
  });
  const auto read = platform::readAll(fds[0], bytes.size());
  // Joined before any assertion that can leave the test: destroying a thread that is still
  // joinable ends the whole program.
  writer.join();
  // fcntl gives -1 for a closed descriptor, so this shows both that it is open and that its
  // close-on-exec flag is unchanged.
  EXPECT_EQ(::fcntl(fds[0], F_GETFD), FD_CLOEXEC) << "the descriptor stays open";
  ::close(fds[0]);
  ASSERT_TRUE(read.has_value()) << read.error().message();
  EXPECT_EQ(*read, bytes);
}

TEST(ReadAll, MoreThanTheLimitFailsOrIsCut) {
  for (const Oversize oversize : {Oversize::Fail, Oversize::Truncate}) {
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    // Ten bytes fit in an empty pipe, so this write finishes without a reader and needs no thread.
    ASSERT_EQ(::write(fds[1], "0123456789", 10), 10);
    ::close(fds[1]);
    const auto read = platform::readAll(fds[0], 9, oversize);
    ::close(fds[0]);
    if (oversize == Oversize::Fail) {
      ASSERT_FALSE(read.has_value());
      EXPECT_EQ(read.error().kind, Kind::TooLarge);
    } else {
      // A failed read turns into "?" and shows up as a mismatch, instead of an error being
      // dereferenced as a value.
      EXPECT_EQ(read.value_or("?"), "012345678");
    }
  }
}

}  // namespace
