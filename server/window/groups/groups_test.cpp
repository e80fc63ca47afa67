#include "server/window/groups/groups.hpp"

#include <gtest/gtest.h>

#include "base/file.hpp"
#include "server/window/core/testutil.hpp"
#include "server/window/turn/turnhooks.hpp"

namespace zvt::window {
namespace {

using testutil::TempDir;

struct Fixture {
  TempDir root;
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
        std::string d = root.file("quick-" + std::to_string(++quick));
        (void)base::make_dirs(d, 0755);
        return d;
      },
      nullptr,
  };
  int quick = 0;

  Fixture() { open(); }
  void open() {
    m = NewManager(nullptr, "", root.path(), root.file("windows.json"), base::Context::Background());
    StartGroups(*m, deps);
  }
  void restart() {
    StopGroups(*m);
    m.reset();
    open();
  }
  group::Manager& g() { return *groupManager(*m); }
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
  std::string titleOf(const std::string& id) {
    auto w = m->get(id);
    return w ? w->titleOf() : "<gone>";
  }
  bool makeWindow(const std::string& id, const std::string& title) {
    std::string d = root.file(id);
    (void)base::make_dirs(d, 0755);
    return newWindowWith(*m, deps, [](const protocol::Outbound&) {}, {id, d, title, "", "", false});
  }
};

TEST(GroupHost, MemberWindowsOpenInTheGroupFolderWithTheMemberName) {
  Fixture f;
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
  EXPECT_EQ(f.add(other, "X", "mine").MsgKey, "这个对话已经在一个群里了");
  EXPECT_EQ(f.add(other, "X", "nosuch").MsgKey, "这个对话不在了(可能已经关掉)");

  protocol::Inbound rm;
  rm.type = "memberRemove";
  rm.groupId = gid;
  rm.memberId = added.memberId;
  f.send(rm);
  EXPECT_EQ(f.titleOf("mine"), "my chat");
  EXPECT_TRUE(f.m->get("mine")->groupOf().first.empty());
}

TEST(GroupHost, FolderChecks) {
  Fixture f;
  protocol::Inbound in;
  in.type = "groupCreate";
  in.dir = f.root.file("missing");
  EXPECT_EQ(f.send(in).MsgKey, "目录不可用:要是允许范围里一个存在的文件夹");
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
    ASSERT_TRUE(w->joinGroup("g-gone", "mb-gone", "p", "Ghost"));
    f.m->persist();
  }
  SetPinned(*f.m, true, "", gid);
  f.restart();
  EXPECT_EQ(testutil::fileMode(f.root.file("groups.json")), 0600);
  auto list = *f.g().Frame("").groups;
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].title, "kept");
  EXPECT_TRUE(list[0].pinned);
  EXPECT_EQ(f.titleOf("stray"), "Ghost");
  turnHooks().groupsResume(*f.m);
  EXPECT_EQ(f.titleOf("stray"), "solo");
  EXPECT_TRUE(f.m->get("stray")->groupOf().first.empty());
  EXPECT_EQ(f.m->get(added.windowId)->groupOf().first, gid);
}

TEST(GroupHost, PinHandOverOnlyWhereUnset) {
  Fixture f;
  std::string a = f.create("a"), b = f.create("b");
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
    w->pending.push_back({"p1", "d1", "", "c1"});
    w->pending.push_back({"p2", "d2", "d-1", ""});
  }
  groupHost h(*f.m, f.deps);
  EXPECT_TRUE(h.HasDispatch("w", "d-1"));
  EXPECT_FALSE(h.HasDispatch("w", ""));
  EXPECT_FALSE(h.HasDispatch("gone", "d-1"));
  EXPECT_EQ(h.DropDispatched("w"), std::vector<std::string>{"d-1"});
  EXPECT_TRUE(h.DropDispatched("w").empty());
  EXPECT_FALSE(h.HasDispatch("w", "d-1"));
  EXPECT_EQ(h.Dispatch("gone", "d", "p", "d-2"), std::make_pair(false, false));
  EXPECT_FALSE(h.LeadToolsReachable("w"));
  h.SetWindowOpts("w", std::nullopt, std::string("high"), std::nullopt);
  EXPECT_EQ(w->opts().effort, "high");
  EXPECT_EQ(w->opts().permMode, "bypassPermissions");
}

}  // namespace
}  // namespace zvt::window
