// The routing table and its edits over a real book in a temporary state folder: the table
// and its broadcast, entry and rule edits with their refusals and rollback, the single
// proxy of older clients, presets and drops. Entries point at a real tinyproxy.
#include "server/window/routes/proxyroutes.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <regex>

#include <gtest/gtest.h>

#include "server/egress/test_proxies.hpp"
#include "server/egress/xray_pool.hpp"
#include "server/protocol/frames.hpp"
#include "server/window/accounts/runtime/routebook.hpp"
#include "server/window/core/testutil.hpp"
#include "server/window/turn/turnhooks.hpp"
#include "server/window/routes/resolve.hpp"

namespace zvt::window {
namespace {

using testutil::TempDir;
namespace et = egress::testing;

struct Frames {
  std::mutex mu;
  std::vector<protocol::Outbound> got;
  void add(const protocol::Outbound& f) {
    std::lock_guard l(mu);
    got.push_back(f);
  }
  std::vector<protocol::Outbound> take() {
    std::lock_guard l(mu);
    return std::exchange(got, {});
  }
};

struct TableHome {
  TempDir dir;
  std::unique_ptr<Manager> m;
  std::function<bool()> savedProbe = routes::strictProbe();
  Frames a, b;
  Subscription subA, subB;

  explicit TableHome(const std::string& proxies = "", std::shared_ptr<Executor> exec = nullptr) {
    installBookHooks();
    routes::strictProbe() = [] { return true; };
    if (!proxies.empty()) testutil::writeText(dir.file("proxies.json"), proxies, 0600);
    m = NewManager(std::move(exec), "", dir.path(), dir.file("windows.json"), base::Context::Background());
    subA = m->Subscribe(SendFn([this](const protocol::Outbound& f) { a.add(f); }));
    subB = m->Subscribe(SendFn([this](const protocol::Outbound& f) { b.add(f); }));
    a.take(), b.take();
  }
  ~TableHome() {
    subA.unsubscribe();
    subB.unsubscribe();
    m.reset();
    routes::strictProbe() = savedProbe;
  }
  std::string at(const std::string& n) const { return dir.file(n); }
  proxyBook& book() { return proxyBookOf(*m); }

  // One request through `run`; the frames the asker got.
  std::vector<protocol::Outbound> ask(const std::function<void(const ReplyFn&)>& run) {
    std::vector<protocol::Outbound> out;
    run([&](const protocol::Outbound& f) { out.push_back(f); });
    return out;
  }
  std::vector<protocol::Outbound> route(const std::string& scope, const std::string& ref,
                                        std::optional<protocol::ProxyRoute> r, std::optional<bool> strict = {}) {
    protocol::Inbound in;
    in.reqId = "r1";
    in.proxyScope = scope, in.proxyRef = ref, in.proxyRoute = std::move(r), in.strict = strict;
    return ask([&](const ReplyFn& reply) { routes::SetProxyRoute(*m, reply, in); });
  }
  std::vector<protocol::Outbound> save(protocol::ProxyEntry e) {
    protocol::Inbound in;
    in.reqId = "s1";
    in.proxyEntry = std::move(e);
    return ask([&](const ReplyFn& reply) { routes::SaveProxyEntry(*m, reply, in); });
  }
  std::vector<protocol::Outbound> remove(const std::string& id) {
    protocol::Inbound in;
    in.reqId = "d1";
    in.proxyId = id;
    return ask([&](const ReplyFn& reply) { routes::RemoveProxyEntry(*m, reply, in); });
  }
  std::vector<protocol::Outbound> setProxy(const std::string& url, bool on) {
    return ask([&](const ReplyFn& reply) { routes::SetProxy(*m, reply, "x1", url, on); });
  }
  std::string proxyUrl() {
    auto got = ask([&](const ReplyFn& reply) { routes::GetProxy(*m, reply, "g1"); });
    return got.empty() ? "" : got[0].proxyUrl;
  }
  proxyData data() {
    base::MutexLock l(book().mu);
    return book().data;
  }
};

protocol::ProxyRoute viaProxy(const std::string& id) {
  protocol::ProxyRoute r;
  r.mode = "proxy", r.proxyId = id;
  return r;
}
protocol::ProxyRoute mode(const std::string& m) {
  protocol::ProxyRoute r;
  r.mode = m;
  return r;
}

protocol::ProxyEntry entry(const std::string& host, int port, const std::string& user = "",
                           std::optional<std::string> pass = std::nullopt) {
  protocol::ProxyEntry e;
  e.scheme = "http", e.host = host, e.port = port, e.user = user, e.pass = std::move(pass);
  return e;
}

std::string only(const std::vector<protocol::Outbound>& frames) {
  if (frames.size() != 1) return "frames: " + std::to_string(frames.size());
  return frames[0].type == "error" ? frames[0].MsgKey : frames[0].type;
}

const char* kUnknown = "不认识要改的是哪一个";

TEST(RoutingTable, EmptyBook) {
  TableHome h;
  auto got = h.ask([&](const ReplyFn& reply) { routes::GetProxyRoutes(*h.m, reply, "q"); });
  ASSERT_EQ(got.size(), 1u);
  const std::string text = protocol::encode_frame(got[0]);
  for (const char* want : {R"("proxies":[])", R"("default":{"mode":"off"})", R"("platforms":{})", R"("accounts":{})",
                           R"("reqId":"q")"})
    EXPECT_NE(text.find(want), std::string::npos) << want << " in " << text;
  const auto& t = *got[0].proxyRoutes;
  ASSERT_TRUE(t.effective);
  EXPECT_EQ(t.effective->at("claude").mode, "off");
  EXPECT_EQ(t.effective->at("claude").from, "default");
  // Nothing in the book: config.json is not written for it.
  EXPECT_FALSE(std::filesystem::exists(h.at("config.json")));
}

TEST(RoutingTable, EntryWithPasswordThroughTheDefault) {
  TableHome h;
  auto proxy = et::start_tinyproxy(h.dir.path(), {.user = "u", .pass = "s3cret"});
  auto got = h.save(entry("127.0.0.1", proxy.port(), "u", "s3cret"));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].type, "proxyRoutes");
  EXPECT_EQ(got[0].reqId, "s1");
  EXPECT_TRUE(std::regex_match(got[0].proxyId, std::regex("p[0-9a-f]{12}"))) << got[0].proxyId;
  const std::string id = got[0].proxyId;
  ASSERT_EQ(got[0].proxyRoutes->proxies->size(), 1u);
  const auto& e = got[0].proxyRoutes->proxies->at(0);
  EXPECT_TRUE(e.hasPass);
  EXPECT_FALSE(e.pass);
  EXPECT_EQ(protocol::encode_frame(got[0]).find("s3cret"), std::string::npos);
  h.a.take(), h.b.take();

