/*
 * Runs both forms of unpack_tar_gz against real folders under /tmp, since modes and links show up
 * on a file system alone. Good archives come from tarGz and from the system's tar program, which
 * must know the gnu and pax formats. Bad ones are built in memory, and each must fail with an
 * expected piece of the error message. An unpack gets a Scratch of its own, removed when it goes
 * out of scope, so cases do not see each other's files.
 */
#include "base/tarball.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "base/file.hpp"
#include "base/tar_testutil.hpp"

namespace zvt::base {
namespace {

namespace fs = std::filesystem;
using testing::TarMember;
using testing::tarBytes;
using testing::tarGz;
using testing::gzip;

// The archive goes to out, one level below the unique folder, so a test can look beside out for
// anything that got past it.
struct Scratch {
  std::string dir;
  Scratch() {
    // mkdtemp writes the final name into this buffer, so it has to be an array and not a pointer
    // to a literal.
    char tmpl[] = "/tmp/zvt-tar-XXXXXX";
    dir = ::mkdtemp(tmpl);
    fs::create_directory(dir + "/out");
  }
  ~Scratch() { fs::remove_all(dir); }
  std::string out() const { return dir + "/out"; }
  // Every path below out, with "/" after folders.
  std::vector<std::string> listing() const {
    std::vector<std::string> l;
    for (auto& e : fs::recursive_directory_iterator(out()))
      l.push_back(fs::relative(e.path(), out()).string() + (e.is_directory() ? "/" : ""));
    // Directory iteration has no fixed order, and the expected lists are sorted.
    std::sort(l.begin(), l.end());
    return l;
  }
};

// lstat reports on a link itself rather than its target. The mask keeps the set-user-id,
// set-group-id and sticky bits, so one that slipped through would show.
mode_t modeOf(const std::string& p) {
  struct stat st{};
  ::lstat(p.c_str(), &st);
  return st.st_mode & 07777;
}

TEST(Tarball, UnpacksFilesAndFoldersBelowTheTopFolder) {
  Scratch s;
  // unpack copies this as 65536 bytes and then 4464, followed by 144 bytes of padding.
  const std::string big(70000, 'x');  // more than one read buffer, not a block multiple
  // "deep" and "deep/er" have no members of their own, so they must be made on the way to the
  // file, and the "." parts of that name must drop out.
  auto tgz = tarGz({{"zvt-1.2.3-linux-amd64/", "", '5', 0755},
                    {"zvt-1.2.3-linux-amd64/zvt", "#!/bin/sh\necho hi\n", '0', 04755},
                    {"zvt-1.2.3-linux-amd64/lib/", "", '5', 0700},
                    {"zvt-1.2.3-linux-amd64/lib/libx.so.1", big, '0', 0600},
                    {"./zvt-1.2.3-linux-amd64/./deep/er/copyright", "text", '0', 0666}});
  auto top = unpack_tar_gz(tgz, s.out());
  ASSERT_TRUE(top.has_value()) << top.error().message();
  EXPECT_EQ(*top, "zvt-1.2.3-linux-amd64");
  EXPECT_EQ(s.listing(), (std::vector<std::string>{"deep/", "deep/er/", "deep/er/copyright", "lib/", "lib/libx.so.1",
                                                   "zvt"}));
  EXPECT_EQ(*read_file(s.out() + "/lib/libx.so.1"), big);
  // The execute bit is kept; set-user-id, group and world write are not.
  EXPECT_EQ(modeOf(s.out() + "/zvt"), 0755u);
  EXPECT_EQ(modeOf(s.out() + "/deep/er/copyright"), 0644u);
  // The archive asks for 0700, but folders are made with 0755 whatever it says. No chmod follows,
  // so this expects a umask such as 022 that leaves 0755 whole.
  EXPECT_EQ(modeOf(s.out() + "/lib"), 0755u);

  // GNU tar's long names, as the real tool writes them.
  Scratch g;
  // 6 + 120 + 1 + 90 makes 217 bytes, well past the 100 of the header's name field.
  const std::string longer = "zvt-1/" + std::string(120, 'n') + "/" + std::string(90, 'f');
  fs::create_directories(g.dir + "/src/" + fs::path(longer).parent_path().string());
  ASSERT_TRUE(write_file_atomic(g.dir + "/src/" + longer, "deep", 0644));
  const std::string cmd = "tar --format=gnu -C " + g.dir + "/src -czf " + g.dir + "/long.tar.gz zvt-1";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  top = unpack_tar_gz(*read_file(g.dir + "/long.tar.gz"), g.out());
  ASSERT_TRUE(top.has_value()) << top.error().message();
  // substr(6) takes off "zvt-1/", the top folder that unpacking leaves out.
  EXPECT_EQ(*read_file(g.out() + "/" + longer.substr(6)), "deep");

  // POSIX's pax form, as the real tool writes it: extended headers before members, long
  // names in them, global headers too.
  Scratch x;
  fs::create_directories(x.dir + "/src/" + fs::path(longer).parent_path().string());
  ASSERT_TRUE(write_file_atomic(x.dir + "/src/" + longer, "deep", 0644));
  ASSERT_TRUE(write_file_atomic(x.dir + "/src/zvt-1/orvane", "#!/bin/sh\n", 0755));
  // The option makes tar write a global header holding a comment, which unpack has to read past to
  // reach the members.
  const std::string pax = "tar --format=pax --pax-option=globexthdr.name=g,comment=built -C " + x.dir +
                          "/src -czf " + x.dir + "/pax.tar.gz zvt-1";
  ASSERT_EQ(std::system(pax.c_str()), 0);
  top = unpack_tar_gz(*read_file(x.dir + "/pax.tar.gz"), x.out());
  ASSERT_TRUE(top.has_value()) << top.error().message();
  EXPECT_EQ(*top, "zvt-1");
  EXPECT_EQ(*read_file(x.out() + "/" + longer.substr(6)), "deep");
  EXPECT_EQ(modeOf(x.out() + "/orvane"), 0755u);

  // The same from a descriptor.
  Scratch f;
  const std::string path = f.dir + "/a.tar.gz";
  ASSERT_TRUE(write_file_atomic(path, tgz));
  // Reuses the first archive, this time through the overload that calls read.
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  top = unpack_tar_gz(fd.get(), f.out());
  ASSERT_TRUE(top.has_value()) << top.error().message();
  EXPECT_EQ(*read_file(f.out() + "/zvt"), "#!/bin/sh\necho hi\n");
}

TEST(Tarball, RefusesWhatCouldReachOutsideOrIsNotPlainFiles) {
  const std::string t = "zvt-1-linux-amd64/";
  struct Case {
    const char* what;
    std::vector<TarMember> members;
    // A part of the expected message, so a case refused for some other reason still fails the
    // test.
    const char* says;
  };
  // A pax body's number counts the whole record: the 32 and the 28 are right, so those cases get
  // as far as the path or the end check. 99 is larger than its 10-byte body. 11 is the true length
  // of "11 size=1x\n", which leaves the value as the fault. For the file where a folder is,
  // mkdirat reports EEXIST and the open of lib then fails.
  const std::vector<Case> cases = {
      {"parent reference", {{t, "", '5'}, {t + "../../escaped", "x"}}, "leads outside"},
      {"absolute name", {{"/tmp/zvt-escaped", "x"}}, "leads outside"},
      {"bare ..", {{"..", "", '5'}}, "leads outside"},
      {"symbolic link", {{t + "lib", "", '2', 0777, "/etc"}}, "a link is not unpacked"},
      {"hard link", {{t + "zvt", "", '1', 0755, "/etc/passwd"}}, "a link is not unpacked"},
      {"device", {{t + "null", "", '3'}}, "type '3'"},
      {"fifo", {{t + "fifo", "", '6'}}, "type '6'"},
      {"a pax path reaching out", {{"PaxHeaders/x", "32 path=../../escaped/zvt-xxxxx\n", 'x'}, {t + "zvt", "x"}},
       "leads outside"},
      {"a pax header then the end", {{"PaxHeaders/x", "28 path=" + t + "x\n", 'x'}}, "ends after an extended header"},
      {"a pax record of a wrong length", {{"PaxHeaders/x", "99 path=x\n", 'x'}, {t + "zvt", "x"}}, "not readable"},
      {"a pax size that is not a number", {{"PaxHeaders/x", "11 size=1x\n", 'x'}, {t + "zvt", "x"}}, "size is not readable"},
      {"two top folders", {{t + "zvt", "a"}, {"other/zvt", "b"}}, "not inside the archive's one folder"},
      {"a file at the top", {{"zvt", "a"}}, "outside the archive's folder"},
      {"a member twice", {{t + "zvt", "a"}, {t + "zvt", "b"}}, "holds it twice"},
      {"a file where a folder is", {{t + "lib", "a"}, {t + "lib/x", "b"}}, "open lib"},
      {"empty", {}, "empty"},
      {"a long name then the end", {{"././@LongLink", t + "x", 'L'}}, "ends after a long name"},
      {"a long name reaching out", {{"././@LongLink", t + "../../escaped", 'L'}, {"short", "x"}}, "leads outside"},
  };
  for (const auto& c : cases) {
    Scratch s;
    auto r = unpack_tar_gz(tarGz(c.members), s.out());
    ASSERT_FALSE(r.has_value()) << c.what;
    EXPECT_NE(r.error().message().find(c.says), std::string::npos) << c.what << ": " << r.error().message();
    // From out/<top>, two steps up end in s.dir, so that is where "../../escaped" would land.
    EXPECT_FALSE(fs::exists(s.dir + "/escaped")) << c.what;
    EXPECT_FALSE(fs::exists("/tmp/zvt-escaped")) << c.what;
    // A refused archive may leave earlier files behind, as the first "lib" does, but no link among
    // them.
    for (auto& e : fs::recursive_directory_iterator(s.out()))
      EXPECT_FALSE(e.is_symlink()) << c.what << ": " << e.path();
  }
}

TEST(Tarball, RefusesCorruptTruncatedAndOversizedArchives) {
  const std::string t = "zvt-1-linux-amd64/";
  // The stream is 512 bytes of header, 3000 of data, 72 of padding and 1024 of closing zeros.
  const std::string raw = tarBytes({{t + "zvt", std::string(3000, 'z')}});
  std::string badsum = raw;
  // Turning "z" into "Z" after the checksum was stored puts the sum off by 32.
  badsum[0] = 'Z';
  struct Case {
    const char* what;
    std::string tgz;
    TarLimits limits;
    const char* says;
  };
  TarLimits file_limit;
  // One byte below the file's 3000, to test right at the edge.
  file_limit.max_file = 2999;
  TarLimits total_limit;
  // Two files of 3000 bytes each fit by themselves, but their sum of 6000 does not.
  total_limit.max_bytes = 5000;
  TarLimits count_limit;
  // The folder counts as a member too, so the second file is the third entry.
  count_limit.max_entries = 2;
  // The two cuts reach "truncated" by different ways: a shortened tar stream is still complete
  // gzip and ends early, while shortened gzip runs out of input before its end.
  const std::vector<Case> cases = {
      {"checksum", gzip(badsum), {}, "corrupt header"},
      {"cut inside a file", gzip(raw.substr(0, 512 + 1000)), {}, "truncated"},
      {"no end blocks", gzip(tarBytes({{t + "zvt", "x"}}, false)), {}, "truncated"},
      {"cut gzip", gzip(raw).substr(0, 40), {}, "truncated"},
      {"not gzip", raw, {}, "gzip"},
      {"one file too large", gzip(raw), file_limit, "larger than 2999 bytes"},
      {"all files too large", tarGz({{t + "a", std::string(3000, 'a')}, {t + "b", std::string(3000, 'b')}}),
       total_limit, "more than 5000 bytes"},
      {"too many members", tarGz({{t, "", '5'}, {t + "a", "a"}, {t + "b", "b"}}), count_limit, "more than 2 members"},
  };
  for (const auto& c : cases) {
    Scratch s;
    auto r = unpack_tar_gz(c.tgz, s.out(), c.limits);
    ASSERT_FALSE(r.has_value()) << c.what;
    EXPECT_NE(r.error().message().find(c.says), std::string::npos) << c.what << ": " << r.error().message();
  }
}

TEST(Tarball, ALinkAlreadyInTheFolderIsNotFollowed) {
  Scratch s;
  fs::create_directory(s.dir + "/elsewhere");
  // This breaks the rule that the folder starts empty, on purpose. mkdirat meets the link and
  // reports EEXIST, then openat refuses to follow it, so x is not created in "elsewhere".
  fs::create_directory_symlink(s.dir + "/elsewhere", s.out() + "/lib");
  auto r = unpack_tar_gz(tarGz({{"top/lib/x", "x"}}), s.out());
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(fs::is_empty(s.dir + "/elsewhere"));
}

}  // namespace
}  // namespace zvt::base
