// Kills the server (SIGKILL) right after the acknowledgement of each kind of change, then
// reads windows.json and groups.json as they are on disk: the change must be there, both
// files must parse, every member's window must be in the window list, and the next start
// must show every window and member the files hold; providers and key accounts are added and
// removed the same way. Run by hand:
//   crash_bench            (CRASH_ROUNDS per kind, default 20; CRASH_KINDS=a,b runs only those;
//                           the server from ZVT_BIN or the build)
// Prints, per kind, how many acknowledged changes were missing after the kill.
//
// A second case kills the server at a random moment while several clients change windows
// and groups at once (CRASH_RANDOM_ROUNDS rounds, default 10; CRASH_CLIENTS clients, default
// 7; CRASH_SEED to repeat a run) and counts the acknowledged states the files lost and the
// places where groups.json and windows.json disagree.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include "zvt/e2e_fixture.hpp"

namespace {

using namespace zvt;
using namespace zvt::e2e;

// Both tests here run a real server on a temporary home, keep in memory what it acknowledged, kill
// it and compare that record with the JSON files left on disk. The home is reused from round to
// round, so each start loads what the last kill left. The first test drives one client through the
// kinds of change in a fixed order and keeps its record in Want; missing() does the comparison.
// The second runs churn on several threads that share an Acked behind its mutex, with ids whose
// outcome is open held in unsure, and after a round it takes its record anew from disk. This
// constant sets ZVT_BIN before main, and a value already in the environment wins.
const bool kBinSet = [] { return ::setenv("ZVT_BIN", ZVT_BUILT_BIN, 0) == 0; }();

// Text that is not a number reads as 0 and is raised to 1, so a set variable never gives a run
// without rounds.
int rounds() {
  if (const char* s = std::getenv("CRASH_ROUNDS")) return std::max(1, std::atoi(s));
  return 20;
}

// A missing key or a value of another type yields a shared empty array, so callers can loop over
// the result without a check. Otherwise the reference points into the object passed in and lives
// no longer than it does.
const json::array& arrayAt(const json::object& o, const char* key) {
  static const json::array none;
  const auto* a = o.if_contains(key);
  return a && a->is_array() ? a->as_array() : none;
}

const json::array& arrayAt(const json::value& v, const char* key) {
  static const json::array none;
  return v.is_object() ? arrayAt(v.as_object(), key) : none;
}

// A file that does not exist counts as fine and gives null, since a home starts without these
// files. ok turns false just for text that does not parse, and it is set afresh on each call.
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
  // Checked as a prefix of the order on disk. The test puts at most one id here, the window it
  // moved to the front.
  std::vector<std::string> order;               // wanted front of the list, when set
  std::map<std::string, std::string> groups;   // id -> title
  std::map<std::string, std::set<std::string>> members;  // group id -> member ids
  // Filled from the memberAdded reply, so that memberRemove can tell which window goes with the
  // member.
  std::map<std::string, std::string> memberWindow;      // member id -> window id
  std::set<std::string> providers;
  std::set<std::string> accounts;  // key accounts signed in
  std::set<std::string> memories;  // names saved to the memory library
  // Windows of removed members: the member leaves groups.json before its window leaves
  // windows.json, and a window a kill left is closed by the next start.
  std::set<std::string> mayStay;
};

// The disk's side of the comparison with Want. memberWindows is a flat set, as it serves just to
// check that groups.json names no window that windows.json lacks.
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

// Reads the four state files into one Disk. The shapes differ: windows.json and engines.json are
// arrays at the top, while groups and providers sit under a key of their object. A file that is
// absent leaves its sets empty and ok true.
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
      // The position in the array is the window order, which the map above does not keep.
      d.order.push_back(str(o, "id"));
    }
  if (g.is_object() && g.as_object().contains("groups"))
    for (const auto& e : arrayAt(g, "groups")) {
      const auto& o = e.as_object();
      d.groups[str(o, "id")] = str(o, "title");
      // Indexing makes the entry even for a group without members, so such a group still appears
      // in members with an empty set.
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
  // A file that is absent reads as empty and so differs from the transcript, which is never empty;
  // lost and cut memories are reported alike.
  for (const auto& name : want.memories)
    if (base::read_file(home.state_dir() + "/memories/" + name + ".jsonl").value_or("") != transcript)
      out.push_back("memory " + name);
}