  got = h.route("default", "", viaProxy(id));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].type, "proxyRoutes");
  EXPECT_EQ(got[0].reqId, "r1");
  const std::string masked = "http://u:******@127.0.0.1:" + std::to_string(proxy.port());
  for (Frames* f : {&h.a, &h.b}) {
    auto frames = f->take();
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0].type, "proxyRoutes");
    EXPECT_EQ(frames[0].proxyRoutes->proxies->at(0).usedBy, std::vector<std::string>{"default"});
    EXPECT_EQ(frames[1].type, "proxy");
    EXPECT_EQ(frames[1].proxyUrl, masked);
    EXPECT_TRUE(frames[1].proxyEnabled);
    for (const auto& fr : frames) EXPECT_EQ(protocol::encode_frame(fr).find("s3cret"), std::string::npos);
  }
  EXPECT_EQ(h.proxyUrl(), masked);
  EXPECT_EQ(h.data().legacy, id) << "the default's proxy becomes the legacy entry";

  // The mirror for older versions: the password only in the private config.json.
  LoadedConfig cfg = loadConfig(h.at("config.json"));
  ASSERT_TRUE(cfg.loaded());
  EXPECT_EQ(cfg.cfg.proxyRev, h.data().rev);
  EXPECT_GT(cfg.cfg.proxyRev, 0);
  EXPECT_EQ(cfg.cfg.proxyUrl, "http://u:s3cret@127.0.0.1:" + std::to_string(proxy.port()));
  EXPECT_TRUE(cfg.cfg.proxyEnabled);
  EXPECT_EQ(testutil::fileMode(h.at("config.json")), 0600u);
  EXPECT_EQ(h.data().seen, "");

  // The account's engine reaches the real proxy through its relay.
  executor::NetRoute r = routes::netRoute(*h.m, "claude");
  ASSERT_FALSE(r.Err) << r.Err->message();
  EXPECT_EQ(r.Mode, "proxy");
  auto eff = routes::proxyRoutes(*h.m).effective->at("claude");
  EXPECT_EQ(eff.mode, "proxy");
  EXPECT_EQ(eff.from, "default");
  EXPECT_EQ(eff.proxyId, id);
}

