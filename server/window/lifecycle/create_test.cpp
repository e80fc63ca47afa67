/*
 * Exercises newWindowWith end to end against a manager rooted in a temporary folder. The fixture
 * supplies stub dependencies and a reply function that collects frames, so a test makes requests
 * and then reads the collected frames, the manager's window order and the windows themselves. The
 * tests cover defaults on success, the single error frame on refusal, supervision inherited from
 * windows in the same folder, and saving to disk before a window is shown to subscribers.
 */
#include "server/window/lifecycle/create.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <set>
#include <thread>

#include "base/file.hpp"
#include "server/window/core/testutil.hpp"

namespace zvt::window {
namespace {

using testutil::TempDir;

struct Fixture {
  TempDir root;
  // The manager is built from root's paths, so root has to be declared above it. Members are
  // destroyed in reverse order, so the manager also goes before the folder it writes to.
  std::unique_ptr<Manager> m = NewManager(nullptr, "", root.path(), root.file("windows.json"),
                                          base::Context::Background());
  std::vector<protocol::Outbound> got;
  // The lambda holds the fixture's address, so a copied or moved Fixture would still append to the
  // old one's list.
  ReplyFn reply = [this](const protocol::Outbound& f) { got.push_back(f); };
  CreateDeps deps{
      [this](const std::string& d) -> base::Result<std::string> {
        if (!d.starts_with(root.path())) return base::Fail(base::Error("directory is outside the allowed range"));
        return d;
      },
      [](const std::string& e) -> std::vector<protocol::ModelChoice> {
        // The "mythos" entry comes first on purpose: the default has to step over it and land on
        // gpt-5.
        if (e == "codex") return {{"gpt-mythos", "Mythos", {}}, {"gpt-5", "GPT 5", {}}};
        if (e == "claude") return {{"opus", "Opus", {}}};
        return {};
      },
      [this]() -> base::Result<std::string> {
        // The name is the same on each call, so a window made without a folder gets the
        // predictable title "q-0101".
        std::string d = root.file("q-0101");
        (void)base::make_dirs(d, 0755);
        return d;
      },
      [](const std::string& e) { return e != "off"; },
  };
  std::string sub(const std::string& name) {
    std::string d = root.file(name);
    (void)base::make_dirs(d, 0755);
    return d;
  }
  bool make(NewWindowRequest r) { return newWindowWith(*m, deps, reply, r); }
};

TEST(CreateWindow, DefaultsTitlesAndOrder) {
  Fixture f;
  std::string proj = f.sub("proj");
  // A start script in package.json is what the "npm start" check below depends on.
  testutil::writeText(base::path_join(proj, "package.json"), R"({"scripts":{"start":"x"}})");
  ASSERT_TRUE(f.make({"w1", proj, "", "", "", false}));
  ASSERT_TRUE(f.make({"w2", proj, "", "s1", "codex", true}));
  // The explicit title "proj" is already taken and keepTitle is false, so this window is expected
  // to be numbered like the untitled ones: "proj 3".
  ASSERT_TRUE(f.make({"w3", proj, "proj", "", "gemini", false, "gemini"}));
  ASSERT_TRUE(f.make({"w4", "", "", "", "nosuch", false}));
  EXPECT_TRUE(f.got.empty());
  // New windows go to the front of the order, so the last one made is listed first.
  EXPECT_EQ(f.m->order, (std::vector<std::string>{"w4", "w3", "w2", "w1"}));

  struct Want {
    const char *id, *title, *model, *effort;
  };
  // w4 names an unknown engine, yet "opus" is expected. The stub returns that model for "claude"
  // alone, so the request must have fallen back to claude. w3 has no model because the stub's
  // gemini list is empty.
  for (const Want& w : {Want{"w1", "proj", "opus", "max"}, Want{"w2", "proj 2", "gpt-5", "max"},
                        Want{"w3", "proj 3", "", "max"}, Want{"w4", "q-0101", "opus", "max"}}) {
    auto win = f.m->get(w.id);
    ASSERT_TRUE(win) << w.id;
    base::MutexLock l(win->mu);
    EXPECT_EQ(win->Title, w.title) << w.id;
    EXPECT_EQ(win->model, w.model) << w.id;
    EXPECT_EQ(win->effort, w.effort) << w.id;
    EXPECT_EQ(win->permMode, "bypassPermissions");
  }
  {
    base::MutexLock l(f.m->get("w3")->mu);
    EXPECT_EQ(f.m->get("w3")->providerConsent, "gemini");
  }
  EXPECT_EQ(f.m->get("w1")->runCmd, "npm start");
  EXPECT_TRUE(f.m->get("w2")->forkPending);
  // A missing settings file reads as an empty string here, so it fails the check instead of
  // stopping the test.
  EXPECT_TRUE(base::read_file(base::path_join(proj, ".claude/settings.local.json")).value_or("").find("OtherTools") !=
              std::string::npos);
}

TEST(CreateWindow, FailuresSendOneFrameAndCreateNothing) {
  Fixture f;
  std::string proj = f.sub("p");
  // Takes the id "w1", which the last case below needs for its duplicate.
  ASSERT_TRUE(f.make({"w1", proj, "", "", "", false}));
  f.got.clear();
  struct Case {
    NewWindowRequest req;
    const char *key, *message, *windowId;
  };
  // Refusals with a translatable text fill MsgKey and leave message empty. The folder validator's
  // own error is the reverse: it arrives as plain message text with an empty key.
  const Case cases[] = {
      {{"", proj, "", "", "", false}, "缺少 windowId", "", ""},
      {{"w2", proj, "", "", "off", false}, "引擎 %q 在这台电脑上未启用", "", "w2"},
      {{"w2", proj, "", "", "gemini", false}, "需要先在新版 App 里同意把内容发给 %s", "", "w2"},
      {{"w2", proj, "", "", "grok-1", false, "gemini"}, "需要先在新版 App 里同意把内容发给 %s", "", "w2"},
      {{"w2", proj, "", "", "provider-gone", false, "x"}, "这个 AI 平台不存在(可能已被删除)", "", "w2"},
      {{"w2", "/elsewhere", "", "", "", false}, "", "directory is outside the allowed range", "w2"},
      {{"w1", proj, "", "", "", false}, "窗口已存在", "", "w1"},
  };
  for (const auto& c : cases) {
    f.got.clear();
    EXPECT_FALSE(f.make(c.req));
    ASSERT_EQ(f.got.size(), 1u) << c.key;
    EXPECT_EQ(f.got[0].type, "error");
    EXPECT_EQ(f.got[0].MsgKey, c.key);
    EXPECT_EQ(f.got[0].message, c.message);
    EXPECT_EQ(f.got[0].windowId, c.windowId);
  }
  EXPECT_EQ(f.m->order, std::vector<std::string>{"w1"});
}

TEST(CreateWindow, SharedFolderSupervisedOnlyWhenAllAre) {
  Fixture f;
  std::string proj = f.sub("p");
  ASSERT_TRUE(f.make({"a", proj, "", "", "", false}));
  ASSERT_TRUE(f.make({"b", proj, "", "", "", false}));
  {
    base::MutexLock l(f.m->get("a")->supMu);
    f.m->get("a")->supervise = true;
  }
  // Of the two windows already in the folder, a is supervised and b is not, so c must start
  // unsupervised. Once b and c are switched on, all three are supervised and d starts supervised.
  ASSERT_TRUE(f.make({"c", proj, "", "", "", false}));
  EXPECT_FALSE(f.m->get("c")->superviseOn());
  {
    base::MutexLock l(f.m->get("b")->supMu);
    f.m->get("b")->supervise = true;
  }
  {
    base::MutexLock l(f.m->get("c")->supMu);
    f.m->get("c")->supervise = true;
  }
  ASSERT_TRUE(f.make({"d", proj, "", "", "", false}));
  EXPECT_TRUE(f.m->get("d")->superviseOn());
}

TEST(CreateWindow, ShownOnlyOnceOnDisk) {
  // Windows made at once from several connections: whenever a list that holds a window goes
  // out, windows.json already holds it.
  Fixture f;
  std::vector<std::string> dirs;
  for (int i = 0; i < 8; i++) dirs.push_back(f.sub("p" + std::to_string(i)));
  std::mutex mu;
  std::vector<std::string> missing;
  auto sub = f.m->Subscribe([&](const protocol::Outbound& fr) {
    if (fr.type != "windows") return;
    std::set<std::string> onDisk;
    for (const auto& rec : loadPersistedWindows(f.root.file("windows.json"))) onDisk.insert(rec.id);
    // Frames can be delivered while several creating threads are at work, so the shared list needs
    // its own lock.
    std::lock_guard l(mu);
    for (const auto& w : fr.windows)
      if (!onDisk.contains(w.id)) missing.push_back(w.id);
  });
  std::vector<std::thread> ts;
  for (int i = 0; i < 8; i++) ts.emplace_back([&, i] { EXPECT_TRUE(f.make({"w" + std::to_string(i), dirs[i], "", "", "", false})); });
  for (auto& t : ts) t.join();
  // The streamed text is evaluated only when the check fails, so front() is not reached on an
  // empty list. The threads are joined by then, so no lock is taken.
  EXPECT_TRUE(missing.empty()) << missing.size() << " shown before saved, first " << missing.front();
  EXPECT_EQ(loadPersistedWindows(f.root.file("windows.json")).size(), 8u);
}

}  // namespace
}  // namespace zvt::window
