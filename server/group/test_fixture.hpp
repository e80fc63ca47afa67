// The fake window side and the fixture that the group manager's tests share.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <mutex>

#include "server/group/group.hpp"
#include "server/protocol/frames.hpp"

namespace zvt::group::testing_fixture {

namespace fs = std::filesystem;

struct FakeHost : Host {
  std::mutex mu;
  std::string fresh;  // where ResolveDir("") makes folders
  int made = 0;
  std::vector<Outbound> broadcasts;
  std::vector<std::string> calls;
  std::map<std::string, std::string> titles;  // window id -> title
  std::map<std::string, std::string> personas;
  std::map<std::string, std::string> groupOf;  // window id -> group id
  std::function<void(const WindowSpec&)> onCreate;

  void note(std::string c) {
    std::lock_guard l(mu);
    calls.push_back(std::move(c));
  }
  // Matches by prefix, so count("stop ") counts the stops of every window, and count("stop w1")
  // also counts those of w10.
  int count(std::string_view prefix) {
    std::lock_guard l(mu);
    return static_cast<int>(std::count_if(calls.begin(), calls.end(), [&](auto& c) { return c.starts_with(prefix); }));
  }

  std::pair<std::string, std::optional<Outbound>> AdoptWindow(const std::string& id, const AdoptSpec& s) override {
    note("adopt " + id);
    std::lock_guard l(mu);
    // A key in titles is what makes a window exist here: CloseWindow erases only that key, and
    // HasWindow and Dispatch look at nothing else. A test registers a solo window by giving it a
    // title.
    if (!titles.contains(id)) return {"", protocol::ErrorK("", "", "这个对话不在了(可能已经关掉)")};
    // An empty group id counts as free, so a window let go by ReleaseWindow can be adopted again.
    if (!groupOf[id].empty()) return {"", protocol::ErrorK("", "", "这个对话已经在一个群里了")};
    groupOf[id] = s.GroupID;
    titles[id] = s.Title;
    personas[id] = s.Persona;
    return {"/own/" + id, std::nullopt};
  }
  void Broadcast(const Outbound& f) override {
    std::lock_guard l(mu);
    broadcasts.push_back(f);
  }
  void CloseWindow(const std::string& id) override {
    note("close " + id);
    std::lock_guard l(mu);
    titles.erase(id);
  }
  std::pair<std::string, std::optional<Outbound>> CreateMemberWindow(const WindowSpec& s) override {
    note("create " + s.Title);
    // Runs before the lock is taken, so the hook may itself call into this host, for instance to
    // close a window in the middle of a creation.
    if (onCreate) onCreate(s);
    std::lock_guard l(mu);
    specs.push_back(s);
    std::string id = "w" + std::to_string(titles.size() + 100);
    titles[id] = s.Title;
    personas[id] = s.Persona;
    groupOf[id] = s.GroupID;
    return {id, std::nullopt};
  }
  // Each window runs one prompt and queues the rest, as a member window does.
  struct Sent {
    // The persona is copied at dispatch time, so a later SetPersona does not change what a test
    // sees for an earlier prompt.
    std::string window, display, prompt, job, persona;
  };
  std::vector<Sent> sent;
  std::map<std::string, std::string> running;               // window id -> job id
  std::map<std::string, std::vector<std::string>> waiting;  // window id -> job ids
  std::function<void()> onDispatch;
  // The pair reads as (queued, accepted): {false, false} for a missing window, {false, true} when
  // the job starts at once, {true, true} when it waits behind another. No method of the fake
  // finishes a job or moves a waiting one up, so after jobs a and b, a stays in running and b in
  // waiting until the test changes the maps.
  std::pair<bool, bool> Dispatch(const std::string& id, const std::string& display, const std::string& prompt,
                                 const std::string& jobId) override {
    if (onDispatch) onDispatch();
    std::lock_guard l(mu);
    if (!titles.contains(id)) return {false, false};
    sent.push_back({id, display, prompt, jobId, personas[id]});
    if (running[id].empty()) {
      running[id] = jobId;
      return {false, true};
    }
    waiting[id].push_back(jobId);
    return {true, true};
  }
  std::vector<std::string> DropDispatched(const std::string& id) override {
    note("drop " + id);
    std::lock_guard l(mu);
    // Hands back the waiting ids in dispatch order and leaves the queue empty. The running job is
    // not touched, so HasDispatch still finds it.
    return std::exchange(waiting[id], {});
  }
  bool HasDispatch(const std::string& id, const std::string& jobId) override {
    std::lock_guard l(mu);
    auto& w = waiting[id];
    return running[id] == jobId || std::find(w.begin(), w.end(), jobId) != w.end();
  }