TEST(RoutingTable, RefusalsLeaveTheBookAsItWas) {
  TableHome h(R"({"version":1,"proxies":[{"id":"pa","scheme":"http","host":"127.0.0.1","port":3128,)"
              R"("user":"u","pass":"pw"}],"default":{"mode":"proxy","proxyId":"pa"}})");
  const std::string before = et::slurp(h.at("proxies.json"));
  struct Case {
    const char* what;
    std::function<std::vector<protocol::Outbound>()> run;
    const char* key;
  };
  const std::string longId(65, 'a');
  const Case cases[] = {
      {"default direct", [&] { return h.route("default", "", mode("direct")); }, kUnknown},
      {"default inherit", [&] { return h.route("default", "", mode("inherit")); }, kUnknown},
      {"platform off", [&] { return h.route("platform", "claude", mode("off")); }, kUnknown},
      {"empty mode", [&] { return h.route("account", "claude", mode("")); }, kUnknown},
      {"no route, no strict", [&] { return h.route("account", "claude", std::nullopt); }, kUnknown},
      {"65 characters", [&] { return h.route("account", longId, mode("direct")); }, kUnknown},
      {"leading dot", [&] { return h.route("platform", ".x", mode("direct")); }, kUnknown},
      {"strict on the default", [&] { return h.route("default", "", std::nullopt, true); }, kUnknown},
      {"reset of a good book", [&] { return h.route("reset", "", std::nullopt); }, kUnknown},
      {"gone proxy", [&] { return h.route("account", "claude", viaProxy("pz")); }, "这个代理已经不在了,刷新一下再选"},
      {"strict for codex", [&] { return h.route("account", "codex", std::nullopt, true); }, "这个账号开不了严格模式"},
      {"rule and strict for codex",
       [&] { return h.route("account", "codex", mode("direct"), true); },
       "这个账号开不了严格模式"},
      {"new host, no password",
       [&] {
         auto e = entry("127.0.0.2", 3128, "u");
         e.id = "pa";
         return h.save(e);
       },
       "地址换了,密码要重新填一次(免得把原来的密码送到新地址去)"},
      {"edit of a gone entry",
       [&] {
         auto e = entry("127.0.0.1", 3128);
         e.id = "pz";
         return h.save(e);
       },
       "这个代理已经不在了,刷新一下再选"},
      {"bad port", [&] { return h.save(entry("127.0.0.1", 0)); }, "代理的地址或端口不对"},
      {"line break in the user", [&] { return h.save(entry("127.0.0.1", 3128, "a\nb", "pw")); },
       "代理的用户名或密码不能用(有密码要有用户名,不能换行)"},
      {"no entry", [&] { return h.save(protocol::ProxyEntry{}); }, "代理的地址或端口不对"},
      {"in use by the default", [&] { return h.remove("pa"); }, "这个代理还有人在用,先把用它的改成别的再删"},
      {"remove a gone entry", [&] { return h.remove("pz"); }, "这个代理已经不在了,刷新一下再选"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto got = c.run();
    EXPECT_EQ(only(got), c.key);
    if (!got.empty()) {
      EXPECT_FALSE(got[0].reqId.empty());
    }
    EXPECT_EQ(et::slurp(h.at("proxies.json")), before);
  }
  EXPECT_TRUE(h.a.take().empty()) << "a refusal tells no other client";
}


TEST(RoutingTable, AFailedSaveRollsBack) {
  TableHome h(R"({"version":1,"proxies":[{"id":"pa","scheme":"http","host":"127.0.0.1","port":3128}]})");
  const std::string before = et::slurp(h.at("proxies.json"));
  const proxyData mem = h.data();
  std::filesystem::create_directory(h.at("proxies.json.tmp"));
  const char* kCannot = "代理设置存不下来,检查一下磁盘";
  EXPECT_EQ(only(h.save(entry("127.0.0.1", 8080))), kCannot);
  EXPECT_EQ(only(h.route("default", "", viaProxy("pa"))), kCannot);
  EXPECT_EQ(only(h.route("account", "claude", mode("direct"), true)), kCannot);
  EXPECT_EQ(only(h.remove("pa")), kCannot);
  EXPECT_EQ(only(h.setProxy("http://127.0.0.1:9", true)), kCannot);
  EXPECT_EQ(et::slurp(h.at("proxies.json")), before);
  EXPECT_EQ(h.data(), mem);
  EXPECT_TRUE(h.a.take().empty());
}

TEST(RoutingTable, ABrokenBookTakesOnlyAReset) {
  TableHome h(R"({"version":1,"proxies":[)");
  const char* kUnreadable = "代理设置的文件读不了,先到「设置 → 网络 → 代理」从头设置一次";
  protocol::ProxyEntry named = entry("127.0.0.1", 3128);
  EXPECT_EQ(only(h.save(named)), kUnreadable);
  EXPECT_EQ(only(h.route("default", "", mode("off"))), kUnreadable);
  EXPECT_EQ(only(h.route("account", "claude", std::nullopt, false)), kUnreadable);
  EXPECT_EQ(only(h.remove("pa")), kUnreadable);
  EXPECT_EQ(only(h.setProxy("http://127.0.0.1:3128", true)), kUnreadable);
  EXPECT_EQ(routes::presetAccountRoute(*h.m, "claude-2", viaProxy("pa"))->message(), "proxy settings file unreadable");
  auto t = routes::proxyRoutes(*h.m);
  EXPECT_TRUE(t.broken);
  EXPECT_EQ(t.effective->at("claude").mode, "proxy");
  EXPECT_TRUE(t.effective->at("claude").broken);
  EXPECT_EQ(t.effective->at("claude").from, "");
  EXPECT_FALSE(std::filesystem::exists(h.at("config.json"))) << "a broken book is not mirrored";
  EXPECT_TRUE(routes::netRoute(*h.m, "claude").Err);

  auto got = h.route("reset", "", std::nullopt);
  ASSERT_EQ(only(got), "proxyRoutes");
  EXPECT_FALSE(got[0].proxyRoutes->broken);
  bool kept = false;
  for (const auto& e : std::filesystem::directory_iterator(h.dir.path()))
    if (e.path().filename().string().starts_with("proxies.json.bad-"))
      kept = et::slurp(e.path().string()) == R"({"version":1,"proxies":[)";
  EXPECT_TRUE(kept) << "the unreadable file is kept beside the new book";
  EXPECT_EQ(h.data(), proxyData{});
  executor::NetRoute r = routes::netRoute(*h.m, "claude");
  EXPECT_FALSE(r.Err) << "turns run again";
  EXPECT_EQ(only(h.route("reset", "", std::nullopt)), kUnknown) << "only a broken book is reset";
}

TEST(RoutingTable, EntriesAreNormalised) {
  TableHome h(R"({"version":1,"proxies":[{"id":"pa","scheme":"http","host":"Proxy.Test","port":3128,"user":"u",)"
              R"("pass":"pw"},{"id":"pn","name":"hk","scheme":"vless","host":"n.test","port":443,)"
              R"("node":{"proto":"vless","server":"n.test","port":443,"uuid":"b831381d-6324-4d53-ad4f-8cda48b30811"}}]})");
  std::string han41, han39;
  for (int i = 0; i < 41; ++i) han41 += "名";
  for (int i = 0; i < 39; ++i) han39 += "名";
  struct Case {
    const char* what;
    protocol::ProxyEntry in;
    std::string name, scheme, host, user, pass;
    const base::ErrorId* err;
  };
  auto edit = [](protocol::ProxyEntry e, const std::string& id) {
    e.id = id;
    return e;
  };
  auto named = [](protocol::ProxyEntry e, const std::string& n) {
    e.name = n;
    return e;
  };
  protocol::ProxyEntry caps = entry(" [::1] ", 1080);
  caps.scheme = " SOCKS5H ";
  protocol::ProxyEntry nodeRename;
  nodeRename.id = "pn", nodeRename.name = "tokyo";
  protocol::ProxyEntry nodeMove = nodeRename;
  nodeMove.host = "other.test";
  const Case cases[] = {
      {"41 characters", named(entry("127.0.0.1", 1), han41), han39 + "…", "http", "127.0.0.1", "", "", nullptr},
      {"40 characters stay", named(entry("127.0.0.1", 1), han39 + "x"), han39 + "x", "http", "127.0.0.1", "", "",
       nullptr},
      {"socks5h in capitals, bracketed host", caps, "", "socks5", "::1", "", "", nullptr},
      {"same host in other case keeps the password", edit(entry("proxy.test", 3128, "u"), "pa"), "", "http",
       "proxy.test", "u", "pw", nullptr},
      {"user cleared drops the password", edit(entry("Proxy.Test", 3128), "pa"), "", "http", "Proxy.Test", "", "",
       nullptr},
      {"new host with its password", edit(entry("other.test", 3128, "u", "new"), "pa"), "", "http", "other.test", "u",
       "new", nullptr},
      {"empty password clears it", edit(entry("Proxy.Test", 3128, "u", ""), "pa"), "", "http", "Proxy.Test", "u", "",
       nullptr},
      {"node renamed with nothing else", nodeRename, "tokyo", "vless", "n.test", "", "", nullptr},
      {"node moved", nodeMove, "", "", "", "", "", &ErrNodeRenameOnly},
  };
  base::MutexLock l(h.book().mu);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto got = h.book().mergeEntryLocked(c.in);
    if (c.err) {
      ASSERT_FALSE(got);
      EXPECT_TRUE(got.error().is(*c.err));
      continue;
    }
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->name, c.name);
    EXPECT_EQ(got->scheme, c.scheme);
    EXPECT_EQ(got->host, c.host);
    EXPECT_EQ(got->user, c.user);
    EXPECT_EQ(got->pass, c.pass);
    if (c.in.id.empty()) {
      EXPECT_TRUE(std::regex_match(got->id, std::regex("p[0-9a-f]{12}")));
    }
  }
  EXPECT_EQ(h.book().data.proxies.size(), 2u) << "merging changes nothing";
}