// Compares in both directions: what was acknowledged must be on disk, and what was removed must
// not be. Each gap becomes one line of text, and an empty result means that record and files
// agree.
std::vector<std::string> missing(const Want& want, const Disk& d) {
  std::vector<std::string> out;
  if (!d.ok) out.push_back("a state file does not parse");
  for (const auto& [id, title] : want.windows) {
    auto it = d.windows.find(id);
    if (it == d.windows.end()) out.push_back("window " + id);
    else if (it->second != title) out.push_back("title of " + id);
  }
  // The reverse check: a window on disk that the record does not hold was closed earlier, unless
  // mayStay excuses it.
  for (const auto& [id, t] : d.windows)
    if (!want.windows.contains(id) && !want.mayStay.contains(id)) out.push_back("closed window " + id + " is back");
  // Windows after the wanted prefix may stand in any order. With order {w5}, a disk order of w5,
  // w1 passes and w1, w5 gives one gap; the break keeps a shifted list from being reported once
  // per position.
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
  // Accounts are recorded in want only when their id starts with grok-, so other entries of
  // engines.json must be passed over here or they would look like accounts that came back.
  for (const auto& id : d.accounts)
    if (id.starts_with("grok-") && !want.accounts.contains(id)) out.push_back("signed-out account " + id + " is back");
  // Checks the two files against each other, not against the record, so it also finds a member
  // whose window was never written.
  for (const auto& w : d.memberWindows)
    if (!d.windows.contains(w)) out.push_back("member window " + w + " not in windows.json");
  return out;
}

