/*
 * Runs the group manager and the window Manager together over a temporary folder. Fixture builds
 * both, sends the groups inbound messages as a client would, and can restart them from the saved
 * files. The GroupHost tests check membership, folders, pins and queues without an engine. The
 * GroupWindows tests that need turns use HeldEngine, which keeps a turn open until the test
 * answers it, so queues and chat lines can be examined in the middle of one. Turns run on other
 * threads, so what depends on their progress is awaited with waitUntil.
 */
#include "server/group/window/host.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <thread>

#include "base/file.hpp"
#include "server/window/core/testutil.hpp"
#include "server/window/lifecycle/close.hpp"
#include "server/window/record/events.hpp"
#include "server/window/lifecycle/replace.hpp"
#include "server/window/turn/intake.hpp"
#include "server/window/turn/runloop.hpp"
#include "server/window/turn/turnhooks.hpp"

namespace zvt::window {
namespace {

using testutil::TempDir;

using namespace std::chrono_literals;

// Polls up to 2000 times with 5 ms between, roughly ten seconds, then checks one last time. A
// timeout returns false, so the calling assertion fails and the test does not hang.
bool waitUntil(const std::function<bool()>& cond) {
  for (int i = 0; i < 2000; i++) {
    if (cond()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return cond();
}

// An engine whose turns stay open until the test answers them with a reply text.
class HeldEngine : public Executor {
 public:
  // What one Run was asked to do; system is the appended system text, where the member's persona
  // is expected.
  struct Turn {
    std::string window, prompt, system;
  };
  // The turn is recorded before it blocks, so the size of turns() counts turns started and not
  // turns finished.
  executor::RunResult Run(const base::Context& ctx, const executor::Request& req, const executor::OutputFunc& out) override {
    std::unique_lock l(mu_);
    turns_.push_back({req.WindowID, req.Prompt, req.SystemAppend});
    cv_.notify_all();
    // Cancelling the context does not notify cv_, so the wait wakes every 5 ms to look at
    // ctx.done() again.
    while (!cv_.wait_for(l, 5ms, [&] { return replies_.contains(req.WindowID) || ctx.done(); })) {
    }
    executor::RunResult r;
    // A reply wins over a cancel that arrives at the same time; only a turn with no reply ends as
    // killed.
    if (!replies_.contains(req.WindowID)) {
      r.err = base::Error(base::ErrCanceled, "killed");
      return r;
    }
    std::string text = replies_[req.WindowID];
    // The reply is used up, so the window's next turn blocks until it gets an answer of its own.
    replies_.erase(req.WindowID);
    // out runs window code, which must not be called with mu_ held.
    l.unlock();
    out(text);
    r.result.Summary = text;
    return r;
  }
  // May be called before the turn exists: the reply waits for that window's next Run. A second
  // answer before then overwrites the first.
  void answer(const std::string& window, const std::string& text) {
    std::lock_guard l(mu_);
    replies_[window] = text;
    cv_.notify_all();
  }
  std::vector<Turn> turns() {
    std::lock_guard l(mu_);
    return turns_;
  }
  std::vector<Turn> turnsOf(const std::string& window) {
    std::vector<Turn> out;
    for (auto& t : turns())
      if (t.window == window) out.push_back(t);
    return out;
  }

 private:
  // Guards turns_ and replies_, which the turn threads and the test thread share.
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Turn> turns_;
  std::map<std::string, std::string> replies_;
};

// The member order matters. root comes first and is destroyed last, so the folder outlives the
// Manager that writes into it, and deps is initialised before the constructor body calls open().
struct Fixture {
  TempDir root;
  std::shared_ptr<Executor> exec;
  std::unique_ptr<Manager> m;
  std::vector<protocol::Outbound> got;
  group::Reply reply = [this](const protocol::Outbound& f) { got.push_back(f); };
  CreateDeps deps{
      [this](const std::string& d) -> base::Result<std::string> {
        if (!d.starts_with(root.path()) || !std::filesystem::is_directory(d))
          return base::Fail(base::Error("directory is outside the allowed range"));
        return d;
      },
      nullptr,
      [this]() -> base::Result<std::string> {
        // Numbered quick-1, quick-2 and so on, so two quick folders of one fixture never share a
        // path.
        std::string d = root.file("quick-" + std::to_string(++quick));
        (void)base::make_dirs(d, 0755);
        return d;
      },
      nullptr,
  };
  int quick = 0;

  explicit Fixture(std::shared_ptr<Executor> e = nullptr) : exec(std::move(e)) { open(); }
  ~Fixture() {
    // Turn threads still use the Manager and the engine, so they must finish before the members
    // are destroyed.
    if (m) waitRunLoops(*m);
  }
  void open() {
    // groups.json lands in the same folder as windows.json, so opening again over the same root
    // loads both.
    m = NewManager(exec, "", root.path(), root.file("windows.json"), base::Context::Background());
    StartGroups(*m, deps);
  }
  void restart() {
    // Must come before the reset: it flushes the pending save and waits for it, otherwise the
    // reopened manager could read an older groups.json.
    StopGroups(*m);
    m.reset();
    open();
  }
  group::Manager& g() { return *groupManager(*m); }
  // Returns the last frame of the answer, or an empty one if nothing came. This works because
  // Handle replies before it returns.
  protocol::Outbound send(protocol::Inbound in) {
    got.clear();
    g().Handle(reply, "", in);
    return got.empty() ? protocol::Outbound{} : got.back();
  }
  std::string create(const std::string& title) {
    protocol::Inbound in;
    in.type = "groupCreate";
    in.title = title;
    return send(in).groupId;
  }
  // With a windowId the member adopts that window, without one a new window is made. Effort "low"
  // is set both times, so the options path is exercised too.
  protocol::Outbound add(const std::string& gid, const std::string& name, const std::string& windowId = "") {
    protocol::Inbound in;
    in.type = "memberAdd";
    in.groupId = gid;
    protocol::MemberSpec ms;
    ms.name = name;
    ms.effort = "low";
    if (!windowId.empty()) ms.windowId = windowId;
    in.member = ms;
    return send(in);
  }
  protocol::Outbound post(const std::string& gid, const std::string& text, std::vector<std::string> mentions = {}) {
    protocol::Inbound in;
    in.type = "groupSend";
    in.groupId = gid;
    in.text = text;
    in.mentions = std::move(mentions);
    return send(in);
  }
  std::vector<std::string> chat(const std::string& gid) {
    protocol::Inbound in;
    in.type = "groupHistory";
    in.groupId = gid;
    std::vector<std::string> out;
    // Uses a reply function of its own, so reading the chat does not overwrite the frames kept in
    // got.
    g().Handle([&](const protocol::Outbound& f) {
      if (f.messages)
        for (const auto& msg : *f.messages) out.push_back(msg.text);
    }, "", in);
    return out;
  }
  bool said(const std::string& gid, const std::string& text) {
    auto all = chat(gid);
    // Compares whole messages; a line that merely contains the text does not count.
    return std::find(all.begin(), all.end(), text) != all.end();
  }
  std::string titleOf(const std::string& id) {
    auto w = m->get(id);
    return w ? w->titleOf() : "<gone>";
  }
  // Opens an ordinary window through the normal creation path, in a folder named after its id.
  bool makeWindow(const std::string& id, const std::string& title) {
    std::string d = root.file(id);
    (void)base::make_dirs(d, 0755);
    return newWindowWith(*m, deps, [](const protocol::Outbound&) {}, {id, d, title, "", "", false});
  }
};

TEST(GroupHost, MemberWindowsOpenInTheGroupFolderWithTheMemberName) {
  Fixture f;
  // Takes the title first, so the member window would show it if names were made unique.
  ASSERT_TRUE(f.makeWindow("other", "Alice"));
  std::string gid = f.create("team");
  auto added = f.add(gid, "Alice");
  ASSERT_EQ(added.type, "memberAdded") << added.MsgKey;
  auto w = f.m->get(added.windowId);
  ASSERT_TRUE(w);
  // The member name is kept exactly, even though another window has that title.
  EXPECT_EQ(w->titleOf(), "Alice");
  EXPECT_EQ(w->groupOf(), std::make_pair(gid, added.memberId));
  EXPECT_NE(w->personaOf().find("「Alice」"), std::string::npos);
  EXPECT_EQ(w->opts().effort, "low");
  EXPECT_FALSE(w->superviseOn());
  auto info = (*f.g().Frame("").groups)[0];
  // The member window works in the group's folder, and the member list reports the same one.
  EXPECT_EQ(w->Dir, info.dir);
  EXPECT_EQ((*info.members)[0].dir, info.dir);

  // Removing it without keepChat closes the window.
  protocol::Inbound rm;
  rm.type = "memberRemove";
  rm.groupId = gid;
  rm.memberId = added.memberId;
  f.send(rm);
  EXPECT_FALSE(f.m->get(added.windowId));
}

TEST(GroupHost, AdoptedWindowGetsItsTitleBack) {
  Fixture f;
  ASSERT_TRUE(f.makeWindow("mine", "my chat"));
  std::string gid = f.create("team");
  auto added = f.add(gid, "Helper", "mine");
  ASSERT_EQ(added.type, "memberAdded") << added.MsgKey;
  EXPECT_EQ(f.titleOf("mine"), "Helper");
  // A second group cannot take it.
  std::string other = f.create("other");
  // Both refusals come from AdoptWindow: first a window that already has a group, then an id that
  // does not exist.
  EXPECT_EQ(f.add(other, "X", "mine").MsgKey, "这个对话已经在一个群里了");
  EXPECT_EQ(f.add(other, "X", "nosuch").MsgKey, "这个对话不在了(可能已经关掉)");

  protocol::Inbound rm;
  rm.type = "memberRemove";
  rm.groupId = gid;
  rm.memberId = added.memberId;
  f.send(rm);
  // Removing an adopted member releases the window and leaves it open under its old title.
  EXPECT_EQ(f.titleOf("mine"), "my chat");
  EXPECT_TRUE(f.m->get("mine")->groupOf().first.empty());
}

TEST(GroupHost, FolderChecks) {
  Fixture f;
  protocol::Inbound in;
  in.type = "groupCreate";
  // Inside the allowed root but not existing, so the existence half of the check refuses it.
  in.dir = f.root.file("missing");
  EXPECT_EQ(f.send(in).MsgKey, "目录不可用:要是允许范围里一个存在的文件夹");
  // An empty folder is no error: the group gets a quick folder.
  in.dir = "";
  EXPECT_EQ(f.send(in).type, "groupCreated");
}

TEST(GroupHost, GroupsSurviveARestartAndStrayMembersAreReleased) {
  Fixture f;
  std::string gid = f.create("kept");
  auto added = f.add(gid, "A");
  ASSERT_TRUE(f.makeWindow("stray", "solo"));
  {
    auto w = f.m->get("stray");
    // Joins a group the group manager does not know, as an adopted conversation would look after
    // its group was lost.
    ASSERT_TRUE(w->joinGroup("g-gone", "mb-gone", "p", "Ghost"));
    f.m->persist();
  }
  // Windows made for a member that no member names (a kill between the two files' saves):
  // closed while their group is there, kept as ordinary conversations once it is gone.
  const std::pair<const char*, const char*> made[] = {{"unnamed", ""}, {"orphan", "g-gone"}};
  // Each pair is a window id and a group id; the empty group id stands for the real group made
  // above.
  for (auto [id, group] : made) {
    ASSERT_TRUE(f.makeWindow(id, id));
    auto w = f.m->get(id);
    std::lock_guard l(w->mu);
    // Set directly and not through joinGroup, so the window looks made for a member and not
    // adopted. That difference decides between closing and keeping it.
    w->groupID = *group ? group : gid;
    w->memberID = "mb-never";
  }
  f.m->persist();
  // Shows after the restart that the pin was saved with the group.
  SetPinned(*f.m, true, "", gid);
  f.restart();
  EXPECT_EQ(testutil::fileMode(f.root.file("groups.json")), 0600);
  auto list = *f.g().Frame("").groups;
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].title, "kept");
  EXPECT_TRUE(list[0].pinned);
  // Put back in step by the start itself, before queued turns resume; the resume after the
  // queues changes nothing more.
  auto released = [&] {
    EXPECT_EQ(f.titleOf("stray"), "solo");
    EXPECT_TRUE(f.m->get("stray")->groupOf().first.empty());
    EXPECT_EQ(f.m->get("unnamed"), nullptr);
    ASSERT_NE(f.m->get("orphan"), nullptr);
    EXPECT_TRUE(f.m->get("orphan")->groupOf().first.empty());
    EXPECT_EQ(f.titleOf("orphan"), "orphan");
    // A real member must come through both passes untouched.
    EXPECT_EQ(f.m->get(added.windowId)->groupOf().first, gid);
  };
  released();
  turnHooks().groupsResume(*f.m);
  released();
}

TEST(GroupHost, PinHandOverOnlyWhereUnset) {
  Fixture f;
  std::string a = f.create("a"), b = f.create("b");
  // An explicit false counts as a decision, which the hand-over must respect.
  SetPinned(*f.m, false, "", a);
  std::vector<protocol::Outbound> out;
  AdoptPins(*f.m, [&](const protocol::Outbound& o) { out.push_back(o); }, {}, {a, b}, "r1");
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].type, "pinsAdopted");
  auto list = *f.g().Frame("").groups;
  EXPECT_TRUE(list[0].pinned);   // b, newest first
  EXPECT_FALSE(list[1].pinned);  // a was decided before
}