TEST(RoutingTable, RulesAndTheirUsers) {
  TableHome h(R"({"version":1,"proxies":[{"id":"pa","scheme":"http","host":"127.0.0.1","port":3128}]})");
  {
    std::lock_guard l(h.m->accounts.mu);
    h.m->accounts.instancesList = {{.ID = "claude-2"}, {.ID = "claude-3"}};
    routes::syncAccountKindsLocked(*h.m);
  }
  EXPECT_EQ(only(h.route("default", "", viaProxy("pa"))), "proxyRoutes");
  EXPECT_EQ(only(h.route("account", " claude-3 ", viaProxy("pa"))), "proxyRoutes") << "the id is trimmed";
  EXPECT_EQ(only(h.route("account", "claude-2", viaProxy("pa"))), "proxyRoutes");
  EXPECT_EQ(only(h.route("account", "claude-9", viaProxy("pa"))), "proxyRoutes");
  EXPECT_EQ(only(h.route("account", "claude-9", std::nullopt, true)), "proxyRoutes");
  auto t = routes::proxyRoutes(*h.m);
  EXPECT_EQ(t.proxies->at(0).usedBy, (std::vector<std::string>{"account:claude-2", "account:claude-3", "default"}))
      << "a rule of an account that is not live is no user";
  EXPECT_FALSE(t.effective->count("claude-9"));
  proxyData d = h.data();
  EXPECT_TRUE(d.preset.count("claude-9")) << "a first rule for a fresh slot is a preset";
  EXPECT_FALSE(d.preset.count("claude-2"));
  EXPECT_TRUE(d.strict.count("claude-9"));

  // "inherit" removes the rule and its preset mark; strict off is always taken.
  EXPECT_EQ(only(h.route("account", "claude-9", mode("inherit"), false)), "proxyRoutes");
  d = h.data();
  EXPECT_FALSE(d.accounts.count("claude-9"));
  EXPECT_FALSE(d.preset.count("claude-9"));
  EXPECT_FALSE(d.strict.count("claude-9"));
  EXPECT_EQ(only(h.route("platform", "codex", mode("direct"))), "proxyRoutes");
  EXPECT_EQ(h.data().platforms.at("codex").mode, "direct");

  // Strict shows only on a working proxy route, and stays offered while it is on.
  EXPECT_EQ(only(h.route("account", "claude-3", std::nullopt, true)), "proxyRoutes");
  routes::strictProbe() = [] { return false; };
  auto e3 = routes::proxyRoutes(*h.m).effective->at("claude-3");
  EXPECT_TRUE(e3.strict && e3.strictOk);
  EXPECT_EQ(e3.from, "account");

  // The entry the default uses cannot go; one used only by a gone account can, its rule stays.
  EXPECT_EQ(only(h.remove("pa")), "这个代理还有人在用,先把用它的改成别的再删");
  EXPECT_EQ(only(h.route("default", "", mode("off"))), "proxyRoutes");
  EXPECT_EQ(only(h.route("account", "claude-2", mode("inherit"))), "proxyRoutes");
  EXPECT_EQ(only(h.route("account", "claude-3", mode("inherit"))), "proxyRoutes");
  EXPECT_EQ(only(h.route("account", "claude-9", viaProxy("pa"))), "proxyRoutes");
  EXPECT_EQ(only(h.remove("pa")), "proxyRoutes");
  d = h.data();
  EXPECT_TRUE(d.proxies.empty());
  EXPECT_EQ(d.accounts.at("claude-9").proxyId, "pa");
  EXPECT_EQ(d.legacy, "");
  {
    std::lock_guard l(h.m->accounts.mu);
    h.m->accounts.instancesList.push_back({.ID = "claude-9"});
    routes::syncAccountKindsLocked(*h.m);
  }
  auto e9 = routes::proxyRoutes(*h.m).effective->at("claude-9");
  EXPECT_TRUE(e9.broken);
  EXPECT_EQ(e9.mode, "proxy");
  EXPECT_EQ(e9.proxyId, "");
}