// The first entry with this id decides, and an empty title accepts whatever title it has. Frames
// of another type give false, so a caller waiting for a window to vanish must test the type
// itself, or an unrelated frame would pass as the closing.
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
  // Lives through all kinds and rounds. Later kinds work on the objects that earlier ones made,
  // and each comparison covers everything acknowledged so far, not just the latest change.
  Want want;
  // lost counts gaps in the files after a kill, dropped counts what a start did not show. A start
  // is charged to the kind about to run, so the first start of renameWindow reports on the last
  // kill of newWindow.
  std::map<std::string, int> lost, dropped;
  int serial = 0;
  bool first = true;
  // The order matters. Renaming and closing need windows, the member kinds need a group, and
  // removeProvider and signOut need what addProvider and keySignIn left. With equal rounds the
  // makers supply enough: 20 windows made, then 20 closed. A selection through CRASH_KINDS must
  // therefore include the makers of what it uses.
  const std::vector<std::string> kinds = {"newWindow", "renameWindow", "reorderWindows", "closeWindow", "groupCreate",
                                          "groupUpdate", "memberAdd",   "memberRemove",  "groupDelete", "addProvider",
                                          "removeProvider", "keySignIn", "signOut", "memorySave"};
  // The conversation memorySave copies: big enough that a cut copy shows.
  const std::string sid = "5f0c2d7e-8a41-4b9e-9c3a-2e6f1b7d4a90";
  std::string transcript;
  // Adds lines of roughly 270 bytes until the text reaches 1 MiB, 1,048,576 bytes, which takes
  // about 3,900 lines. The number and the changing letter make neighbouring lines differ.
  for (int i = 0; transcript.size() < (1u << 20); i++)
    transcript += R"({"type":"user","uuid":"u)" + std::to_string(i) + R"(","message":{"role":"user","content":")" +
                  std::string(200, 'a' + i % 26) + "\"}}\n";
  // Left empty, this selects all kinds.
  std::set<std::string> only;
  if (const char* sel = std::getenv("CRASH_KINDS"))
    for (std::string_view rest = sel; !rest.empty();) {
      // Cuts one name per pass: "a,b" gives "a" with "b" left, then finds no comma, takes "b"
      // whole and empties rest, which ends the loop. Names are matched exactly, so a space after a
      // comma would become part of the name.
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
        // The client lives in an inner block so that it is gone before the server object it was
        // made from is reset below.
        Client c(*s, ctx);
        ASSERT_TRUE(c.c);
        // At start: every window and member the files hold is shown.
        auto wf = c.type("windows");
        ASSERT_TRUE(wf);
        // Just the presence of the window is checked at the start; its title is compared with the
        // file after the kill.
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

        // The counter runs on across kinds, so ids, titles and request ids do not repeat. In a
        // full run with 20 rounds newWindow makes w1 to w20 and the first rename gives the title
        // R21.
        const std::string k = std::to_string(++serial);
        bool acked = false;
        if (kind == "newWindow") {
          std::string id = "w" + k;
          c.send({{"type", "newWindow"}, {"windowId", id}, {"dir", project}, {"title", "T" + k}});
          // The acknowledgement of a new window is a window list that names it, not a reply to a
          // request id.
          acked = c.until([&](const json::object& f) { return holdsWindow(f, id); }).has_value();
          if (acked) want.windows[id] = "T" + k;
        } else if (kind == "renameWindow" || kind == "closeWindow") {
          // The loop keeps the last match in the map's text order, where w9 comes after w10 and
          // w20. With w1 to w20 each rename therefore hits w9, and closing takes w9 first, then
          // w8.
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
              // The closed window may be the one that was moved to the front, so nothing is
              // claimed about the order from here on.
              want.order.clear();
            }
          }
        } else if (kind == "reorderWindows") {
          json::array order;
          std::vector<std::string> ids;
          for (const auto& [w, t] : want.windows) ids.push_back(w);
          // Brings another id to the front as r grows: from w1, w10, w11 round 1 makes w10, w11,
          // w1. The remainder needs at least one window in the record.
          std::rotate(ids.begin(), ids.begin() + (r % ids.size()), ids.end());
          for (const auto& id : ids) order.push_back(json::value(id));
          c.send({{"type", "reorderWindows"}, {"order", order}});
          acked = c.until([&](const json::object& f) {
                     return str(f, "type") == "windows" && !arrayAt(f, "windows").empty() &&
                            str(arrayAt(f, "windows")[0].as_object(), "id") == ids[0];
                   }).has_value();
          // The acknowledgement showed just the first place, so just that much is demanded of the
          // disk.
          if (acked) want.order = {ids[0]};
        } else if (kind == "groupCreate") {
          c.send({{"type", "groupCreate"}, {"reqId", "g" + k}, {"title", "G" + k}, {"dir", project}});
          auto a = c.reply("g" + k);
          acked = a && str(*a, "type") == "groupCreated";
          // The bare index expression creates an empty member set for the new group.
          if (acked) want.groups[str(*a, "groupId")] = "G" + k, want.members[str(*a, "groupId")];
        } else if (kind == "groupUpdate") {
          std::string gid = want.groups.begin()->first;
          c.send({{"type", "groupUpdate"}, {"reqId", "u" + k}, {"groupId", gid}, {"title", "U" + k}});
          // Waits for a group list with both this id and the new title, so a list sent before the
          // update does not count as its acknowledgement.
          acked = c.until([&](const json::object& f) {
                     if (str(f, "type") != "groups") return false;
                     for (const auto& g : arrayAt(f, "groups"))
                       if (str(g.as_object(), "id") == gid && str(g.as_object(), "title") == "U" + k) return true;
                     return false;
                   }).has_value();
          if (acked) want.groups[gid] = "U" + k;
        } else if (kind == "memberAdd") {
          // The first group by id is taken here, in groupUpdate and in memberRemove. No groups
          // come or go between these kinds, so the members gather in one group and memberRemove
          // finds them there.
          std::string gid = want.groups.begin()->first;
          c.send({{"type", "memberAdd"}, {"reqId", "m" + k}, {"groupId", gid},
                  {"member", json::object{{"name", "M" + k}}}});
          auto a = c.reply("m" + k);
          acked = a && str(*a, "type") == "memberAdded";
          if (acked) {
            want.members[gid].insert(str(*a, "memberId"));
            // A member brings its own window, titled with the member's name. The M at the front of
            // that title is how groupDelete later finds these windows.
            want.windows[str(*a, "windowId")] = "M" + k;
            want.memberWindow[str(*a, "memberId")] = str(*a, "windowId");
          }
        } else if (kind == "memberRemove") {
          std::string gid = want.groups.begin()->first;
          std::string mid = *want.members[gid].begin();
          c.send({{"type", "memberRemove"}, {"reqId", "x" + k}, {"groupId", gid}, {"memberId", mid}});
          // Says yes once a group list no longer names the member in this group; a list without
          // the group at all counts too.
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
            // Taken out of the expected windows and put into mayStay, so the comparison passes
            // whether or not the kill came before windows.json was rewritten.
            want.windows.erase(want.memberWindow[mid]);
            want.mayStay.insert(want.memberWindow[mid]);
          }
        } else if (kind == "groupDelete") {
          // Deletes from the far end of the id order, so the group that held the members is the
          // last to go.
          std::string gid = want.groups.rbegin()->first;
          c.send({{"type", "groupDelete"}, {"reqId", "d" + k}, {"groupId", gid}});
          acked = c.until([&](const json::object& f) {
                     if (str(f, "type") != "groups") return false;
                     for (const auto& g : arrayAt(f, "groups"))
                       if (str(g.as_object(), "id") == gid) return false;
                     return true;
                   }).has_value();
          if (acked) {
            // Loops over a copy, because erasing from the map being walked would invalidate the
            // loop's iterator.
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
            // The request carries no id, so the new provider's id is learned from the list in the
            // reply: ids not yet in the record are taken as added.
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
          // A refusal is printed in full here, as the assertion further down names just the kind
          // and the round.
          if (acked) want.accounts.erase(id);
          else if (a) std::printf("  signOut: %s\n", json::serialize(*a).c_str());
        }
        if (kind == "memorySave") {
          // The first round opens the window that the later rounds go on saving from.
          if (!want.windows.contains("mem")) {
            const std::string folder = claudeProjectDir(home, project);
            std::filesystem::create_directories(folder);
            // The window is opened on this session id, so the transcript must already be on disk
            // when newWindow is sent.
            ASSERT_TRUE(base::write_file_atomic(folder + "/" + sid + ".jsonl", transcript, 0600));
            c.send({{"type", "newWindow"}, {"windowId", "mem"}, {"dir", project}, {"title", "Mem"}, {"session", sid}});
            ASSERT_TRUE(c.until([&](const json::object& f) { return holdsWindow(f, "mem"); }));
            want.windows["mem"] = "Mem";
          }
          c.send({{"type", "memorySave"}, {"reqId", "m" + k}, {"windowId", "mem"}});
          auto a = c.reply("m" + k);
          // The reply's data is the name the memory was saved under. Without it the round counts
          // as not acknowledged, since the file could not be looked up.
          acked = a && str(*a, "type") == "memoryLib" && !str(*a, "data").empty();
          if (acked) want.memories.insert(str(*a, "data"));
          else if (a) std::printf("  memorySave: %s\n", json::serialize(*a).c_str());
        }
        // Stops the test if the change was refused or not confirmed. Otherwise the kill follows at
        // once, to leave the server as little time as possible for writes it had put off.
        ASSERT_TRUE(acked) << kind << " round " << r;
        ::kill(s->pid(), SIGKILL);
      }
      s.reset();
      Disk disk = readDisk(home);
      auto gaps = missing(want, disk);
      missingMemories(want, home, transcript, gaps);
      // A key account named in engines.json has its key.
      for (const auto& id : disk.accounts)
        if (id.starts_with("grok-") && !std::filesystem::exists(home.state_dir() + "/accounts/" + id + "/orvane-key"))
          gaps.push_back("account " + id + " without its key file");
      if (kind == "groupDelete") {
        // Member windows close after the group is gone; only the group is checked here.
        std::erase_if(gaps, [](const std::string& g) { return g.starts_with("window ") || g.starts_with("closed window"); });
        // Whichever windows the kill left on disk become the new expectation, since the delete may
        // have closed some, all or none of the member windows.
        Disk d = readDisk(home);
        want.windows = d.windows;
      }
      // Apart from the windows after groupDelete, want is not corrected from disk, so a lasting
      // gap adds to the sum again in each later round. The printed lines show which losses are
      // distinct.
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