TEST(GroupHost, DispatchQueryAndDrop) {
  Fixture f;
  ASSERT_TRUE(f.makeWindow("w", "t"));
  auto w = f.m->get("w");
  {
    std::lock_guard l(w->mu);
    // The first message has no job id and is the user's own; the second carries "d-1".
    w->pending.push_back({"p1", "d1", "", "c1"});
    w->pending.push_back({"p2", "d2", "d-1", ""});
  }
  // A second host over the same Manager; it keeps no state beyond its deps, so it sees the same
  // windows.
  groupHost h(*f.m, f.deps);
  EXPECT_TRUE(h.HasDispatch("w", "d-1"));
  // The empty id must not match the user's message, whose job id is empty as well.
  EXPECT_FALSE(h.HasDispatch("w", ""));
  EXPECT_FALSE(h.HasDispatch("gone", "d-1"));
  EXPECT_EQ(h.DropDispatched("w"), std::vector<std::string>{"d-1"});
  // The first drop took the only job, and the user's message is not reported.
  EXPECT_TRUE(h.DropDispatched("w").empty());
  EXPECT_FALSE(h.HasDispatch("w", "d-1"));
  EXPECT_EQ(h.Dispatch("gone", "d", "p", "d-2"), std::make_pair(false, false));
  EXPECT_FALSE(h.LeadToolsReachable("w"));
  // Only effort is given, so the permission mode checked below must stay as it was.
  h.SetWindowOpts("w", std::nullopt, std::string("high"), std::nullopt);
  EXPECT_EQ(w->opts().effort, "high");
  EXPECT_EQ(w->opts().permMode, "bypassPermissions");
}