TEST(RoutingTable, TestResultsFollowTheHop) {
  TableHome h(R"({"version":1,"proxies":[{"id":"pa","name":"a","scheme":"http","host":"127.0.0.1","port":3128}]})");
  auto tested = [&] {
    base::MutexLock l(h.book().mu);
    return h.book().tests.count("pa") == 1;
  };
  auto note = [&] {
    base::MutexLock l(h.book().mu);
    proxyTested t;
    t.at = 1, t.result.ok = true;
    h.book().tests["pa"] = t;
  };
  note();
  auto renamed = entry("127.0.0.1", 3128);
  renamed.id = "pa", renamed.name = "b";
  EXPECT_EQ(only(h.save(renamed)), "proxyRoutes");
  EXPECT_TRUE(tested()) << "a new name keeps the test";
  EXPECT_TRUE(routes::proxyRoutes(*h.m).proxies->at(0).test);
  auto moved = renamed;
  moved.port = 3129;
  EXPECT_EQ(only(h.save(moved)), "proxyRoutes");
  EXPECT_FALSE(tested()) << "another port drops it";
  note();
  EXPECT_EQ(only(h.remove("pa")), "proxyRoutes");
  EXPECT_FALSE(tested());
}

TEST(LegacyProxy, SetProxyMapsOntoTheBook) {
  TableHome h;
  EXPECT_EQ(only(h.setProxy("127.0.0.1:8080", true)), "代理地址不合法(例如 http://127.0.0.1:1080)");
  EXPECT_EQ(only(h.setProxy("ftp://127.0.0.1:21", true)), "只支持 http / https / socks5 代理");
  EXPECT_EQ(only(h.setProxy("http://u:******@127.0.0.1:3128", true)),
            "代理的用户名或密码不能用(有密码要有用户名,不能换行)")
      << "a mask with nothing behind it";

  auto got = h.setProxy("http://u:pw@127.0.0.1:3128", true);
  ASSERT_EQ(only(got), "proxy");
  EXPECT_EQ(got[0].proxyUrl, "http://u:******@127.0.0.1:3128");
  EXPECT_TRUE(got[0].proxyEnabled);
  auto frames = h.a.take();
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0].type, "proxyRoutes");
  EXPECT_EQ(frames[1].type, "proxy");
  const std::string id = h.data().legacy;
  EXPECT_EQ(h.data().def, (routeRec{"proxy", id}));

  // The masked URL back keeps the password; on another host it is asked for again.
  EXPECT_EQ(only(h.setProxy(h.proxyUrl(), true)), "proxy");
  EXPECT_EQ(h.data().find(id)->pass, "pw");
  EXPECT_EQ(only(h.setProxy("http://u:******@127.0.0.2:3128", true)),
            "地址换了,密码要重新填一次(免得把原来的密码送到新地址去)");
  EXPECT_EQ(h.data().find(id)->pass, "pw");

  // Without other users the entry changes in place, keeping its id and name.
  {
    base::MutexLock l(h.book().mu);
    h.book().data.proxies[0].name = "mine";
  }
  EXPECT_EQ(only(h.setProxy("http://u:pw@127.0.0.1:3129", true)), "proxy");
  ASSERT_EQ(h.data().proxies.size(), 1u);
  EXPECT_EQ(h.data().proxies[0].id, id);
  EXPECT_EQ(h.data().proxies[0].name, "mine");
  EXPECT_EQ(h.data().proxies[0].port, 3129);

  // An account on the entry keeps it; the new URL becomes a new entry.
  EXPECT_EQ(only(h.route("account", "claude", viaProxy(id))), "proxyRoutes");
  EXPECT_EQ(only(h.setProxy("http://127.0.0.1:3130", true)), "proxy");
  proxyData d = h.data();
  ASSERT_EQ(d.proxies.size(), 2u);
  EXPECT_EQ(d.proxies[0].port, 3129);
  EXPECT_EQ(d.accounts.at("claude").proxyId, id);
  EXPECT_EQ(d.def.proxyId, d.proxies[1].id);

  // Off, and an empty URL: the default goes off, the legacy id stays.
  const std::string now = d.legacy;
  got = h.setProxy("", true);
  ASSERT_EQ(only(got), "proxy");
  EXPECT_FALSE(got[0].proxyEnabled);
  EXPECT_EQ(got[0].proxyUrl, "http://127.0.0.1:3130");
  EXPECT_EQ(h.data().def.mode, "off");
  EXPECT_EQ(h.data().legacy, now);
  EXPECT_TRUE(h.ask([&](const ReplyFn& r) { routes::SetProxy(*h.m, r, "", "http://127.0.0.1:3131", false); }).empty())
      << "no request id, no reply of its own";
  LoadedConfig cfg = loadConfig(h.at("config.json"));
  EXPECT_EQ(cfg.cfg.proxyUrl, "http://127.0.0.1:3131");
  EXPECT_FALSE(cfg.cfg.proxyEnabled);
  EXPECT_EQ(cfg.cfg.proxyRev, h.data().rev);
}

