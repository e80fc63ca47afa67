// Kills the server (SIGKILL) right after the acknowledgement of each kind of change, then
// reads windows.json and groups.json as they are on disk: the change must be there, both
// files must parse, every member's window must be in the window list, and the next start
// must show every window and member the files hold; providers and key accounts are added and
// removed the same way. Run by hand:
//   crash_bench            (CRASH_ROUNDS per kind, default 20; CRASH_KINDS=a,b runs only those;
//                           the server from ZVT_BIN or the build)
// Prints, per kind, how many acknowledged changes were missing after the kill.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>

#include "zvt/e2e_fixture.hpp"

namespace {

using namespace zvt;
using namespace zvt::e2e;

const bool kBinSet = [] { return ::setenv("ZVT_BIN", ZVT_BUILT_BIN, 0) == 0; }();

int rounds() {
  if (const char* s = std::getenv("CRASH_ROUNDS")) return std::max(1, std::atoi(s));
  return 20;
}

const json::array& arrayAt(const json::object& o, const char* key) {
  static const json::array none;
  const auto* a = o.if_contains(key);
  return a && a->is_array() ? a->as_array() : none;
}

const json::array& arrayAt(const json::value& v, const char* key) {
  static const json::array none;
  return v.is_object() ? arrayAt(v.as_object(), key) : none;
}

json::value readJson(const std::string& path, bool& ok) {
  auto text = base::read_file(path);
  ok = true;
  if (!text) return json::value();  // none yet
  json::error_code ec;
  json::value v = json::parse(*text, ec);
  ok = !ec;
  return v;
}

// What the files must hold: windows by id with their titles, groups with their members.
struct Want {
  std::map<std::string, std::string> windows;  // id -> title
  std::vector<std::string> order;               // wanted front of the list, when set
  std::map<std::string, std::string> groups;   // id -> title
  std::map<std::string, std::set<std::string>> members;  // group id -> member ids
  std::map<std::string, std::string> memberWindow;      // member id -> window id
  std::set<std::string> providers;
  std::set<std::string> accounts;  // key accounts signed in
  std::set<std::string> memories;  // names saved to the memory library
};

struct Disk {
  bool ok = true;
  std::map<std::string, std::string> windows;
  std::vector<std::string> order;
  std::map<std::string, std::string> groups;
  std::map<std::string, std::set<std::string>> members;
  std::set<std::string> memberWindows;
  std::set<std::string> providers;
  std::set<std::string> accounts;
};

Disk readDisk(const zvt::testing::TempHome& home) {
  Disk d;
  bool ok1 = true, ok2 = true;
  json::value w = readJson(home.state_dir() + "/windows.json", ok1);
  json::value g = readJson(home.state_dir() + "/groups.json", ok2);
  bool ok3 = true;
  json::value p = readJson(home.state_dir() + "/providers.json", ok3);
  bool ok4 = true;
  json::value e = readJson(home.state_dir() + "/engines.json", ok4);
  d.ok = ok1 && ok2 && ok3 && ok4;
  if (e.is_array())
    for (const auto& a : e.as_array())
      if (a.is_object()) d.accounts.insert(str(a.as_object(), "id"));
  for (const auto& e : arrayAt(p, "providers")) d.providers.insert(str(e.as_object(), "id"));
  if (w.is_array())
    for (const auto& e : w.as_array()) {
      const auto& o = e.as_object();
      d.windows[str(o, "id")] = str(o, "title");
      d.order.push_back(str(o, "id"));
    }
  if (g.is_object() && g.as_object().contains("groups"))
    for (const auto& e : arrayAt(g, "groups")) {
      const auto& o = e.as_object();
      d.groups[str(o, "id")] = str(o, "title");
      auto& ms = d.members[str(o, "id")];
      for (const auto& m : arrayAt(e, "members")) {
        ms.insert(str(m.as_object(), "id"));
        d.memberWindows.insert(str(m.as_object(), "windowId"));
      }
    }
  return d;
}

// A saved memory must be the whole transcript, never a cut one.
void missingMemories(const Want& want, const zvt::testing::TempHome& home, const std::string& transcript,
                     std::vector<std::string>& out) {
  for (const auto& name : want.memories)
    if (base::read_file(home.state_dir() + "/memories/" + name + ".jsonl").value_or("") != transcript)
      out.push_back("memory " + name);
}

std::vector<std::string> missing(const Want& want, const Disk& d) {
  std::vector<std::string> out;
  if (!d.ok) out.push_back("a state file does not parse");
  for (const auto& [id, title] : want.windows) {
    auto it = d.windows.find(id);
    if (it == d.windows.end()) out.push_back("window " + id);
    else if (it->second != title) out.push_back("title of " + id);
  }
  for (const auto& [id, t] : d.windows)
    if (!want.windows.contains(id)) out.push_back("closed window " + id + " is back");
  for (size_t i = 0; i < want.order.size(); i++)
    if (i >= d.order.size() || d.order[i] != want.order[i]) {
      out.push_back("order");
      break;
    }
  for (const auto& [id, title] : want.groups) {
    auto it = d.groups.find(id);
    if (it == d.groups.end()) out.push_back("group " + id);
    else if (it->second != title) out.push_back("title of " + id);
  }
  for (const auto& [id, t] : d.groups)
    if (!want.groups.contains(id)) out.push_back("deleted group " + id + " is back");
  for (const auto& [gid, ms] : want.members)
    for (const auto& m : ms)
      if (!d.members.contains(gid) || !d.members.at(gid).contains(m)) out.push_back("member " + m);
  for (const auto& [gid, ms] : d.members)
    for (const auto& m : ms)
      if (!want.members.contains(gid) || !want.members.at(gid).contains(m))
        out.push_back("removed member " + m + " is back");
  for (const auto& id : want.providers)
    if (!d.providers.contains(id)) out.push_back("provider " + id);
  for (const auto& id : d.providers)
    if (!want.providers.contains(id)) out.push_back("removed provider " + id + " is back");
  for (const auto& id : want.accounts)
    if (!d.accounts.contains(id)) out.push_back("account " + id);
  for (const auto& id : d.accounts)
    if (id.starts_with("grok-") && !want.accounts.contains(id)) out.push_back("signed-out account " + id + " is back");
  for (const auto& w : d.memberWindows)
    if (!d.windows.contains(w)) out.push_back("member window " + w + " not in windows.json");
  return out;
}

bool holdsWindow(const json::object& f, const std::string& id, const std::string& title = "") {
  if (str(f, "type") != "windows") return false;
  for (const auto& e : arrayAt(f, "windows"))
    if (str(e.as_object(), "id") == id) return title.empty() || str(e.as_object(), "title") == title;
  return false;
}

TEST(Crash, EveryAcknowledgedChangeSurvivesAKill) {
  const int n = rounds();
  zvt::testing::TempHome home;
  const std::string project = home.path() + "/project";
  std::filesystem::create_directories(project);
  Want want;
  std::map<std::string, int> lost, dropped;
  int serial = 0;
  bool first = true;
  const std::vector<std::string> kinds = {"newWindow", "renameWindow", "reorderWindows", "closeWindow", "groupCreate",
                                          "groupUpdate", "memberAdd",   "memberRemove",  "groupDelete", "addProvider",
                                          "removeProvider", "keySignIn", "signOut", "memorySave"};
  // The conversation memorySave copies: big enough that a cut copy shows.
  const std::string sid = "5f0c2d7e-8a41-4b9e-9c3a-2e6f1b7d4a90";
  std::string transcript;
  for (int i = 0; transcript.size() < (1u << 20); i++)
    transcript += R"({"type":"user","uuid":"u)" + std::to_string(i) + R"(","message":{"role":"user","content":")" +
                  std::string(200, 'a' + i % 26) + "\"}}\n";
  std::set<std::string> only;
  if (const char* sel = std::getenv("CRASH_KINDS"))
    for (std::string_view rest = sel; !rest.empty();) {
      auto comma = rest.find(',');
      only.insert(std::string(rest.substr(0, comma)));
      rest = comma == std::string_view::npos ? "" : rest.substr(comma + 1);
    }
  for (const auto& kind : kinds) {
    if (!only.empty() && !only.contains(kind)) continue;
    for (int r = 0; r < n; r++) {
      auto s = std::make_unique<Server>(home, first ? FAKEENGINE_BIN : "");
      first = false;
      ASSERT_TRUE(s->start()) << s->log();
      auto [ctx, cancel] = base::Context::Background().with_timeout(60s);
      {
        Client c(*s, ctx);
        ASSERT_TRUE(c.c);
        // At start: every window and member the files hold is shown.
        auto wf = c.type("windows");
        ASSERT_TRUE(wf);
        for (const auto& [id, t] : want.windows)
          if (!holdsWindow(*wf, id)) dropped[kind]++;
        ASSERT_TRUE(c.send({{"type", "groupList"}, {"reqId", "gl"}}));
        auto gl = c.reply("gl");
        ASSERT_TRUE(gl);
        std::set<std::string> shownMembers;
        for (const auto& g : arrayAt(*gl, "groups"))
          for (const auto& m : arrayAt(g, "members")) shownMembers.insert(str(m.as_object(), "id"));
        for (const auto& [gid, ms] : want.members)
          for (const auto& m : ms)
            if (!shownMembers.contains(m)) dropped[kind]++;

        const std::string k = std::to_string(++serial);
        bool acked = false;
        if (kind == "newWindow") {
          std::string id = "w" + k;
          c.send({{"type", "newWindow"}, {"windowId", id}, {"dir", project}, {"title", "T" + k}});
          acked = c.until([&](const json::object& f) { return holdsWindow(f, id); }).has_value();
          if (acked) want.windows[id] = "T" + k;
        } else if (kind == "renameWindow" || kind == "closeWindow") {
          std::string id;
          for (const auto& [w, t] : want.windows)
            if (!w.starts_with("member:")) id = w;
          if (kind == "renameWindow") {
            c.send({{"type", "renameWindow"}, {"windowId", id}, {"payload", "R" + k}});
            acked = c.until([&](const json::object& f) { return holdsWindow(f, id, "R" + k); }).has_value();
            if (acked) want.windows[id] = "R" + k;
          } else {
            c.send({{"type", "closeWindow"}, {"windowId", id}});
            acked = c.until([&](const json::object& f) { return str(f, "type") == "windows" && !holdsWindow(f, id); })
                        .has_value();
            if (acked) {
              want.windows.erase(id);
              want.order.clear();
            }
          }
        } else if (kind == "reorderWindows") {
          json::array order;
          std::vector<std::string> ids;
          for (const auto& [w, t] : want.windows) ids.push_back(w);
          std::rotate(ids.begin(), ids.begin() + (r % ids.size()), ids.end());
          for (const auto& id : ids) order.push_back(json::value(id));
          c.send({{"type", "reorderWindows"}, {"order", order}});
          acked = c.until([&](const json::object& f) {
                     return str(f, "type") == "windows" && !arrayAt(f, "windows").empty() &&
                            str(arrayAt(f, "windows")[0].as_object(), "id") == ids[0];
                   }).has_value();
          if (acked) want.order = {ids[0]};
        } else if (kind == "groupCreate") {
          c.send({{"type", "groupCreate"}, {"reqId", "g" + k}, {"title", "G" + k}, {"dir", project}});
          auto a = c.reply("g" + k);
          acked = a && str(*a, "type") == "groupCreated";
          if (acked) want.groups[str(*a, "groupId")] = "G" + k, want.members[str(*a, "groupId")];
        } else if (kind == "groupUpdate") {
          std::string gid = want.groups.begin()->first;
          c.send({{"type", "groupUpdate"}, {"reqId", "u" + k}, {"groupId", gid}, {"title", "U" + k}});
          acked = c.until([&](const json::object& f) {
                     if (str(f, "type") != "groups") return false;
                     for (const auto& g : arrayAt(f, "groups"))
                       if (str(g.as_object(), "id") == gid && str(g.as_object(), "title") == "U" + k) return true;
                     return false;
                   }).has_value();
          if (acked) want.groups[gid] = "U" + k;
        } else if (kind == "memberAdd") {
          std::string gid = want.groups.begin()->first;
          c.send({{"type", "memberAdd"}, {"reqId", "m" + k}, {"groupId", gid},
                  {"member", json::object{{"name", "M" + k}}}});
          auto a = c.reply("m" + k);
          acked = a && str(*a, "type") == "memberAdded";
          if (acked) {
            want.members[gid].insert(str(*a, "memberId"));
            want.windows[str(*a, "windowId")] = "M" + k;
            want.memberWindow[str(*a, "memberId")] = str(*a, "windowId");
          }
        } else if (kind == "memberRemove") {
          std::string gid = want.groups.begin()->first;
          std::string mid = *want.members[gid].begin();
          c.send({{"type", "memberRemove"}, {"reqId", "x" + k}, {"groupId", gid}, {"memberId", mid}});
          acked = c.until([&](const json::object& f) {
                     if (str(f, "type") != "groups") return false;
                     for (const auto& g : arrayAt(f, "groups"))
                       if (str(g.as_object(), "id") == gid)
                         for (const auto& m : arrayAt(g, "members"))
                           if (str(m.as_object(), "id") == mid) return false;
                     return true;
                   }).has_value();
          if (acked) {
            // The member's window closes with it.
            want.members[gid].erase(mid);
            want.windows.erase(want.memberWindow[mid]);
          }
        } else if (kind == "groupDelete") {
          std::string gid = want.groups.rbegin()->first;
          c.send({{"type", "groupDelete"}, {"reqId", "d" + k}, {"groupId", gid}});
          acked = c.until([&](const json::object& f) {
                     if (str(f, "type") != "groups") return false;
                     for (const auto& g : arrayAt(f, "groups"))
                       if (str(g.as_object(), "id") == gid) return false;
                     return true;
                   }).has_value();
          if (acked) {
            for (const auto& [w, t] : std::map<std::string, std::string>(want.windows))
              if (t.starts_with("M")) want.windows.erase(w);  // its member windows close with it
            want.groups.erase(gid);
            want.members.erase(gid);
          }
        }
        if (kind == "addProvider") {
          c.send({{"type", "addProvider"}, {"reqId", "p" + k},
                  {"provider", json::object{{"preset", "custom"}, {"baseUrl", "http://127.0.0.1:9"},
                                            {"apiKey", "sk-crash-" + k + "-0123456789"}}}});
          auto a = c.reply("p" + k);
          acked = a && str(*a, "type") == "providers";
          if (acked) {
            std::set<std::string> shown;
            for (const auto& e : arrayAt(*a, "providers")) shown.insert(str(e.as_object(), "id"));
            for (const auto& id : shown)
              if (!want.providers.contains(id)) want.providers.insert(id);
          }
        } else if (kind == "removeProvider") {
          std::string id = *want.providers.begin();
          c.send({{"type", "removeProvider"}, {"reqId", "q" + k}, {"providerId", id}});
          auto a = c.reply("q" + k);
          acked = a && str(*a, "type") == "providers";
          if (acked) want.providers.erase(id);
        }
        if (kind == "keySignIn") {
          c.send({{"type", "accountLoginSubmit"}, {"reqId", "a" + k}, {"accountId", "grok"},
                  {"payload", "xai-crash-" + k}});
          auto a = c.reply("a" + k);
          acked = a && str(*a, "type") == "aiAccounts";
          if (acked)
            for (const char* list : {"accounts", "moreAccounts"})
              for (const auto& e : arrayAt(*a, list))
                if (auto id = str(e.as_object(), "id"); id.starts_with("grok-")) want.accounts.insert(id);
        } else if (kind == "signOut") {
          ASSERT_FALSE(want.accounts.empty()) << "signOut runs after keySignIn";
          std::string id = *want.accounts.begin();
          c.send({{"type", "accountLogout"}, {"reqId", "o" + k}, {"payload", id}});
          auto a = c.reply("o" + k);
          acked = a && str(*a, "type") == "aiAccounts";
          if (acked) want.accounts.erase(id);
          else if (a) std::printf("  signOut: %s\n", json::serialize(*a).c_str());
        }
        if (kind == "memorySave") {
          if (!want.windows.contains("mem")) {
            const std::string folder = claudeProjectDir(home, project);
            std::filesystem::create_directories(folder);
            ASSERT_TRUE(base::write_file_atomic(folder + "/" + sid + ".jsonl", transcript, 0600));
            c.send({{"type", "newWindow"}, {"windowId", "mem"}, {"dir", project}, {"title", "Mem"}, {"session", sid}});
            ASSERT_TRUE(c.until([&](const json::object& f) { return holdsWindow(f, "mem"); }));
            want.windows["mem"] = "Mem";
          }
          c.send({{"type", "memorySave"}, {"reqId", "m" + k}, {"windowId", "mem"}});
          auto a = c.reply("m" + k);
          acked = a && str(*a, "type") == "memoryLib" && !str(*a, "data").empty();
          if (acked) want.memories.insert(str(*a, "data"));
          else if (a) std::printf("  memorySave: %s\n", json::serialize(*a).c_str());
        }
        ASSERT_TRUE(acked) << kind << " round " << r;
        ::kill(s->pid(), SIGKILL);
      }
      s.reset();
      auto gaps = missing(want, readDisk(home));
      missingMemories(want, home, transcript, gaps);
      if (kind == "groupDelete") {
        // Member windows close after the group is gone; only the group is checked here.
        std::erase_if(gaps, [](const std::string& g) { return g.starts_with("window ") || g.starts_with("closed window"); });
        Disk d = readDisk(home);
        want.windows = d.windows;
      }
      lost[kind] += static_cast<int>(gaps.size());
      for (const auto& g : gaps) std::printf("  %s round %d: %s\n", kind.c_str(), r, g.c_str());
    }
  }
  int total = 0;
  for (const auto& k : kinds) {
    if (!only.empty() && !only.contains(k)) continue;
    std::printf("%-15s %d rounds: %d lost after the kill, %d dropped at the next start\n", k.c_str(), n, lost[k],
                dropped[k]);
    total += lost[k] + dropped[k];
  }
  EXPECT_EQ(total, 0);
}

}  // namespace
