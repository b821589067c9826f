// The decoder program and arguments a setting from outside may name: the
// program forms an attacker would try, each refused with its reason, the
// Debian decoder and safe layouts accepted; the argument words.
#include "common/program_check.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace zf {
namespace {

namespace fs = std::filesystem;
// A uid other than root's 0, for what must not belong to root. chown takes the bare number, so no
// account need exist for it.
constexpr uid_t kOtherUser = 65534;

// A root-owned 0755 directory under /tmp (root's, sticky), with files and
// directories made as each case needs. The checks look at real owners, so
// the layouts need root to make (the suite runs as root).
class Layout {
 public:
  // mkdtemp fills in the X's inside the string itself and makes the directory 0700; the chmod
  // below opens it to 0755, the mode the cases start from.
  Layout() {
    std::string pattern = (fs::temp_directory_path() / "zf-prog-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) std::abort();
    base_ = pattern;
    chmod(base_.c_str(), 0755);
  }
  // remove_all deletes symbolic links without following them, so a link to the system's decoder
  // goes and the decoder stays.
  ~Layout() { fs::remove_all(base_); }
  // The mode is set by chmod after creation because create_directories is subject to the umask:
  // with umask 022 the 0777 directory would come out as 0755 and no longer be open to others.
  std::string dir(const std::string& rel, mode_t mode, uid_t uid = 0) {
    std::string p = base_ + "/" + rel;
    fs::create_directories(p);
    chmod(p.c_str(), mode);
    if (chown(p.c_str(), uid, 0) != 0) std::abort();
    return p;
  }
  // The parent directory must exist already; otherwise the stream fails silently and chown then
  // aborts. The content is a plain shell script, so an accepted case shows that the verdict does
  // not rest on what the file contains.
  std::string program(const std::string& rel, mode_t mode, uid_t uid = 0) {
    std::string p = base_ + "/" + rel;
    std::ofstream(p) << "#!/bin/sh\nexec /bin/sh \"$@\"\n";
    chmod(p.c_str(), mode);
    if (chown(p.c_str(), uid, 0) != 0) std::abort();
    return p;
  }
  // lchown changes the owner of the link itself. chown would follow it and change the target,
  // which in some cases is a program of the running system.
  std::string link(const std::string& rel, const std::string& target, uid_t uid = 0) {
    std::string p = base_ + "/" + rel;
    fs::create_symlink(target, p);
    if (lchown(p.c_str(), uid, 0) != 0) std::abort();
    return p;
  }

 private:
  std::string base_;
};

TEST(DecoderProgram, OnlyARootOwnedDump1090InSafeDirectories) {
  // Checked before Layout is built, because without root its chown calls fail and abort the whole
  // test program instead of failing this one test.
  ASSERT_EQ(geteuid(), 0u) << "the layouts need root (file owners)";
  ASSERT_TRUE(fs::exists("/usr/bin/dump1090-mutability")) << "Debian's decoder is a test dependency";
  Layout t;
  // These come before the table, whose initialisers create files in them. The sticky bit in 01777
  // stops other users from replacing entries they do not own, which is why sticky/dump1090 is
  // accepted and open/dump1090 is not.
  t.dir("safe", 0755);
  t.dir("open", 0777);
  t.dir("sticky", 01777);
  t.dir("group", 0775);
  t.dir("theirs", 0755, kOtherUser);
  struct Case {
    std::string path;
    const char* reason;  // a part of the refusal, or null when accepted
  } cases[] = {
      {"/usr/bin/dump1090-mutability", nullptr},
      {"/bin/sh", "is not a dump1090 decoder"},
      {"/usr/bin/python3", "is not a dump1090 decoder"},
      {"/usr/bin/env", "is not a dump1090 decoder"},
      {t.program("open/dump1090", 0755), "may be changed by other users"},
      {t.link("safe/dump1090", "/bin/bash"), "it leads to /usr/bin/bash"},
      {t.program("safe/dump1090-fa", 0755), nullptr},
      {t.program("sticky/dump1090", 0755), nullptr},
      {t.program("safe/dump1090-writable", 0775), "may be changed by other users"},
      {t.program("safe/dump1090-theirs", 0755, kOtherUser), "does not belong to root"},
      {t.program("theirs/dump1090", 0755), "does not belong to root"},
      {t.program("group/dump1090", 0755), "may be changed by other users"},
      {t.program("safe/dump1090-plain", 0644), "is not an executable file"},
      {t.link("safe/decoder", "/usr/bin/dump1090-mutability"), nullptr},
      // A link that others may re-point after the check.
      {t.link("open/dump1090-link", "/usr/bin/dump1090-mutability"), "may be changed by other users"},
      {t.link("sticky/dump1090-link", "/usr/bin/dump1090-mutability", kOtherUser), "may be changed by another user"},
      {"/nonexistent/dump1090", "does not exist"},
      {"dump1090", "is not an absolute path"},
      {"", "is not an absolute path"},
  };
  for (const Case& c : cases) {
    std::optional<std::string> why = decoderProgramRefusal(c.path);
    if (c.reason == nullptr) {
      EXPECT_FALSE(why.has_value()) << c.path << ": " << why.value_or("");
    } else {
      ASSERT_TRUE(why.has_value()) << c.path << " accepted";
      EXPECT_NE(why->find(c.reason), std::string::npos) << c.path << ": " << *why;
    }
  }
  // The trusted user is a parameter: nothing of root's counts for another.
  EXPECT_NE(decoderProgramRefusal("/usr/bin/dump1090-mutability", kOtherUser), std::nullopt);
}

// An option takes at most one value: in "--gain 49.6 50" the 49.6 belongs to --gain, so 50 is
// refused. A leading minus passes in a number, as in "--ppm -3", but not in "-v". Spaces part
// words, even several in a row, while a tab between two options is refused.
TEST(DecoderArguments, OptionsWithValuesButNoFilesOrOtherWords) {
  struct Case {
    const char* args;
    const char* reason;  // null: accepted
  } cases[] = {
      {"", nullptr},
      {"--net-http-port 8080 --gain 49.6", nullptr},
      {"--net --fix --gain=-10 --ppm -3 --lat 52.31 --lon=4.76", nullptr},
      {"  --quiet   --net-ro-port 30002,30102  ", nullptr},
      {"--net-bind-address 127.0.0.1", nullptr},
      {"8080", "must start with an option"},
      {"-q", "must start with an option"},
      {"--gain 49.6 50", "follows a value"},
      {"--gain 49.6 --net x y", "follows a value"},
      {"--ifile /etc/shadow", "names a file or directory"},
      {"--ifile=-", "names a file or directory"},
      {"--write-json /var/www", "names a file or directory"},
      {"--html-dir /", "names a file or directory"},
      {"--net --IFILE x", "names a file or directory"},
      {"--db-file x", "names a file or directory"},
      {"--debug j", "names a file or directory"},
      {"--gain /tmp/x", "not allowed"},
      {"--gain=/tmp/x", "not allowed"},
      {"--gain -v", "not allowed"},
      {"--gain $(reboot)", "not allowed"},
      {"--gain 1;reboot", "not allowed"},
      {"--x|y", "other than letters"},
      {"---gain 1", "must start with an option"},
      {"--", "must start with an option"},
      {"--=1", "has no name"},
      {"--gain=", "not allowed"},
      {"--net\t--fix", "other than letters"},
  };
  // Matching the reason as well as the refusal catches a row turned down by the wrong rule, for
  // example "--gain=" for its name instead of its empty value.
  for (const Case& c : cases) {
    std::optional<std::string> why = decoderArgumentsRefusal(c.args);
    if (c.reason == nullptr) {
      EXPECT_FALSE(why.has_value()) << c.args << ": " << why.value_or("");
    } else {
      ASSERT_TRUE(why.has_value()) << c.args << " accepted";
      EXPECT_NE(why->find(c.reason), std::string::npos) << c.args << ": " << *why;
    }
  }
}

}  // namespace
}  // namespace zf