TEST(LegacyProxy, NodeURLKeepsTheNode) {
  TableHome h(R"({"version":1,"proxies":[{"id":"pn","name":"hk","scheme":"vless","host":"n.test","port":443,)"
              R"("node":{"proto":"vless","server":"n.test","port":443,"uuid":"b831381d-6324-4d53-ad4f-8cda48b30811"}},)"
              R"({"id":"pa","scheme":"http","host":"127.0.0.1","port":3128}],"legacy":"pn"})");
  const std::string text = h.proxyUrl();
  EXPECT_EQ(text, "vless://n.test:443");
  EXPECT_TRUE(routes::legacyNodeURL(*h.m, text));
  EXPECT_FALSE(routes::legacyNodeURL(*h.m, "vless://n.test:444"));
  EXPECT_EQ(only(h.setProxy(text, true)), "proxy");
  EXPECT_EQ(h.data().def, (routeRec{"proxy", "pn"}));
  EXPECT_EQ(h.data().proxies.size(), 2u);
  EXPECT_EQ(only(h.route("default", "", viaProxy("pa"))), "proxyRoutes");
  EXPECT_FALSE(routes::legacyNodeURL(*h.m, "http://127.0.0.1:3128")) << "a plain proxy is no node";
}

TEST(LegacyProxy, TheMirrorAtStart) {
  TempDir dir;
  testutil::writeText(dir.file("config.json"), R"({"settingsPath":"","proxyUrl":"http://u:pw@127.0.0.1:3128",)"
                                                 R"("proxyEnabled":true})", 0600);
  installBookHooks();
  auto m = NewManager(nullptr, "", dir.path(), dir.file("windows.json"), base::Context::Background());
  LoadedConfig cfg = loadConfig(dir.file("config.json"));
  proxyData d;
  {
    base::MutexLock l(proxyBookOf(*m).mu);
    d = proxyBookOf(*m).data;
  }
  ASSERT_EQ(d.proxies.size(), 1u);
  EXPECT_EQ(cfg.cfg.proxyRev, d.rev);
  EXPECT_EQ(d.rev, 1);
  EXPECT_EQ(cfg.cfg.proxyUrl, "http://u:pw@127.0.0.1:3128");
  EXPECT_EQ(d.seen, "") << "config.json carries a revision now";
}

TEST(AccountRoutes, PresetsAndDrops) {
  TableHome h(R"({"version":1,"proxies":[{"id":"pa","scheme":"http","host":"127.0.0.1","port":3128}],)"
              R"("default":{"mode":"proxy","proxyId":"pa"}})");
  auto saves = [&] {
    base::MutexLock l(h.book().mu);
    return h.book().data.rev;
  };
  const std::string before = et::slurp(h.at("proxies.json"));
  EXPECT_FALSE(routes::presetAccountRoute(*h.m, "claude-2", std::nullopt)) << "inherit without a rule";
  EXPECT_EQ(et::slurp(h.at("proxies.json")), before);
  EXPECT_TRUE(routes::presetAccountRoute(*h.m, "claude-2", viaProxy("pz"))->is(ErrNoSuchProxy));
  EXPECT_TRUE(routes::presetAccountRoute(*h.m, "claude-2", mode("off"))->is(ErrUnknownScope));
  EXPECT_EQ(et::slurp(h.at("proxies.json")), before);
  EXPECT_FALSE(routes::presetAccountRoute(*h.m, "claude-2", viaProxy("pa")));
  EXPECT_EQ(h.data().accounts.at("claude-2"), (routeRec{"proxy", "pa"}));
  EXPECT_TRUE(h.data().preset.count("claude-2"));
  const std::string preset = et::slurp(h.at("proxies.json"));
  EXPECT_FALSE(routes::presetAccountRoute(*h.m, "claude-2", viaProxy("pa"))) << "the same rule again";
  EXPECT_EQ(et::slurp(h.at("proxies.json")), preset);
  (void)saves;

  // A logged-out account leaves no relay, no environment file and no marks.
  {
    std::lock_guard l(h.m->accounts.mu);
    h.m->accounts.instancesList = {{.ID = "claude-2"}};
    routes::syncAccountKindsLocked(*h.m);
  }
  executor::NetRoute r = routes::netRoute(*h.m, "claude-2");
  ASSERT_FALSE(r.Err) << r.Err->message();
  EXPECT_EQ(only(h.route("account", "claude-2", std::nullopt, true)), "proxyRoutes");
  const int port = std::stoi(r.ProxyURL.substr(r.ProxyURL.rfind(':') + 1));
  ASSERT_TRUE(et::port_open(port));
  ASSERT_TRUE(std::filesystem::exists(r.EnvFile));
  h.a.take();
  routeBook().dropAccountRoute(*h.m, "claude-2");
  EXPECT_FALSE(et::port_open(port)) << "the relay's port is closed";
  EXPECT_FALSE(std::filesystem::exists(r.EnvFile));
  proxyData d = h.data();
  EXPECT_FALSE(d.accounts.count("claude-2") || d.strict.count("claude-2") || d.preset.count("claude-2"));
  auto frames = h.a.take();
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0].type, "proxyRoutes");
  // Nothing left to forget: nothing saved, no broadcast, but the relay still goes.
  r = routes::netRoute(*h.m, "claude");
  const int mainPort = std::stoi(r.ProxyURL.substr(r.ProxyURL.rfind(':') + 1));
  const std::string file = et::slurp(h.at("proxies.json"));
  EXPECT_FALSE(routes::dropRoute(*h.m, "claude"));
  EXPECT_FALSE(et::port_open(mainPort));
  EXPECT_EQ(et::slurp(h.at("proxies.json")), file);
}