TEST(GroupWindows, PostsRunInMemberWindowsAndReportsHandOn) {
  auto engine = std::make_shared<HeldEngine>();
  Fixture f(engine);
  std::string gid = f.create("T");
  protocol::Inbound in;
  in.type = "memberAdd";
  in.groupId = gid;
  protocol::MemberSpec ms;
  ms.name = "L";
  ms.lead = true;
  in.member = ms;
  auto L = f.send(in);
  auto A = f.add(gid, "A");
  auto B = f.add(gid, "B");
  ASSERT_EQ(B.type, "memberAdded") << B.MsgKey;

  // The post mentions nobody, and the lead's window is the one that gets the turn.
  EXPECT_EQ(f.post(gid, "build it").type, "groupSent");
  ASSERT_TRUE(waitUntil([&] { return engine->turns().size() == 1; }));
  auto t = engine->turns()[0];
  EXPECT_EQ(t.window, L.windowId);
  EXPECT_TRUE(t.prompt.starts_with("群聊「T」· 你:build it\n\n<group-chat-context>\n")) << t.prompt;
  // Searching from position 1 finds the same place as searching from the end, so the prompt holds
  // exactly one context block.
  EXPECT_EQ(t.prompt.find("<group-chat-context>", 1), t.prompt.rfind("<group-chat-context>"));
  EXPECT_NE(t.system.find("你是群聊「T」里的成员「L」。"), std::string::npos) << t.system;
  ASSERT_TRUE(waitUntil([&] { return f.said(gid, "L 开始干活"); }));

  // The lead's reply becomes the report and starts A with a chain job.
  engine->answer(L.windowId, "@A please write the parser");
  ASSERT_TRUE(waitUntil([&] { return engine->turnsOf(A.windowId).size() == 1; }));
  EXPECT_TRUE(f.said(gid, "@A please write the parser"));
  EXPECT_TRUE(engine->turnsOf(A.windowId)[0].prompt.starts_with("群聊「T」· L:@A please write the parser\n\n"));
  // B was not mentioned in the lead's reply, so the hand-over starts nothing there.
  EXPECT_TRUE(engine->turnsOf(B.windowId).empty());
  // The window shows the display line as the user's message, and no group block in its title.
  ASSERT_TRUE(waitUntil([&] { return f.m->get(A.windowId)->info().state == "running"; }));

  // Closing A's window elsewhere takes it out of the group; its turn ends with it.
  CloseWindow(*f.m, A.windowId, false);
  EXPECT_TRUE(f.said(gid, "A 的对话在别处被关掉了,已移出群聊"));
  // The lead and B remain of the three members.
  EXPECT_EQ((*f.g().Frame("").groups)[0].members->size(), 2u);
  // A's open job ended with its window and no longer counts as running.
  EXPECT_EQ(f.g().Busy(), 0);
}

