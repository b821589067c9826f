/*
 * Checks the census of the process's open descriptors, which counts directory entries by their
 * type code. Exact totals need a known set of descriptors, so one test counts in a forked child
 * and reads the result back through a temporary file.
 */
#include "common/file_descriptors.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>

namespace zf {
namespace {

TEST(FileDescriptors, ThreeDescriptorsShowTwoDirectoriesThreeLinksTotalFive) {
  // A child with exactly three descriptors open while it counts: standard
  // output and error, and the census's own directory descriptor.
  char tmpl[] = "/tmp/zf_fdcensus_XXXXXX";
  int out = ::mkstemp(tmpl);
  ASSERT_GE(out, 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::dup2(out, 1);
    ::close(0);
    // Closes out too, whose copy on descriptor 1 keeps the file reachable. An inherited descriptor
    // left open would add a link.
    for (int fd = 3; fd < 1024; ++fd) ::close(fd);
    std::string s;
    try {
      s = FileDescriptors().summary();
    } catch (...) {
      ::_exit(2);
    }
    if (::write(1, s.data(), s.size()) != ssize_t(s.size())) ::_exit(3);
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  char buf[512] = {};
  // Reads at offset 0 because parent and child share the file offset, which the child's write has
  // moved to the end.
  ssize_t n = ::pread(out, buf, sizeof buf - 1, 0);
  ::close(out);
  ::unlink(tmpl);
  ASSERT_GT(n, 0);
  // The directories are the entries . and .., the links the three open descriptors: 2 + 3 = 5.
  EXPECT_EQ(std::string(buf), " directory:  2       link:  3      TOTAL:  5 ");
}

TEST(FileDescriptors, ANewSocketAddsOneLink) {
  // Code 10 is link: a socket's entry is a symbolic link, so it does not count under 12.
  const uint32_t before = FileDescriptors().counts().at(10);
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(s, 0);
  EXPECT_EQ(FileDescriptors().counts().at(10), before + 1);
  ::close(s);
}

TEST(FileDescriptors, TypeNamesAndAnInvalidCode) {
  EXPECT_EQ(FileDescriptors::type_name(0), "unknown");
  EXPECT_EQ(FileDescriptors::type_name(1), "fifo");
  EXPECT_EQ(FileDescriptors::type_name(2), "character");
  EXPECT_EQ(FileDescriptors::type_name(4), "directory");
  EXPECT_EQ(FileDescriptors::type_name(6), "block");
  EXPECT_EQ(FileDescriptors::type_name(8), "regular");
  EXPECT_EQ(FileDescriptors::type_name(10), "link");
  EXPECT_EQ(FileDescriptors::type_name(12), "socket");
  EXPECT_EQ(FileDescriptors::type_name(14), "WHT?");
  EXPECT_EQ(FileDescriptors::type_name(3), std::nullopt);
}

TEST(FileDescriptors, AMissingDirectoryThrowsOpendir) {
  try {
    FileDescriptors f("/nonexistent/zf/fd/");
    FAIL() << "no throw";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "opendir");
  }
}

}  // namespace
}  // namespace zf