// An engine registry whose processes on an old route are counted by a script of reports.
class ScriptedRefresher : public Executor, public executor::RouteRefresher {
 public:
  executor::RunResult Run(const base::Context&, const executor::Request&, const executor::OutputFunc&) override {
    return {};
  }
  std::map<std::string, int> RefreshRoutes() override {
    std::unique_lock l(mu);
    calls++;
    cv.notify_all();
    if (script.empty()) return {};
    auto r = script.front();
    if (script.size() > 1) script.erase(script.begin());
    return r;
  }
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::map<std::string, int>> script;
  int calls = 0;
};

struct SweepHome {
  std::chrono::milliseconds saved = routes::sweepInterval();
  std::shared_ptr<ScriptedRefresher> exec = std::make_shared<ScriptedRefresher>();
  std::optional<TableHome> h;
  explicit SweepHome(std::chrono::milliseconds every) {
    routes::sweepInterval() = every;
    h.emplace("", exec);
  }
  ~SweepHome() {
    h.reset();
    routes::sweepInterval() = saved;
  }
  // The "proxyRoutes" frames' stale counts of claude, until `n` frames came.
  std::vector<int> staleFrames(size_t n) {
    std::vector<int> out;
    for (int i = 0; i < 500 && out.size() < n; ++i) {
      for (const auto& f : h->a.take())
        if (f.type == "proxyRoutes") out.push_back(int(f.proxyRoutes->effective->at("claude").stale));
      if (out.size() < n) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return out;
  }
  bool running() {
    auto st = routes::routeStale(*h->m);
    return !st || !st->empty();
  }
};

TEST(RouteSweep, ReportsUntilNothingIsLeft) {
  SweepHome s(std::chrono::milliseconds(50));
  s.exec->script = {{{"claude", 2}}, {{"claude", 2}}, {{"claude", 1}}, {}};
  routes::sweepRoutes(*s.h->m);
  EXPECT_EQ(s.staleFrames(3), (std::vector<int>{2, 1, 0})) << "a frame only when the count changes";
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  std::lock_guard l(s.exec->mu);
  EXPECT_EQ(s.exec->calls, 4) << "the loop ends with the empty report";
  EXPECT_TRUE(s.h->a.take().empty());
}

TEST(RouteSweep, NothingLeftSendsNothing) {
  SweepHome s(std::chrono::milliseconds(50));
  routes::sweepRoutes(*s.h->m);
  {
    std::unique_lock l(s.exec->mu);
    ASSERT_TRUE(s.exec->cv.wait_for(l, std::chrono::seconds(10), [&] { return s.exec->calls >= 1; }));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_TRUE(s.h->a.take().empty());
  std::lock_guard l(s.exec->mu);
  EXPECT_EQ(s.exec->calls, 1);
}

TEST(RouteSweep, AnotherChangeIsSweptAtOnceAndTheEndStopsTheLoop) {
  SweepHome s(std::chrono::hours(1));
  s.exec->script = {{{"claude", 1}}};
  routes::sweepRoutes(*s.h->m);
  EXPECT_EQ(s.staleFrames(1), std::vector<int>{1});
  // The loop now waits an hour; a new change runs the next pass at once.
  routes::sweepRoutes(*s.h->m);
  {
    std::unique_lock l(s.exec->mu);
    EXPECT_TRUE(s.exec->cv.wait_for(l, std::chrono::seconds(10), [&] { return s.exec->calls >= 2; }));
  }
  // The Manager's end ends the waiting loop (its destructor waits for it).
  s.h.reset();
}

// A stand-in engine fetching through its HTTPS_PROXY with a CONNECT tunnel, as an engine's
// turn does; the answer's body, or curl's complaint. The name is the proxy's to resolve
// (its own hosts file points it at the loopback origin): loopback targets never leave
// through the upstream.
std::string fetchThrough(const executor::NetRoute& r, int port, const std::string& dir) {
  base::ProcessSpec invocation;
  invocation.argv = {"sh", "-c",
               "curl -s -S --max-time 10 --noproxy '' --proxytunnel -x \"$HTTPS_PROXY\" "
               "\"http://api.example.test:$PORT/\" > \"$OUT/body\" 2>&1"};
  base::Environ env = r.environ();
  env.set("PORT", std::to_string(port));
  env.set("OUT", dir);
  invocation.env = env;
  auto p = base::Process::start(invocation);
  if (!p) return "start: " + p.error().message();
  (void)p->wait(base::Context::Background());
  return et::slurp(dir + "/body");
}

// Answers every request with "up".
et::LoopServer origin() {
  return et::LoopServer([](int fd) {
    char buf[4096];
    (void)::read(fd, buf, sizeof buf);
    const std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nup";
    (void)::write(fd, reply.data(), reply.size());
  });
}

TEST(NetWatch, AFailingProxyIsToldOncePerTurn) {
  TableHome h;
  auto server = origin();
  std::optional<et::Daemon> proxy = et::start_tinyproxy(h.dir.path(), {.hosts_file = et::hosts_file()});
  auto saved = h.save(entry("127.0.0.1", proxy->port()));
  ASSERT_EQ(only(saved), "proxyRoutes");
  ASSERT_EQ(only(h.route("default", "", viaProxy(saved[0].proxyId))), "proxyRoutes");
  executor::NetRoute r = routes::netRoute(*h.m, "claude");
  ASSERT_FALSE(r.Err);
  ASSERT_EQ(fetchThrough(r, server.port(), h.dir.path()), "up");
  ASSERT_TRUE(turnHooks().watchNet);

  // Earlier failures of the relay do not count for a new turn.
  proxy.reset();
  (void)fetchThrough(r, server.port(), h.dir.path());
  (void)fetchThrough(r, server.port(), h.dir.path());
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  auto look = turnHooks().watchNet(*h.m, "claude", "zh-Hans");
  EXPECT_EQ(look(), "");
  (void)fetchThrough(r, server.port(), h.dir.path());
  EXPECT_EQ(look(), "\n⚠️ 这个账号的代理连不上,正在重试。没有改走直连;等代理恢复,或者到「设置 → 网络 → 代理」换一个。\n")
      << "a new failure in this turn after the earlier ones";
  (void)fetchThrough(r, server.port(), h.dir.path());
  EXPECT_EQ(look(), "") << "once per turn";

  auto eff = routes::proxyRoutes(*h.m).effective->at("claude");
  EXPECT_EQ(eff.errKind, "unreachable");
  EXPECT_GT(eff.lastErr, 0);

  // An account without a relay: nothing to tell.
  auto other = turnHooks().watchNet(*h.m, "codex", "zh-Hans");
  EXPECT_EQ(other(), "");
}

TEST(NetWatch, TwoFailuresInATurnAndAWrongLogin) {
  TableHome h;
  auto server = origin();
  auto proxy = et::start_tinyproxy(h.dir.path(), {.user = "u", .pass = "right", .hosts_file = et::hosts_file()});
  auto saved = h.save(entry("127.0.0.1", proxy.port(), "u", "wrong"));
  ASSERT_EQ(only(saved), "proxyRoutes");
  ASSERT_EQ(only(h.route("default", "", viaProxy(saved[0].proxyId))), "proxyRoutes");
  executor::NetRoute r = routes::netRoute(*h.m, "claude");
  ASSERT_FALSE(r.Err);
  auto look = turnHooks().watchNet(*h.m, "claude", "zh-Hans");
  EXPECT_NE(fetchThrough(r, server.port(), h.dir.path()), "up");
  EXPECT_EQ(look(), "") << "one failure is no finding";
  (void)fetchThrough(r, server.port(), h.dir.path());
  EXPECT_EQ(look(),
            "\n⚠️ 这个账号的代理不认用户名或密码,连不出去。没有改走直连;到「设置 → 网络 → 代理」改好,它会自己接着重试。\n");
  EXPECT_EQ(routes::proxyRoutes(*h.m).effective->at("claude").errKind, "auth");
  EXPECT_EQ(routes::netDownLine("en", &egress::ErrWrongType).substr(0, 9), "\n⚠️ T");
}

// A REALITY node on Debian's v2ray (found through dpkg's records): the turn is told which
// feature the core lacks and what to install, not that the proxy is down.
TEST(NetWatch, ANodeThePackagedCoreCannotCarryIsNamed) {
  if (::access("/usr/bin/v2ray", X_OK) != 0 || !std::filesystem::exists("/var/lib/dpkg/info/v2ray.list"))
    GTEST_SKIP() << "v2ray is not installed";
  TempDir home;
  auto pool = std::make_shared<egress::xrayPool>(egress::xrayOptions{.dpkg_dir = "/var/lib/dpkg"}, egress::xrayAssets{},
                                                 std::vector<std::string>{});
  pool->SetNodeHome(home.path());
  egress::setPoolForTest(pool);
  auto server = origin();
  TableHome h(fmt::format(
      R"({{"version":1,"proxies":[{{"id":"pr","scheme":"vless","host":"127.0.0.1","port":{0},"node":{{"proto":"vless",)"
      R"("server":"127.0.0.1","port":{0},"id":"b831381d-6324-4d53-ad4f-8cda48b30811","flow":"xtls-rprx-vision",)"
      R"("net":"tcp","security":"reality","sni":"a.example.test","pbk":"{1}"}}}}],)"
      R"("default":{{"mode":"proxy","proxyId":"pr"}}}})",
      server.port(), std::string(43, 'k')));
  executor::NetRoute r = routes::netRoute(*h.m, "claude");
  ASSERT_FALSE(r.Err) << r.Err->message();
  auto en = turnHooks().watchNet(*h.m, "claude", "en");
  auto zh = turnHooks().watchNet(*h.m, "claude", "zh-Hans");
  EXPECT_NE(fetchThrough(r, server.port(), h.dir.path()), "up");
  EXPECT_NE(fetchThrough(r, server.port(), h.dir.path()), "up");
  auto core = pool->ensureCore(base::Context::Background());
  ASSERT_TRUE(core);
  EXPECT_EQ(en(), fmt::format("\n⚠️ This account's node needs REALITY, which this computer's node component ({}) does "
                              "not have, so it can't connect. It did not switch to a direct connection; install Xray "
                              "from the system's packages and try again, or choose another node.\n",
                              core->label()));
  EXPECT_EQ(zh(), fmt::format("\n⚠️ 这个账号走的节点要用 REALITY,这台电脑上的节点组件({})没有这个功能,连不出去。没有改走直连;"
                              "用系统的软件包装上 Xray 再试,或者换一个节点。\n",
                              core->label()));
  EXPECT_EQ(pool->procCount(), 0u) << "nothing was started for it";
  egress::setPoolForTest(nullptr);
}

}  // namespace
}  // namespace zvt::window