TEST(GroupWindows, APromptWaitsBehindTheUsersQueuedMessagesAndStopWithdrawsIt) {
  auto engine = std::make_shared<HeldEngine>();
  Fixture f(engine);
  std::string gid = f.create("T");
  auto A = f.add(gid, "A");
  ASSERT_EQ(A.type, "memberAdded");
  std::vector<protocol::Outbound> replies;
  ReplyFn reply = [&](const protocol::Outbound& o) { replies.push_back(o); };
  // Opens a user's own turn, so the next message and the group prompt both have to queue.
  CommandOpts(*f.m, reply, {A.windowId, "mine 1", {}, "c1", ""});
  ASSERT_TRUE(waitUntil([&] { return engine->turns().size() == 1; }));
  CommandOpts(*f.m, reply, {A.windowId, "mine 2", {}, "c2", ""});
  f.post(gid, "group work", {A.memberId});
  EXPECT_TRUE(f.said(gid, "A 在排队"));
  // The user's own turn ends: the user's second message runs before the group prompt.
  engine->answer(A.windowId, "one");
  ASSERT_TRUE(waitUntil([&] { return engine->turns().size() == 2; }));
  // The second turn is "mine 2"; the group prompt queued after it is still waiting.
  EXPECT_EQ(engine->turns()[1].prompt.find("群聊"), std::string::npos);
  EXPECT_FALSE(f.said(gid, "one"));  // a user's own turn reports nothing

  protocol::Inbound stop;
  stop.type = "groupStop";
  stop.groupId = gid;
  f.send(stop);
  // The count is one: only the waiting group prompt is withdrawn.
  EXPECT_TRUE(f.said(gid, "已全部停下,撤回了 1 件还没开始的活"));
  ASSERT_TRUE(waitUntil([&] { return f.m->get(A.windowId)->info().state != "running"; }));
  // Still the user's two turns, so the withdrawn prompt never ran.
  EXPECT_EQ(engine->turns().size(), 2u);
}