int envInt(const char* name, int def) {
  if (const char* s = std::getenv(name)) return std::max(1, std::atoi(s));
  return def;
}

// What the clients were told, shared by their threads. A change sent and not (yet)
// acknowledged leaves its object "unsure": either outcome may be on disk.
struct Acked {
  // Guards all the fields below while the clients run. It is released before a client sends or
  // waits, so a slow answer does not hold up the others.
  std::mutex mu;
  std::map<std::string, std::string> windows;  // id -> title
  std::set<std::string> closed;
  std::map<std::string, std::string> groups;  // id -> title
  std::set<std::string> deleted;
  std::map<std::string, std::string> members;  // member id -> group id
  std::map<std::string, std::string> memberWindow;
  std::set<std::string> removed;
  // An id goes in before the request is sent and comes out when the answer arrives. If the server
  // dies in between it stays, and the checks after the kill accept either outcome for it.
  std::set<std::string> unsure;  // window, group and member ids
  int states = 0;                // acknowledgements seen, all rounds
};

// One client's round: random changes to its own windows and groups until the server dies.
void churn(const Server& s, Acked& a, int client, int round, uint32_t seed, const std::string& project) {
  // The seed fixes this client's draws, but how the threads interleave and where the kill falls
  // still vary between runs with the same CRASH_SEED.
  std::mt19937 rnd(seed);
  auto [ctx, cancel] = base::Context::Background().with_timeout(60s);
  zvt::testing::TestClientOptions opts;
  // The token lies beside the control socket: the name ctl.sock is cut off the path and token put
  // in its place.
  opts.key = base::read_file(s.ctl().substr(0, s.ctl().size() - std::string_view("ctl.sock").size()) + "token")
                 .value_or("");
  auto dialed = zvt::testing::TestClient::DialStarting(ctx, "127.0.0.1:" + s.port(), opts);
  if (!dialed) return;  // killed before this client got in
  auto tc = std::move(*dialed);
  // The dash keeps clients apart by prefix: c1- does not match an id of client 10, which starts
  // with c10-.
  const std::string me = "c" + std::to_string(client) + "-";
  int serial = 0;
  auto next = [&](const std::function<bool(const json::object&)>& pred) {
    return nextFrame(*tc, ctx, pred, nullptr, 1'000'000);
  };
  auto send = [&](const json::object& o) { return tc->Send(ctx, json::serialize(o)).has_value(); };
  // Has three answers: empty for a frame that is not a group list, true when the group or member
  // is there, false when it is gone. Callers compare with false, which an empty optional does not
  // equal, so unrelated frames are not taken for a removal. An empty mid asks about the group
  // itself.
  auto groupHolds = [](const json::object& f, const std::string& gid, const std::string& mid) {
    if (str(f, "type") != "groups") return std::optional<bool>();
    for (const auto& g : arrayAt(f, "groups")) {
      if (str(g.as_object(), "id") != gid) continue;
      if (mid.empty()) return std::optional<bool>(true);
      for (const auto& m : arrayAt(g, "members"))
        if (str(m.as_object(), "id") == mid) return std::optional<bool>(true);
      return std::optional<bool>(false);
    }
    return std::optional<bool>(false);
  };
  // Ends through the returns, when a send or a wait fails because the server is gone or the time
  // is up. A continue just draws another change.
  for (;;) {
    // Ids are new in every round: a known id would be refused, not made again.
    const std::string k = me + std::to_string(round) + "." + std::to_string(++serial);
    // A snapshot of what this client may touch. It stays valid after the lock is released, as
    // other clients change just objects that carry their own prefix.
    std::vector<std::string> mine, myGroups, myMembers;
    {
      std::lock_guard l(a.mu);
      for (const auto& [id, t] : a.windows)
        if (id.starts_with(me) && !a.unsure.contains(id)) mine.push_back(id);
      // Group ids come from the server, so the owner is told by the title, which starts with the
      // client's prefix.
      for (const auto& [id, t] : a.groups)
        if (t.starts_with(me) && !a.unsure.contains(id)) myGroups.push_back(id);
      for (const auto& [mid, gid] : a.members)
        if (a.groups.contains(gid) && a.groups[gid].starts_with(me) && !a.unsure.contains(mid) &&
            !a.unsure.contains(gid))
          myMembers.push_back(mid);
    }
    const int op = static_cast<int>(rnd() % 8);
    // Needs a non-empty list, as the remainder divides by its size; the branch conditions see to
    // that.
    auto pick = [&](const std::vector<std::string>& v) { return v[rnd() % v.size()]; };
    bool ok = true;
    // Draws that lack their object fall back to opening a window. A client that owns nothing yet
    // opens a window on seven of the eight draws and creates a group on 4.
    if (op <= 1 || (op <= 3 && mine.empty()) || (op >= 5 && myGroups.empty() && op != 4)) {
      // Keeps the lists small: at nine windows of its own the client draws again.
      if (mine.size() > 8) continue;
      const std::string id = k, title = "T" + k;
      { std::lock_guard l(a.mu); a.unsure.insert(id); }
      ok = send({{"type", "newWindow"}, {"windowId", id}, {"dir", project}, {"title", title}}) &&
           next([&](const json::object& f) { return holdsWindow(f, id); }).has_value();
      // Leaves the id in unsure on purpose: the server may have written the window and died before
      // telling.
      if (!ok) return;
      std::lock_guard l(a.mu);
      a.windows[id] = title, a.unsure.erase(id), a.states++;
    } else if (op == 2) {
      const std::string id = pick(mine), title = "R" + k;
      { std::lock_guard l(a.mu); a.unsure.insert(id); }
      ok = send({{"type", "renameWindow"}, {"windowId", id}, {"payload", title}}) &&
           next([&](const json::object& f) { return holdsWindow(f, id, title); }).has_value();
      if (!ok) return;
      std::lock_guard l(a.mu);
      a.windows[id] = title, a.unsure.erase(id), a.states++;
    } else if (op == 3) {
      const std::string id = pick(mine);
      { std::lock_guard l(a.mu); a.unsure.insert(id); }
      // The type test is needed because holdsWindow is also false for frames that are not window
      // lists.
      ok = send({{"type", "closeWindow"}, {"windowId", id}}) &&
           next([&](const json::object& f) { return str(f, "type") == "windows" && !holdsWindow(f, id); }).has_value();
      if (!ok) return;
      std::lock_guard l(a.mu);
      a.windows.erase(id), a.closed.insert(id), a.unsure.erase(id), a.states++;
    } else if (op == 4) {
      if (myGroups.size() > 2) continue;
      const std::string title = me + "G" + std::to_string(round) + "." + std::to_string(serial);
      // Nothing can be marked unsure here, since the id is not known before the reply. A group
      // whose reply never came is not in the record, and so it is not looked for on disk.
      ok = send({{"type", "groupCreate"}, {"reqId", k}, {"title", title}, {"dir", project}});
      auto r = ok ? next([&](const json::object& f) { return str(f, "reqId") == k; }) : std::nullopt;
      if (!r) return;
      if (str(*r, "type") != "groupCreated") continue;
      std::lock_guard l(a.mu);
      a.groups[str(*r, "groupId")] = title, a.states++;
    } else if (op == 5) {
      if (myMembers.size() > 6) continue;
      const std::string gid = pick(myGroups), name = "M" + k;
      { std::lock_guard l(a.mu); a.unsure.insert(gid); }
      ok = send({{"type", "memberAdd"}, {"reqId", k}, {"groupId", gid}, {"member", json::object{{"name", name}}}});
      auto r = ok ? next([&](const json::object& f) { return str(f, "reqId") == k; }) : std::nullopt;
      if (!r) return;
      std::lock_guard l(a.mu);
      // Any reply settles the group, a refusal as well, so the mark is lifted before the type is
      // looked at.
      a.unsure.erase(gid);
      if (str(*r, "type") != "memberAdded") continue;
      a.members[str(*r, "memberId")] = gid;
      a.memberWindow[str(*r, "memberId")] = str(*r, "windowId");
      a.windows[str(*r, "windowId")] = name, a.states++;
    } else if (op == 6 && !myMembers.empty()) {
      const std::string mid = pick(myMembers);
      std::string gid, win;
      {
        std::lock_guard l(a.mu);
        gid = a.members[mid], win = a.memberWindow[mid];
        // Both ids are marked, as the kill may fall between the change to the group and the
        // closing of the window.
        a.unsure.insert(mid), a.unsure.insert(win);
      }
      ok = send({{"type", "memberRemove"}, {"reqId", k}, {"groupId", gid}, {"memberId", mid}}) &&
           next([&](const json::object& f) { return groupHolds(f, gid, mid) == false; }).has_value();
      if (!ok) return;
      std::lock_guard l(a.mu);
      // Its window closes after the group let it go: unsure until the files are read.
      a.members.erase(mid), a.removed.insert(mid), a.unsure.erase(mid), a.states++;
    } else if (op == 7 && !myGroups.empty() && rnd() % 3 == 0) {
      // Reached on about one draw in 24, an eighth times a third, so groups live long enough to
      // gather members.
      const std::string gid = pick(myGroups);
      {
        // Its member windows close with it, told or not.
        std::lock_guard l(a.mu);
        a.unsure.insert(gid);
        for (const auto& [mid, g] : a.members)
          if (g == gid) a.unsure.insert(a.memberWindow[mid]);
      }
      ok = send({{"type", "groupDelete"}, {"reqId", k}, {"groupId", gid}}) &&
           next([&](const json::object& f) { return groupHolds(f, gid, "") == false; }).has_value();
      if (!ok) return;
      std::lock_guard l(a.mu);
      // Moves the group's members to removed. erase returns the next position, so the iterator is
      // advanced by hand just for members of other groups.
      for (auto it = a.members.begin(); it != a.members.end();) {
        if (it->second != gid) {
          ++it;
          continue;
        }
        a.removed.insert(it->first);
        it = a.members.erase(it);
      }
      a.groups.erase(gid), a.deleted.insert(gid), a.unsure.erase(gid), a.states++;
    }
  }
}

