/*
 * Exercises skill archives at three depths: the source rule alone, unpacking into a folder, and
 * whole installs against a fake HTTP server. makeZip builds archives in memory with chosen Unix
 * modes, and sha256Hex gives the digest an install has to be called with. ArchiveFixture serves
 * whatever body and status a test has set and collects the replies, whose last frame tells the
 * outcome. The install tests also look at the disk afterwards, for the surviving version and for
 * leftovers.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <zip.h>

#include <deque>
#include <filesystem>

#include "base/file.hpp"
#include "server/window/core/testutil.hpp"
#include "server/window/skills/skills.hpp"
#include "server/window/skills/skills_fixture.hpp"
#include "testing/httpfake/http_fake.hpp"

namespace zvt::window {
namespace {

namespace fs = std::filesystem;

// mode goes into the archive unchanged, so a test can also store permission bits without a file
// type.
struct Entry {
  std::string name, data;
  mode_t mode = 0100644;  // S_IFLNK for a link (data is its target), S_IFDIR for a folder
};

// A zip of the entries, as bytes.
std::string makeZip(const std::vector<Entry>& entries) {
  testutil::TempDir d;
  const std::string path = d.file("a.zip");
  int err = 0;
  zip_t* za = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  EXPECT_NE(za, nullptr);
  for (const Entry& e : entries) {
    zip_int64_t i;
    // Decided by the type bits alone: "sub/" with mode 0755 is added as an empty file whose name
    // ends in a slash.
    if (S_ISDIR(e.mode)) {
      i = zip_dir_add(za, e.name.c_str(), ZIP_FL_ENC_UTF_8);
    } else {
      // The source borrows e.data and libzip reads it in zip_close, so the entries must live until
      // then.
      zip_source_t* src = zip_source_buffer(za, e.data.data(), e.data.size(), 0);
      i = zip_file_add(za, e.name.c_str(), src, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE);
    }
    EXPECT_GE(i, 0) << e.name << ": " << zip_strerror(za);
    // The upper 16 bits are where unzipSkill looks for the mode, and it does so just for entries
    // marked as Unix.
    if (i >= 0) zip_file_set_external_attributes(za, i, 0, ZIP_OPSYS_UNIX, zip_uint32_t(e.mode) << 16);
  }
  // The archive is written on closing, so the file can be read back only after this.
  EXPECT_EQ(zip_close(za), 0);
  return base::read_file(path).value_or("");
}

std::string sha256Hex(const std::string& s) {
  unsigned char md[32];
  unsigned int n = 0;
  EVP_Digest(s.data(), s.size(), md, &n, EVP_sha256(), nullptr);
  std::string hex;
  for (unsigned i = 0; i < n; ++i) hex += fmt::format("{:02x}", md[i]);
  return hex;
}

TEST(SkillArchive, SourceRule) {
  // Spaces and capitals show that entries are normalized. The list belongs to the process and has
  // no removal, so these hosts stay allowed for later tests.
  AllowSkillArchiveHost("  Lib.Example.ORG ");
  AllowSkillArchiveHost("mirror.example.net:8443");
  struct Case {
    const char *address, *refusal;
  };
  // An empty refusal means the address is accepted. The two mirror cases differ in the port alone:
  // an entry with a port does not admit the same host without it.
  for (const Case& c : {
           Case{"http://localhost:9/a.zip", ""},
           Case{"http://127.0.0.1/a.zip", ""},
           Case{"http://[::1]:80/a.zip", ""},
           Case{"https://localhost/a.zip", ""},
           Case{"https://lib.example.org:8443/a.zip", ""},
           Case{"https://LIB.example.org/a.zip", ""},
           Case{"https://mirror.example.net:8443/a.zip", ""},
           Case{"https://mirror.example.net/a.zip", "技能包主机 mirror.example.net 不在允许列表里(只认技能库服务器)"},
           Case{"https://Other.Example.COM/a.zip", "技能包主机 other.example.com 不在允许列表里(只认技能库服务器)"},
           Case{"http://example.com/a.zip", "技能包只能从 https 地址下载"},
           Case{"ftp://localhost/a.zip", "技能包只能从 https 地址下载"},
           Case{"not an address", "技能包地址不合法"},
           Case{"file:///etc/passwd", "技能包地址不合法"},
       }) {
    auto r = skillArchiveURLOK(c.address);
    if (*c.refusal == 0) {
      EXPECT_TRUE(r) << c.address << ": " << r.error().message();
    } else {
      ASSERT_FALSE(r) << c.address;
      EXPECT_EQ(r.error().message(), c.refusal) << c.address;
    }
  }
  // The blank middle item must be dropped and the capital B lowered. The relay's port must not be
  // demanded of the archive address.
  testutil::ScopedEnv hosts("KG_SKILL_HOSTS", " a.example.org, ,B.example.org ");
  allowSkillArchiveHosts("wss://relay.example.org:443/agent");
  for (const char* ok : {"https://a.example.org/x", "https://b.example.org/x", "https://relay.example.org/x"})
    EXPECT_TRUE(skillArchiveURLOK(ok)) << ok;
}

TEST(SkillArchive, UnpackingRules) {
  testutil::TempDir d;
  auto unzip = [&](const std::vector<Entry>& entries) {
    // A fresh staging folder for each call, so files of an earlier archive cannot satisfy a later
    // check.
    fs::remove_all(d.file("stage"));
    fs::create_directories(d.file("stage"));
    base::Status st = base::write_file_atomic(d.file("a.zip"), makeZip(entries), 0600);
    EXPECT_TRUE(st);
    return unzipSkill(d.file("a.zip"), d.file("stage"));
  };
  // The bad entry comes second, so the refusal is shown to hold after a good file was unpacked.
  // "a/.." is the case that cleaning alone would turn into ".".
  for (const char* bad : {"../x", "/etc/x", "a/../../x", "a/.."}) {
    auto st = unzip({{"ok.txt", "fine"}, {bad, "evil"}});
    ASSERT_FALSE(st) << bad;
    EXPECT_TRUE(st.error().message().starts_with("包里有非法路径 \"")) << st.error().message();
  }
  // "../x" taken from the staging folder would have landed here.
  EXPECT_FALSE(fs::exists(d.file("x")));

  // If "link" were created as a link, "link/inner" would be written through it. With the link
  // skipped, the parent of "inner" is made as a real folder.
  ASSERT_TRUE(unzip({{"SKILL.md", "s"}, {"a/./b", "b"}, {"bin/run", "#!", 0100755}, {"docs", "", 040755},
                     {"link", "/etc/passwd", 0120777}, {"link/inner", "i"}}));
  EXPECT_EQ(base::read_file(d.file("stage/a/b")).value_or(""), "b");
  EXPECT_EQ(testutil::fileMode(d.file("stage/bin/run")), 0755u);
  EXPECT_EQ(testutil::fileMode(d.file("stage/SKILL.md")), 0644u);
  EXPECT_TRUE(fs::is_directory(d.file("stage/docs")));
  EXPECT_TRUE(fs::is_directory(fs::symlink_status(d.file("stage/link")))) << "the link entry was skipped";

  // Permission bits with no file type, as many zip writers store them: plain files.
  ASSERT_TRUE(unzip({{"SKILL.md", "s", 0644}, {"tool.sh", "#!", 0755}, {"sub/", "", 0755}, {"sub/x", "x", 0600}}));
  EXPECT_EQ(base::read_file(d.file("stage/SKILL.md")).value_or(""), "s");
  EXPECT_EQ(testutil::fileMode(d.file("stage/tool.sh")), 0755u);
  EXPECT_EQ(base::read_file(d.file("stage/sub/x")).value_or(""), "x");

  // Exactly at the limit passes; the entry added below is number 501.
  std::vector<Entry> many;
  for (int i = 0; i < 500; ++i) many.push_back({"f" + std::to_string(i), "x"});
  EXPECT_TRUE(unzip(many));
  many.push_back({"one-more", "x"});
  auto tooMany = unzip(many);
  ASSERT_FALSE(tooMany);
  EXPECT_EQ(tooMany.error().message(), "包里文件太多(>500)");

  // One byte over 10 MiB, which the declared size already gives away.
  auto big = unzip({{"big.bin", std::string(10 * 1024 * 1024 + 1, 'z')}});
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().message(), "包里文件 big.bin 超过 10 MB");
  // Each file is under 10 MiB, so just the running total can refuse: 8 + 8 leaves 4 MiB, and the
  // third file passes that.
  auto total = unzip({{"a", std::string(8 << 20, 'a')}, {"b", std::string(8 << 20, 'b')}, {"c", std::string(8 << 20, 'c')}});
  ASSERT_FALSE(total);
  EXPECT_EQ(total.error().message(), "包解压后超过 20 MB");

  fs::create_directories(d.file("stage"));
  ASSERT_TRUE(base::write_file_atomic(d.file("junk.zip"), "not a zip at all", 0600));
  auto junk = unzipSkill(d.file("junk.zip"), d.file("stage"));
  ASSERT_FALSE(junk);
  EXPECT_EQ(junk.error().message(), "不是有效的 zip");
}

// The handler reads body and status when a request comes in, so a test can change them between
// installs. Both are declared before the server and so outlive it.
struct ArchiveFixture : SkillsFixture {
  std::string body;
  int status = 200;
  testing::HttpFake server{[this](const testing::HttpRequest&) {
    testing::HttpResponse r;
    r.status = status;
    r.body = body;
    r.content_type = "application/zip";
    return r;
  }};
  std::string url() { return server.url() + "/skills/pdf.zip"; }
  void install(const std::string& title, int64_t size, const std::string& digest, std::string address = "") {
    // Cleared so that last() speaks of this install and not of an earlier one.
    got.clear();
    InstallSkillArchive(*m, reply, "a", "", title, size, address.empty() ? url() : address, digest);
  }
};

TEST(SkillArchive, InstallsAndReplacesWholeSkill) {
  ArchiveFixture f;
  f.body = makeZip({{"SKILL.md", "---\nname: pdf\n---\n"}, {"old-only.txt", "old"}});
  f.install("pdf", int64_t(f.body.size()), sha256Hex(f.body));
  ASSERT_FALSE(f.got.empty());
  EXPECT_EQ(f.last().type, "skillList") << f.last().message;
  ASSERT_EQ(f.last().skills.size(), 1u);
  EXPECT_EQ(f.last().skills[0].name, "pdf");
  std::vector<int64_t> pcts;
  for (auto& fr : f.got)
    if (fr.type == "skillProgress") pcts.push_back(fr.pct);
  // At least 5, one download step, 65 and 90.
  ASSERT_GE(pcts.size(), 4u);
  EXPECT_EQ(pcts.front(), 5);
  EXPECT_EQ(pcts[pcts.size() - 2], 65);
  EXPECT_EQ(pcts.back(), 90);
  // Leaves out the first and the last two. A download step reports a share of 4 to 100, which maps
  // to 5 + 4 * 55 / 100 = 7 up to 60.
  for (size_t i = 1; i + 2 < pcts.size(); ++i) {
    EXPECT_GE(pcts[i], 7);
    EXPECT_LE(pcts[i], 60);
  }
  EXPECT_EQ(f.server.requests().at(0).headers["user-agent"], "zvt-daemon skill-archive");
  EXPECT_TRUE(fs::exists(f.userBase() + "/pdf/old-only.txt"));

  f.body = makeZip({{"SKILL.md", "---\nname: pdf\ndescription: v2\n---\n"}});
  // Capitals and surrounding spaces in the digest must not matter.
  std::string upper = sha256Hex(f.body);
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  f.install("pdf", int64_t(f.body.size()), "  " + upper + " ");
  EXPECT_EQ(f.last().type, "skillList") << f.last().message;
  EXPECT_FALSE(fs::exists(f.userBase() + "/pdf/old-only.txt")) << "a reinstall replaces the whole folder";
  EXPECT_EQ(f.last().skills.at(0).description, "v2");
  // A name with a leading dot would be a staging folder or a backup that was not removed.
  for (auto& e : fs::directory_iterator(f.userBase()))
    EXPECT_FALSE(e.path().filename().string().starts_with(".")) << "left behind: " << e.path();
  for (auto& e : fs::directory_iterator(f.tmp.path())) ADD_FAILURE() << "left behind: " << e.path();
}

TEST(SkillArchive, RefusalsKeepTheInstalledVersion) {
  ArchiveFixture f;
  // The version that has to survive each refusal below.
  f.skill(f.userBase() + "/pdf", "---\nname: pdf\ndescription: installed\n---\n");
  const std::string good = makeZip({{"SKILL.md", "---\nname: pdf\n---\n"}});
  const std::string digest = sha256Hex(good);
  const int64_t size = int64_t(good.size());
  f.body = good;

  // key is compared with the untranslated message pattern, so the %d stays in it. An empty address
  // means the fake server.
  struct Case {
    std::string title;
    int64_t size;
    std::string digest, address, key;
  };
  // Each row spoils one argument of a good call. The digest cut to 63 characters fails on its
  // length, while 64 times 'a' passes that test and fails after the download.
  const std::vector<Case> cases = {
      {" ... ", size, digest, "", "缺少技能名"},
      {std::string("pdf\0x", 5), size, digest, "", "技能名不对"},
      {"pdf", size, digest.substr(1), "", "缺少技能包校验值(sha256)"},
      {"pdf", 0, digest, "", "技能包大小不合法(上限 %d MB)"},
      {"pdf", 20 * 1024 * 1024 + 1, digest, "", "技能包大小不合法(上限 %d MB)"},
      {"pdf", size, std::string(64, 'a'), "", "技能包校验不通过(sha256 不符)—— 服务器上的包可能刚更新,请刷新列表重试"},
      {"pdf", size - 1, digest, "", "技能包大小不符(拿到 %d 字节,应为 %d)—— 服务器上的包可能刚更新,请刷新列表重试"},
      {"pdf", size + 5, digest, "", "技能包大小不符(拿到 %d 字节,应为 %d)—— 服务器上的包可能刚更新,请刷新列表重试"},
  };
  for (const Case& c : cases) {
    f.install(c.title, c.size, c.digest, c.address);
    EXPECT_EQ(f.last().MsgKey, c.key) << c.title << " " << c.size;
  }
  // One byte too many is counted as size + 1.
  f.install("pdf", size - 1, digest);
  // The declared size is size - 1, and reading stops one byte past it, so the reported count
  // equals the true size.
  EXPECT_EQ(f.last().message, fmt::format("技能包大小不符(拿到 {} 字节,应为 {})—— 服务器上的包可能刚更新,请刷新列表重试", size, size - 1));

  const size_t before = f.server.requests().size();
  f.install("pdf", size, digest, "http://example.com/a.zip");
  EXPECT_EQ(f.last().type, "error");
  EXPECT_EQ(f.last().message, "技能包只能从 https 地址下载");
  EXPECT_EQ(f.server.requests().size(), before) << "refused before any connection";

  // The body is still the good archive, so the status alone causes the refusal.
  f.status = 404;
  f.install("pdf", size, digest);
  EXPECT_EQ(f.last().message, "下载技能包失败:服务器返回 404");
  f.status = 302;
  f.install("pdf", size, digest);
  EXPECT_EQ(f.last().message, "下载技能包失败:服务器返回 302") << "redirects are not followed";
  f.status = 200;

  // Size and digest are right here, so the install gets as far as unpacking and fails on the
  // missing top-level SKILL.md.
  f.body = makeZip({{"wrapped/SKILL.md", "x"}});
  f.install("pdf", int64_t(f.body.size()), sha256Hex(f.body));
  EXPECT_EQ(f.last().MsgKey, "技能包里没有 SKILL.md");
  // SKILL.md is unpacked before the bad entry is met, yet nothing may be installed.
  f.body = makeZip({{"SKILL.md", "x"}, {"../escape", "x"}});
  f.install("pdf", int64_t(f.body.size()), sha256Hex(f.body));
  EXPECT_EQ(f.last().MsgKey, "技能包解压失败:%s");

  // Nothing is expected to listen on this port, so the connect error is turned into its own
  // wording.
  f.install("pdf", size, digest, "http://127.0.0.1:1/a.zip");
  EXPECT_EQ(f.last().message, "下载技能包失败:连接被拒绝");

  // The same bytes as at the start, after refusals at each stage.
  EXPECT_EQ(base::read_file(f.userBase() + "/pdf/SKILL.md").value_or(""), "---\nname: pdf\ndescription: installed\n---\n");
  for (auto& e : fs::directory_iterator(f.userBase()))
    EXPECT_FALSE(e.path().filename().string().starts_with(".")) << "left behind: " << e.path();
  for (auto& e : fs::directory_iterator(f.tmp.path())) ADD_FAILURE() << "left behind: " << e.path();
}

}  // namespace
}  // namespace zvt::window