TEST(GroupWindows, ReplacingAMemberWindowEndsItsQueuedPrompts) {
  auto engine = std::make_shared<HeldEngine>();
  Fixture f(engine);
  std::string gid = f.create("T");
  auto A = f.add(gid, "A");
  f.post(gid, "first", {A.memberId});
  ASSERT_TRUE(waitUntil([&] { return engine->turns().size() == 1; }));
  // Queued behind the open first turn, so the replacement finds one job running and one waiting.
  f.post(gid, "second", {A.memberId});
  NewWindowRequest req;
  req.windowId = "fresh";
  req.dir = f.m->get(A.windowId)->Dir;
  NewWindowReplacing(*f.m, f.deps, [](const protocol::Outbound&) {}, req, A.windowId);
  ASSERT_TRUE(f.m->get("fresh"));
  EXPECT_EQ(f.m->get("fresh")->groupOf().second, A.memberId);
  // Comes from the queued job, which ends as stopped when the window is replaced.
  EXPECT_TRUE(f.said(gid, "A 停下了"));
  EXPECT_EQ((*(*f.g().Frame("").groups)[0].members)[0].windowId, "fresh");
  EXPECT_TRUE(f.g().IsMember(gid, A.memberId, "fresh"));
  // The first turn still runs under the old window id, and its reply must reach the group although
  // the member now names "fresh".
  engine->answer(A.windowId, "done first");
  ASSERT_TRUE(waitUntil([&] { return f.said(gid, "done first"); }));
}

TEST(GroupWindows, LastReplyIsTheNewestOutputOfTheTurn) {
  Fixture f;
  ASSERT_TRUE(f.makeWindow("w", "t"));
  auto w = f.m->get("w");
  addCommandEvent(*w, "do", "do");
  // A command with no output after it gives an empty reply.
  EXPECT_EQ(lastReplyText(*w), "");
  addOutput(*w, "  first  ");
  sealOutput(*w, "u1");
  addOutput(*w, "  \n ");
  // Sealing after each text makes two separate outputs. The newer one is blank, so the search goes
  // on to the older one, which comes back trimmed.
  sealOutput(*w, "u2");
  EXPECT_EQ(lastReplyText(*w), "first");
}

}  // namespace
}  // namespace zvt::window