  bool HasWindow(const std::string& id) override {
    std::lock_guard l(mu);
    return titles.contains(id);
  }
  void ReleaseWindow(const std::string& id, const std::string& name) override {
    note("release " + id + " " + name);
    std::lock_guard l(mu);
    groupOf[id].clear();
    // The title is reset only while it still equals the member's name; a window that was renamed
    // in between keeps its title.
    if (titles[id] == name) titles[id] = "solo " + id;
  }
  // An empty dir makes a new folder (g1, g2 and so on under fresh) and reports it as created with
  // true. Any other value must be an absolute path to an existing directory and comes back
  // unchanged with false.
  Resolved ResolveDir(const std::string& dir) override {
    if (dir.empty()) {
      std::string d = fresh + "/g" + std::to_string(++made);
      fs::create_directories(d);
      return {d, true, std::nullopt};
    }
    std::error_code ec;
    // The error_code overload turns a failed lookup into false instead of an exception, so it ends
    // in the same error reply.
    if (dir[0] != '/' || !fs::is_directory(dir, ec))
      return {"", false, protocol::ErrorK("", "", "目录不可用:要是允许范围里一个存在的文件夹")};
    return {dir, false, std::nullopt};
  }
  void SetPersona(const std::string& id, const std::string& p) override {
    std::lock_guard l(mu);
    personas[id] = p;
  }
  std::optional<Outbound> SetWindowEngine(const std::string& id, const std::string& e, const std::string&) override {
    note("engine " + id + " " + e);
    return std::nullopt;
  }
  void SetWindowOpts(const std::string& id, const Opt&, const Opt&, const Opt&) override { note("opts " + id); }
  void SetWindowTitle(const std::string& id, const std::string& t) override {
    std::lock_guard l(mu);
    titles[id] = t;
  }
  void Stop(const std::string& id) override { note("stop " + id); }
  std::string WindowLocale(const std::string&) override { return ""; }
  std::map<std::string, std::string> perms;  // window id -> permission mode
  std::vector<WindowSpec> specs;            // every member window asked for
  std::string WindowPermMode(const std::string& id) override {
    std::lock_guard l(mu);
    return perms[id];
  }
};

struct GroupTest : ::testing::Test {
  fs::path dir;
  std::shared_ptr<FakeHost> host = std::make_shared<FakeHost>();
  std::unique_ptr<Manager> m;
  std::vector<Outbound> replies;
  Reply reply = [this](const Outbound& f) { replies.push_back(f); };

  void SetUp() override {
    char tmpl[] = "/tmp/zvt-group-XXXXXX";
    // mkdtemp writes the final name into its argument, which is why tmpl is a writable array and
    // not a pointer to a literal.
    dir = fs::path(::mkdtemp(tmpl));
    // Symbolic links are resolved, so paths built from dir compare equal to paths that other code
    // has resolved.
    dir = fs::canonical(dir);
    host->fresh = (dir / "fresh").string();
  }
  void TearDown() override {
    // The manager goes before the folder that holds its groups.json.
    m.reset();
    fs::remove_all(dir);
  }
  std::string path() const { return (dir / "groups.json").string(); }
  // SetUp leaves m null, so each test calls this before send or groupInfo. That gives a test the
  // chance to write its own groups.json first.
  void open() { m = Manager::New(path(), host); }

  // Returns the last reply to this one frame, or a default Outbound if none came; replies keeps
  // all of them until the next send.
  Outbound send(Inbound in, const std::string& locale = "") {
    replies.clear();
    m->Handle(reply, locale, in);
    return replies.empty() ? Outbound{} : replies.back();
  }
  std::string createGroup(const std::string& title = "", const std::string& gdir = "") {
    Inbound in;
    in.type = "groupCreate";
    in.title = title;
    in.dir = gdir;
    auto f = send(in);
    EXPECT_EQ(f.type, "groupCreated");
    return f.groupId;
  }
  Outbound addMember(const std::string& gid, const std::string& name, std::string mdir = "",
                     std::string windowId = "") {
    Inbound in;
    in.type = "memberAdd";
    in.groupId = gid;
    protocol::MemberSpec ms;
    ms.name = name;
    // Empty arguments leave the field unset, so the manager sees a frame in which the field was
    // not given.
    if (!mdir.empty()) ms.dir = mdir;
    if (!windowId.empty()) ms.windowId = windowId;
    in.member = ms;
    return send(in);
  }
  protocol::GroupInfo groupInfo(const std::string& gid) {
    auto f = m->Frame("");
    for (const auto& g : *f.groups)
      if (g.id == gid) return g;
    // ADD_FAILURE marks the test as failed but does not stop it, so an empty record is returned
    // for the caller to go on with.
    ADD_FAILURE() << "no group " << gid;
    return {};
  }
};

}  // namespace zvt::group::testing_fixture
