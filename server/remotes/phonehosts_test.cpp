// Cleaning the phone's SSH host list and keeping it in sshhosts.json.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "base/file.hpp"
#include "server/remotes/phonehosts.hpp"

namespace zvt::remotes {
namespace {

namespace fs = std::filesystem;

// Sends 251 entries with 250 different ids. The second "dup" is refused, so the first one and h0
// to h198 make 1 + 199 = 200, and the rest fall to the cap.
TEST(PhoneHosts, CleaningKeepsTheFirst200ThatPassTheRules) {
  std::vector<SSHHost> many;
  many.push_back({"dup", "first", "one.test", 0, "", "key"});
  many.push_back({"dup", "second", "two.test", 22, "", ""});
  for (int i = 0; i < 249; ++i) many.push_back({"h" + std::to_string(i), "", "h.test", 22, "", ""});
  auto kept = sanitizeSSHHosts(many);
  ASSERT_EQ(kept.size(), 200u);
  EXPECT_EQ(kept[0].name, "first");
  EXPECT_EQ(kept[0].port, 22) << "port 0 becomes 22";
  EXPECT_EQ(kept[0].auth, "") << "the store's word \"key\" is not the phone's";
  EXPECT_EQ(kept[1].id, "h0");
  EXPECT_EQ(kept.back().id, "h198");

  struct Case {
    SSHHost in;
    bool kept;
  };
  const std::string longName(100, 'n');
  // Each refused row breaks one rule: a space inside the id, an empty host, a port above 65535, a
  // user beginning with "-", a user with "@". The last row passes because the outer spaces are
  // trimmed before the checks.
  for (const auto& c : std::vector<Case>{
           {{"a b", "", "h.test", 22, "", ""}, false},
           {{"e", "", "", 22, "", ""}, false},
           {{"p", "", "h.test", 70000, "", ""}, false},
           {{"u1", "", "h.test", 22, "-x", ""}, false},
           {{"u2", "", "h.test", 22, "a@b", ""}, false},
           {{" ok ", "", " h.test ", 22, " me ", "privateKey"}, true},
       }) {
    auto got = sanitizeSSHHosts({c.in});
    EXPECT_EQ(got.size(), c.kept ? 1u : 0u) << c.in.id;
  }
  auto trimmed = sanitizeSSHHosts({{" ok ", "a\nb", " h.test ", 22, " me ", "privateKey"}});
  ASSERT_EQ(trimmed.size(), 1u);
  EXPECT_EQ(trimmed[0].id, "ok");
  EXPECT_EQ(trimmed[0].user, "me");
  EXPECT_EQ(trimmed[0].auth, "privateKey");
  // The line break sits inside the name, where trimming does not reach; dropping control
  // characters removes it.
  EXPECT_EQ(trimmed[0].name, "ab");
  // The name is plain ASCII, so 64 code points are also 64 bytes and size() can check the cut.
  EXPECT_EQ(sanitizeSSHHosts({{"n", longName, "h.test", 22, "", ""}})[0].name.size(), 64u);
}

TEST(PhoneHosts, TheFileHoldsTheListAndItsStamp) {
  // A writable array, because mkdtemp replaces the X characters in place.
  char t[] = "/tmp/zvt-phone-XXXXXX";
  const std::string dir = ::mkdtemp(t);
  const std::string path = dir + "/sshhosts.json";
  {
    PhoneHosts p;
    // The new directory has no such file yet, so the stamp stays 0, but the path is remembered for
    // the set below.
    p.load(path);
    EXPECT_EQ(p.snapshot().second, 0);
    p.set({{"a", "A", "a.test", 0, "", ""}}, 1700000000);
    EXPECT_EQ(p.snapshot().first.size(), 1u);
  }
  const std::string text = base::read_file(path).value_or("");
  // Fixes the layout as well as the values: "at" before "hosts", and two spaces for each level.
  EXPECT_TRUE(text.starts_with("{\n  \"at\": 1700000000,\n  \"hosts\": [\n    {\n      \"id\": \"a\"")) << text;
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // A second object shares only the file with the first, so what it returns was read back from
  // disk.
  PhoneHosts again;
  again.load(path);
  auto [hosts, at] = again.snapshot();
  EXPECT_EQ(at, 1700000000);
  ASSERT_EQ(hosts.size(), 1u);
  EXPECT_EQ(hosts[0].port, 22);
  // An empty list clears and still stamps.
  again.set({}, 1700000100);
  EXPECT_TRUE(again.snapshot().first.empty());
  EXPECT_EQ(again.snapshot().second, 1700000100);
  EXPECT_NE(base::read_file(path).value_or("").find("\"hosts\": []"), std::string::npos);

  // Text that does not parse makes decodePhoneHosts return none, and load keeps the empty list and
  // zero stamp it began with.
  ASSERT_TRUE(base::write_file_atomic(path, "{not json"));
  PhoneHosts broken;
  broken.load(path);
  EXPECT_TRUE(broken.snapshot().first.empty());
  EXPECT_EQ(broken.snapshot().second, 0);

  // With an empty path, set updates the list and returns before the write.
  PhoneHosts memory;
  memory.load("");
  memory.set({{"m", "", "m.test", 22, "", ""}}, 5);
  EXPECT_EQ(memory.snapshot().first.size(), 1u);
  fs::remove_all(dir);
}

}  // namespace
}  // namespace zvt::remotes