// The two files' views of the same link, kept apart so that they can be compared: windowGroup is
// what windows.json says, the other two maps what groups.json says.
struct DiskLinks {
  std::map<std::string, std::pair<std::string, std::string>> windowGroup;  // window -> (group, member)
  std::map<std::string, std::string> memberGroup, memberWindow;
};

// Does not report parse errors, as readDisk reads the same files and does; an unreadable file just
// gives empty maps.
DiskLinks readLinks(const zvt::testing::TempHome& home) {
  DiskLinks d;
  bool ok = true;
  json::value w = readJson(home.state_dir() + "/windows.json", ok);
  json::value g = readJson(home.state_dir() + "/groups.json", ok);
  if (w.is_array())
    for (const auto& e : w.as_array())
      if (auto gid = str(e.as_object(), "groupId"); !gid.empty())
        d.windowGroup[str(e.as_object(), "id")] = {gid, str(e.as_object(), "memberId")};
  for (const auto& e : arrayAt(g, "groups"))
    for (const auto& m : arrayAt(e, "members")) {
      d.memberGroup[str(m.as_object(), "id")] = str(e.as_object(), "id");
      d.memberWindow[str(m.as_object(), "id")] = str(m.as_object(), "windowId");
    }
  return d;
}

TEST(Crash, RandomKillsWithSeveralClientsLoseNothingAcknowledged) {
  const int rounds = envInt("CRASH_RANDOM_ROUNDS", 10), clients = envInt("CRASH_CLIENTS", 7);
  const uint32_t seed = std::getenv("CRASH_SEED") ? static_cast<uint32_t>(std::atoll(std::getenv("CRASH_SEED")))
                                                   : static_cast<uint32_t>(std::random_device{}());
  // Printed before anything can fail, so that a failed run can be repeated with CRASH_SEED.
  std::printf("seed %u\n", seed);
  std::mt19937 rnd(seed);
  zvt::testing::TempHome home;
  const std::string project = home.path() + "/project";
  std::filesystem::create_directories(project);
  Acked a;
  int lost = 0, split = 0, unreleased = 0;
  for (int r = 0; r < rounds; r++) {
    auto s = std::make_unique<Server>(home, r == 0 ? FAKEENGINE_BIN : "");
    ASSERT_TRUE(s->start()) << s->log();
    // A window whose group does not name it has left the group before the start serves
    // anyone.
    std::vector<std::string> stray;
    // Looks up to 40 times with 100 ms between, so about four seconds of pauses, and stops at the
    // first look that finds no stray window. What the last look still finds is counted.
    for (int look = 0; look < 40; look++) {
      auto [ctx, cancel] = base::Context::Background().with_timeout(30s);
      Client c(*s, ctx);
      ASSERT_TRUE(c.c);
      ASSERT_TRUE(c.send({{"type", "groupList"}, {"reqId", "gl"}}));
      auto gl = c.reply("gl");
      ASSERT_TRUE(gl);
      auto wf = c.since(0, ofType("windows"));
      ASSERT_TRUE(wf);
      std::set<std::string> named;
      for (const auto& g : arrayAt(*gl, "groups"))
        for (const auto& m : arrayAt(g, "members")) named.insert(str(m.as_object(), "windowId"));
      stray.clear();
      for (const auto& w : arrayAt(*wf, "windows"))
        if (!str(w.as_object(), "groupId").empty() && !named.contains(str(w.as_object(), "id")))
          stray.push_back(str(w.as_object(), "id"));
      if (stray.empty()) break;
      std::this_thread::sleep_for(100ms);
    }
    for (const auto& id : stray) std::printf("  round %d: window %s still in a group that does not name it\n", r, id.c_str());
    unreleased += static_cast<int>(stray.size());
    std::vector<std::thread> ts;
    for (int i = 0; i < clients; i++) ts.emplace_back(churn, std::cref(*s), std::ref(a), i, r, static_cast<uint32_t>(rnd()), project);
    // The kill falls between 300 and 1999 ms after the threads are started.
    std::this_thread::sleep_for(std::chrono::milliseconds(300 + rnd() % 1700));
    ::kill(s->pid(), SIGKILL);
    // The clients notice the dead connection and return. Joining them first means the record no
    // longer changes while it is compared.
    for (auto& t : ts) t.join();
    // Copied out before the server object that provides it is destroyed.
    const std::string log = s->log();
    s.reset();

    Disk d = readDisk(home);
    DiskLinks links = readLinks(home);
    std::vector<std::string> gaps;
    if (!d.ok) gaps.push_back("a state file does not parse");
    {
      std::lock_guard l(a.mu);
      for (const auto& [id, title] : a.windows) {
        if (a.unsure.contains(id)) continue;
        auto it = d.windows.find(id);
        if (it == d.windows.end()) gaps.push_back("window " + id);
        else if (it->second != title) gaps.push_back("title of " + id + ": " + title + " told, " + it->second + " kept");
      }
      for (const auto& id : a.closed)
        if (!a.unsure.contains(id) && d.windows.contains(id)) gaps.push_back("closed window " + id + " is back");
      // Just the presence of a group is checked, as the clients never rename one.
      for (const auto& [id, t] : a.groups)
        if (!a.unsure.contains(id) && !d.groups.contains(id)) gaps.push_back("group " + id);
      for (const auto& id : a.deleted)
        if (d.groups.contains(id)) gaps.push_back("deleted group " + id + " is back");
      // A member is skipped when its group is unsure as well, because an unanswered groupDelete
      // may have taken it along.
      for (const auto& [mid, gid] : a.members)
        if (!a.unsure.contains(mid) && !a.unsure.contains(gid) && !links.memberGroup.contains(mid))
          gaps.push_back("member " + mid);
      for (const auto& mid : a.removed)
        if (!a.unsure.contains(mid) && links.memberGroup.contains(mid)) gaps.push_back("removed member " + mid + " is back");
    }
    // Added up before the split entries join gaps, so that the final sum does not count those
    // twice.
    lost += static_cast<int>(gaps.size());
    for (const auto& [mid, win] : links.memberWindow)
      if (!d.windows.contains(win)) {
        split++;
        gaps.push_back("member " + mid + " names window " + win + ", which windows.json has not got");
      }
    for (const auto& g : gaps) std::printf("  round %d: %s\n", r, g.c_str());
    if (!gaps.empty())
      for (auto line : base::split(log, '\n'))
        if (line.find("windows.json") != std::string_view::npos || line.find("groups.json") != std::string_view::npos)
          std::printf("    log: %.*s\n", static_cast<int>(line.size()), line.data());

    // The next round starts from what the files hold, less the windows the start closes (made
    // for a member that no member of their group, still there, names).
    std::lock_guard l(a.mu);
    // The disk becomes the record for the next round: changes left open by the kill are now
    // settled one way or the other, and a loss already counted is not counted again.
    a.windows = d.windows;
    for (const auto& [win, link] : links.windowGroup) {
      auto named = links.memberWindow.find(link.second);
      // A window linked to group g and member m is dropped from the record when g is still on disk
      // but m is absent or names another window. If g itself is gone, the window stays expected.
      if (d.groups.contains(link.first) && (named == links.memberWindow.end() || named->second != win))
        a.windows.erase(win);
    }
    a.groups = d.groups;
    a.members = links.memberGroup;
    a.memberWindow = links.memberWindow;
    a.closed.clear(), a.deleted.clear(), a.removed.clear(), a.unsure.clear();
  }
  std::printf("%d rounds, %d clients: %d acknowledged states, %d lost, %d members without their window, "
              "%d windows left in a group that does not name them\n",
              rounds, clients, a.states, lost, split, unreleased);
  // Without this, a run in which no client got an answer would pass with nothing tested.
  EXPECT_GT(a.states, 0);
  EXPECT_EQ(lost + split + unreleased, 0);
}

}  // namespace
