// The proxy book on disk: first start and the older single proxy, the backup copy, the held
// "broken" state and its reset, the save order, and the bounds of the reader.
#include "server/window/routes/proxybook.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <regex>

#include <gtest/gtest.h>

#include "server/window/core/testutil.hpp"
#include "server/window/routes/resolve.hpp"
#include "server/window/routes/routetexts.hpp"

namespace zvt::window {
namespace {

using testutil::TempDir;

// A file that cannot be statted gives 0, which matches no mode the tests expect, so comparing with
// 0600 also proves that the file exists. The mask drops the file type bits and keeps only the
// permission bits.
mode_t modeOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 0777;
}

// An unreadable file turns into the text "<missing>" instead of stopping the test. Two absent
// files would compare equal, so a comparison of two reads needs a separate check of a mode or of
// some content.
std::string read(const std::string& path) { return base::read_file(path).value_or("<missing>"); }

// A state folder with hand-written files, and a Manager that reads them. The book is seen as
// its load leaves it: the mirror into config.json that follows is the routing table's.
struct BookHome {
  // Declared before m: members are destroyed in reverse order, so the Manager is gone before the
  // folder object it works in.
  TempDir dir;
  std::unique_ptr<Manager> m;
  BookHome() {
    installBookHooks();
    // Cleared before any start(). A mirror run such as saveLegacyProxy raises data.rev and can
    // clear data.seen, and the tests compare both as the load left them.
    proxyMirrorAtStart() = nullptr;
  }
  std::string at(const std::string& name) const { return dir.file(name); }
  void write(const std::string& name, const std::string& text) { testutil::writeText(at(name), text, 0600); }
  proxyBook& book() { return proxyBookOf(*m); }
  // Can be called again on the same folder to act out a restart. The assignment builds the new
  // Manager before it destroys the old one, so a test that restarts calls m.reset() first;
  // otherwise two would be alive on the same files for a moment.
  void start() { m = NewManager(nullptr, "", dir.path(), at("windows.json"), base::Context::Background()); }
  // Copies the book under its lock, so the test can look at it without holding anything. Blocks
  // that already hold book().mu use book().data directly.
  proxyData data() {
    base::MutexLock l(book().mu);
    return book().data;
  }
  bool broken() {
    base::MutexLock l(book().mu);
    return book().broken;
  }
};

TEST(ProxyBook, FirstStartTakesOverTheOlderProxy) {
  struct Case {
    const char* name;
    const char* config;  // nullptr: no config.json
    bool writes;         // proxies.json is written
    const char* scheme;
    const char* host;
    int port;
    const char* defMode;
  };
  // The disabled row still yields an entry: the address is kept and only the default stays "off".
  // A missing port comes from the scheme, 1080 for socks5 and 443 for https, and the brackets
  // around an IPv6 host are not part of the stored host.
  const Case cases[] = {
      {"nothing set", nullptr, false, "", "", 0, "off"},
      {"no proxy in config", R"({"settingsPath":""})", false, "", "", 0, "off"},
      {"enabled, no scheme", R"({"proxyUrl":"127.0.0.1:3128","proxyEnabled":true})", true, "http", "127.0.0.1", 3128,
       "proxy"},
      {"disabled", R"({"proxyUrl":"127.0.0.1:3128"})", true, "http", "127.0.0.1", 3128, "off"},
      {"socks5 without port", R"({"proxyUrl":"socks5://127.0.0.1","proxyEnabled":true})", true, "socks5", "127.0.0.1",
       1080, "proxy"},
      {"https on the IPv6 loopback", R"({"proxyUrl":"https://[::1]","proxyEnabled":true})", true, "https", "::1", 443,
       "proxy"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BookHome h;
    if (c.config) h.write("config.json", c.config);
    h.start();
    proxyData d = h.data();
    EXPECT_EQ(d.def.mode, c.defMode);
    EXPECT_FALSE(h.broken());
    // With no older proxy nothing is written at all, so the next start is again a first start, and
    // there is no fingerprint in seen.
    if (!c.writes) {
      EXPECT_FALSE(std::filesystem::exists(h.at("proxies.json")));
      EXPECT_TRUE(d.proxies.empty());
      EXPECT_TRUE(d.seen.empty());
      continue;
    }
    ASSERT_EQ(d.proxies.size(), 1u);
    const proxyRec& p = d.proxies[0];
    EXPECT_TRUE(std::regex_match(p.id, std::regex("p[0-9a-f]{12}"))) << p.id;
    EXPECT_EQ(p.scheme, c.scheme);
    EXPECT_EQ(p.host, c.host);
    EXPECT_EQ(p.port, c.port);
    // The taken-over entry is remembered in legacy even when the default is off. legacyEntryLocked
    // falls back to it then, so the address can still be mirrored as a disabled proxy.
    EXPECT_EQ(d.legacy, p.id);
    if (std::string(c.defMode) == "proxy") {
      EXPECT_EQ(d.def.proxyId, p.id);
    }
    EXPECT_TRUE(std::regex_match(d.seen, std::regex("[0-9a-f]{16}"))) << d.seen;
    const std::string main = read(h.at("proxies.json"));
    EXPECT_EQ(main, read(h.at("proxies.json.bak")));
    EXPECT_EQ(modeOf(h.at("proxies.json")), 0600u);
    EXPECT_EQ(modeOf(h.at("proxies.json.bak")), 0600u);
    EXPECT_FALSE(std::filesystem::exists(h.at("proxies.json.tmp")));
    // Decoding the saved text must give back the very book in memory, including seen and legacy; a
    // field lost in the encoder would show here.
    auto back = decodeProxyData(main);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(*back, d);
  }
}

TEST(ProxyBook, AConfigThatDoesNotDecodeButHadTheProxyOnHoldsTheDefault) {
  BookHome h;
  // The number in proxyUrl, the trailing comma and the missing closing brace make this
  // undecodable, yet the text still shows that the proxy was switched on.
  h.write("config.json", R"({"proxyUrl": 12, "proxyEnabled": true, )");
  testutil::LogCapture log;
  h.start();
  proxyData d = h.data();
  // "lost" is an id that no entry has. The default therefore points at a proxy that cannot be
  // found, and routes through it are refused instead of falling back to a direct connection.
  EXPECT_EQ(d.def, (routeRec{"proxy", "lost"}));
  EXPECT_TRUE(d.proxies.empty());
  EXPECT_NE(log.text().find("the proxy saved by an older version cannot be used here"), std::string::npos);
  EXPECT_EQ(netBlockText(*h.m, "claude", ""),
            "这个账号设的代理已经不在了。为了不漏,没有改走直连;到「设置 → 网络 → 代理」重新选一个。");
  executor::NetRoute r = routes::netRoute(*h.m, "claude");
  ASSERT_TRUE(r.Err);
  EXPECT_TRUE(r.Err->is(ErrProxyGone));
  // The refused route carries no proxy address, so a caller has to look at Err and must not read
  // the empty URL as a direct route.
  EXPECT_EQ(r.ProxyURL, "");
}

// What load makes of a damaged or missing file: the backup, or the held state.
TEST(ProxyBook, LoadFallsBackToTheBackupOrHolds) {
  const std::string good = R"({"version":1,"proxies":[{"id":"pa","scheme":"http","host":"127.0.0.1","port":8080}],)"
                           R"("default":{"mode":"proxy","proxyId":"pa"}})";
  struct Case {
    const char* name;
    const char* main;  // nullptr: missing
    const char* bak;
    const char* config;
    bool broken;
    const char* log;
  };
  // "off" belongs to the default scope only, so an account rule with it makes the whole file
  // unreadable. In the last row proxyRev 3 is what separates a loss from a first start: without
  // it, two absent files would simply mean an empty book.
  const Case cases[] = {
      {"version 2, good backup", R"({"version":2})", good.c_str(), nullptr, false, "using the backup copy"},
      {"an account rule 'off', good backup", R"({"version":1,"accounts":{"claude":{"mode":"off"}}})", good.c_str(),
       nullptr, false, "unknown format"},
      {"not JSON, good backup", "{{{", good.c_str(), nullptr, false, "using the backup copy"},
      {"both unreadable", "{{{", R"({"version":3})", nullptr, true, "and neither can its backup copy"},
      {"both gone after this version wrote them", nullptr, nullptr, R"({"proxyRev":3})", true,
       "both gone although config.json says they were written before"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BookHome h;
    if (c.main) h.write("proxies.json", c.main);
    if (c.bak) h.write("proxies.json.bak", c.bak);
    if (c.config) h.write("config.json", c.config);
    testutil::LogCapture log;
    h.start();
    EXPECT_NE(log.text().find(c.log), std::string::npos) << log.text();
    EXPECT_EQ(h.broken(), c.broken);
    if (!c.broken) {
      // The rule can only come from the backup, since none of the damaged files names the entry
      // pa.
      EXPECT_EQ(h.data().def, (routeRec{"proxy", "pa"}));
      // The damaged file stays until the next save replaces it.
      EXPECT_EQ(read(h.at("proxies.json")), c.main);
      continue;
    }
    // In the held state each way of asking for a route has to refuse: an account's route, the
    // default upstream and the route for a new account. An empty book would have let them through.
    executor::NetRoute r = routes::netRoute(*h.m, "claude");
    ASSERT_TRUE(r.Err);
    EXPECT_TRUE(r.Err->is(ErrProxyBookBroken));
    EXPECT_EQ(netBlockText(*h.m, "codex", ""),
              "代理设置的文件读不了。为了不漏,AI 先停着;到「设置 → 网络 → 代理」从头设置一次。");
    EXPECT_FALSE(routes::defaultUpstream(*h.m));
    EXPECT_TRUE(routes::upstreamForNew(*h.m, "claude", std::nullopt).err->is(ErrProxyBookBroken));

    // The reset keeps what could still be read and writes the empty book.
    {
      base::MutexLock l(h.book().mu);
      // The "Locked" methods expect the caller to hold book().mu, which is why the reset and the
      // look at broken share one block.
      ASSERT_TRUE(h.book().resetLocked());
      EXPECT_FALSE(h.book().broken);
      EXPECT_FALSE(h.book().resetLocked()) << "only a broken book is reset";
    }
    std::vector<std::string> bad;
    for (const auto& e : std::filesystem::directory_iterator(h.dir.path()))
      if (e.path().filename().string().starts_with("proxies.json.bad-")) bad.push_back(e.path().string());
    // Only a main file that existed is set aside, under a name ending in date and time such as
    // .bad-20240131-120000. When both files were absent there is nothing to rename and no such
    // file may appear.
    if (c.main) {
      ASSERT_EQ(bad.size(), 1u);
      EXPECT_TRUE(std::regex_search(bad[0], std::regex(R"(\.bad-\d{8}-\d{6}$)"))) << bad[0];
      EXPECT_EQ(read(bad[0]), c.main);
      EXPECT_EQ(modeOf(bad[0]), 0600u);
    } else {
      EXPECT_TRUE(bad.empty()) << "nothing to keep";
    }
    EXPECT_EQ(h.data(), proxyData{});
    // After the reset the account is routable again: an empty book has no proxy rule and no longer
    // counts as unreadable.
    EXPECT_FALSE(routes::netRoute(*h.m, "claude").Err);
  }
}

// An older version turned its proxy on in between: taken over once, reusing an equal entry.
TEST(ProxyBook, AdoptsTheOlderVersionsProxyOnce) {
  BookHome h;
  h.write("proxies.json",
          R"({"version":1,"proxies":[)"
          R"({"id":"pa","scheme":"http","host":"127.0.0.1","port":3128},)"
          R"({"id":"pb","name":"same hop","scheme":"http","host":"127.0.0.1","port":3128},)"
          R"({"id":"pc","scheme":"socks5","host":"127.0.0.1","port":1080}],"default":{"mode":"off"}})");
  h.write("config.json", R"({"proxyUrl":"http://127.0.0.1:3128","proxyEnabled":true})");
  testutil::LogCapture log;
  h.start();
  proxyData d = h.data();
  EXPECT_EQ(d.proxies.size(), 3u) << "no entry added";
  EXPECT_EQ(d.def, (routeRec{"proxy", "pb"})) << "the last entry with the same hop";
  EXPECT_EQ(d.legacy, "pb");
  EXPECT_NE(log.text().find("an older version turned a proxy on in the meantime"), std::string::npos);
  const std::string saved = read(h.at("proxies.json"));

  // The same setting at the next start changes nothing, even after the user moved away.
  {
    base::MutexLock l(h.book().mu);
    // Moves the default to pc by hand and saves. At the restart config.json still holds the
    // setting already taken over, whose fingerprint is in seen, so pc has to survive.
    h.book().data.def = {"proxy", "pc"};
    ASSERT_TRUE(h.book().saveLocked());
  }
  h.m.reset();
  h.start();
  EXPECT_EQ(h.data().def, (routeRec{"proxy", "pc"}));

  // A config.json this version wrote (proxyRev) forgets the fingerprint instead.
  h.write("config.json", R"({"proxyUrl":"http://127.0.0.1:9","proxyEnabled":true,"proxyRev":2})");
  h.m.reset();
  h.start();
  EXPECT_EQ(h.data().def, (routeRec{"proxy", "pc"}));
  // With proxyRev in config.json its proxy is the book's own mirror and not a choice made
  // elsewhere. The different address on port 9 is therefore ignored, and seen is emptied as no
  // longer needed.
  EXPECT_EQ(h.data().seen, "");
}

// The new file goes in place before the backup is touched: a rename that fails leaves the
// backup as it was.
TEST(ProxyBook, SaveNeverLosesTheBackupFirst) {
  BookHome h;
  h.start();
  {
    base::MutexLock l(h.book().mu);
    h.book().data.proxies.push_back({.id = "pa", .scheme = "http", .host = "127.0.0.1", .port = 1, .pass = "secret"});
    // A successful save has to raise the epoch, so that holders of a route can notice that the
    // rules have changed.
    const int64_t epoch = executor::RouteEpoch.load();
    ASSERT_TRUE(h.book().saveLocked());
    EXPECT_GT(executor::RouteEpoch.load(), epoch);
  }
  const std::string first = read(h.at("proxies.json"));
  EXPECT_EQ(first, read(h.at("proxies.json.bak")));
  EXPECT_NE(first.find("\n  \"version\": 1,\n"), std::string::npos) << first;

  // proxies.json replaced by a folder with content: the rename over it fails.
  std::filesystem::remove(h.at("proxies.json"));
  // A plain file cannot be renamed over a directory, which makes the save fail at its rename step,
  // after the new text was prepared.
  std::filesystem::create_directories(h.at("proxies.json/keep"));
  {
    base::MutexLock l(h.book().mu);
    h.book().data.def = {"proxy", "pa"};
    // saveLocked does not roll back by itself. Callers that need the old state keep a copy and
    // restore it, as setRouteLocked does with its clone.
    EXPECT_FALSE(h.book().saveLocked());
    EXPECT_EQ(h.book().data.def, (routeRec{"proxy", "pa"})) << "memory keeps the change";
  }
  EXPECT_EQ(read(h.at("proxies.json.bak")), first);
  EXPECT_FALSE(std::filesystem::exists(h.at("proxies.json.tmp")));
}

TEST(ProxyBook, TheReaderIsBounded) {
  TempDir dir;
  // The object, the proxies array and 40 arrays inside it make 42 levels of nesting.
  std::string deep = R"({"version":1,"proxies":[)" + std::string(40, '[') + std::string(40, ']') + "]}";
  testutil::writeText(dir.file("deep.json"), deep);
  EXPECT_FALSE(readProxyFile(dir.file("deep.json")));
  // The string alone fills the whole limit, so the few characters around it push the file past it.
  std::string big = R"({"version":1,"seen":")" + std::string(kProxyFileMax, 'a') + "\"}";
  testutil::writeText(dir.file("big.json"), big);
  auto r = readProxyFile(dir.file("big.json"));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(base::ErrTooLarge));
  testutil::writeText(dir.file("real.json"), R"({"version":1})", 0644);
  // The target is a valid book, so the refusal is due to the link alone.
  std::filesystem::create_symlink(dir.file("real.json"), dir.file("link.json"));
  EXPECT_FALSE(readProxyFile(dir.file("link.json")));
  auto missing = readProxyFile(dir.file("none.json"));
  ASSERT_FALSE(missing);
  // Absence has an error of its own, so a caller can tell a file that was not there from one that
  // is damaged.
  EXPECT_TRUE(missing.error().is(base::ErrNotExist));
  // A good read sets the file private again; unknown keys are ignored.
  testutil::writeText(dir.file("ok.json"), R"({"version":1,"future":{"x":1},"default":{}})", 0644);
  auto ok = readProxyFile(dir.file("ok.json"));
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(ok->def.mode, "off");
  EXPECT_EQ(modeOf(dir.file("ok.json")), 0600u);
  // A wrong kind is an error, never a default.
  EXPECT_FALSE(decodeProxyData(R"({"version":1,"strict":{"claude":"yes"}})"));
  // A port has to be a whole JSON number: neither the string "80" nor 1.5 is converted or rounded.
  EXPECT_FALSE(decodeProxyData(R"({"version":1,"proxies":[{"port":"80"}]})"));
  EXPECT_FALSE(decodeProxyData(R"({"version":1,"proxies":[{"port":1.5}]})"));
  EXPECT_FALSE(decodeProxyData(R"({"version":5e76})")) << "beyond a whole number of ours";
  // What counts is the value and not its spelling, so 1.0 passes as version 1.
  EXPECT_TRUE(decodeProxyData(R"({"version":1.0})"));
}

TEST(ProxyBook, SmallHelpers) {
  struct Url {
    const char* in;
    std::optional<std::string> url;  // the entry's hop URL; none: no entry
  };
  // Surrounding blanks are dropped, a missing scheme means http, and a missing port is filled in,
  // for example 80 for http. socks5h is stored as socks5. Empty text and unknown schemes give no
  // entry.
  const Url urls[] = {
      {"127.0.0.1:3128", "http://127.0.0.1:3128"},
      {"  http://u:p@127.0.0.1  ", "http://u:p@127.0.0.1:80"},
      {"socks5h://127.0.0.1", "socks5://127.0.0.1:1080"},
      {"https://[::1]", "https://[::1]:443"},
      {"", std::nullopt},
      {"ftp://127.0.0.1:21", std::nullopt},
  };
  for (const auto& u : urls) {
    SCOPED_TRACE(u.in);
    auto p = proxyFromURL(u.in);
    ASSERT_EQ(p.has_value(), u.url.has_value());
    if (p) {
      EXPECT_EQ(p->hop().URL(), *u.url);
    }
  }
  EXPECT_NE(newProxyID(), newProxyID());

  legacyProxySetting a{.url = "x", .on = true};
  legacyProxySetting b{.url = "x", .on = true, .revision = 4, .unparsed = true};
  legacyProxySetting c{.url = "x", .on = false};
  EXPECT_EQ(a.seen(), b.seen()) << "revision and unparsed take no part";
  EXPECT_NE(a.seen(), c.seen());

  TempDir dir;
  // The text has no closing brace, so the flags are found in the raw text, with odd spacing around
  // the colon allowed. The revision comes out as 1 and not 7: for such a text only the presence of
  // proxyRev is kept.
  auto s = legacySettingOf("", false, {}, std::string_view(R"({"proxyEnabled" :  true, "proxyRev": 7)"));
  EXPECT_TRUE(s.on);
  EXPECT_TRUE(s.unparsed);
  EXPECT_EQ(s.revision, 1);
  EXPECT_FALSE(legacySettingOf(dir.file("none.json"), false, {}).on);

  ASSERT_TRUE(writeFileMode(dir.file("f"), "one", 0600));
  EXPECT_EQ(modeOf(dir.file("f")), 0600u);
  // A link planted at the temporary name is replaced, never written through.
  testutil::writeText(dir.file("victim"), "keep");
  std::filesystem::create_symlink(dir.file("victim"), dir.file("f.tmp"));
  // The mode is the one given in this call: the file was 0600 before and ends as 0640.
  ASSERT_TRUE(writeFileMode(dir.file("f"), "two", 0640));
  EXPECT_EQ(read(dir.file("victim")), "keep");
  EXPECT_EQ(read(dir.file("f")), "two");
  EXPECT_EQ(modeOf(dir.file("f")), 0640u);
  // The move also tightens the mode, here from 0640 to 0600.
  ASSERT_TRUE(moveFile0600(dir.file("f"), dir.file("g")));
  EXPECT_FALSE(std::filesystem::exists(dir.file("f")));
  EXPECT_EQ(read(dir.file("g")), "two");
  EXPECT_EQ(modeOf(dir.file("g")), 0600u);
  EXPECT_FALSE(moveFile0600(dir.file("f"), dir.file("h")));
}

}  // namespace
}  // namespace zvt::window
