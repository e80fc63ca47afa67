// Follow-ups into a running turn and turns the persistent engine starts by itself.
#include "server/window/turn/stop_fixture.hpp"

namespace zvt::window {
namespace {

// --- follow-ups ---

TEST(FollowUp, ReadMidTurnEntersTheTranscriptInOrder) {
  Fixture f;
  f.send("go", "c0");
  f.engine().waitStarted(1);
  // The engine's first output goes through the batcher; the follow-up is read after it.
  auto hasWorking = [&] {
    for (const auto& e : history(*f.w))
      if (e.kind == "output" && e.text == "working") return true;
    return false;
  };
  // It is in the buffer before the batcher has broadcast it; both must have happened before
  // the frames are counted.
  auto passed = [&] { return hasWorking() && f.frames.count("output") > 0; };
  for (int i = 0; i < 1000 && !passed(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(passed());
  f.send("more", "c1", true);
  ASSERT_EQ(f.w->info().followUps.size(), 1u);
  EXPECT_EQ(f.w->info().followUps[0].state, "sent");
  FollowUpState(*f.m, "w1", "c1", "queued");
  EXPECT_EQ(f.w->info().followUps[0].state, "queued");
  f.frames.clear();
  FollowUpState(*f.m, "w1", "c1", "started");
  EXPECT_EQ(f.frames.types(), (std::vector<std::string>{"followUp", "windowState"}));
  auto fu = f.frames.of("followUp")[0];
  EXPECT_EQ(fu.cmdId, "c1");
  EXPECT_EQ(fu.data, "more");
  EXPECT_FALSE(fu.uid.empty());
  EXPECT_TRUE(f.w->info().followUps.empty());
  EXPECT_TRUE(f.logHas("[cmd] FOLLOW-UP-READ window=w1 cmdID=\"c1\""));
  f.engine().finish();
  f.waitIdle();
  std::vector<std::string> order;
  for (const auto& e : history(*f.w)) order.push_back(e.kind + ":" + e.text);
  ASSERT_GE(order.size(), 3u);
  EXPECT_EQ(order[0], "command:go");
  EXPECT_EQ(order[1], "output:working");
  EXPECT_EQ(order[2], "command:more");
  auto ledger = base::read_file(msgLogPath(f.m->storePath, "w1")).value_or("");
  EXPECT_NE(ledger.find(fu.uid), std::string::npos);
}

TEST(FollowUp, LostOneIsRequeuedAndRunsNext) {
  Fixture f;
  f.send("go", "c0");
  f.engine().waitStarted(1);
  f.send("later", "c1", true);
  FollowUpState(*f.m, "w1", "c1", "lost");
  EXPECT_TRUE(f.logHas("FOLLOW-UP-REQUEUED window=w1 cmdID=\"c1\""));
  EXPECT_EQ(f.w->info().pending, (std::vector<std::string>{"later"}));
  f.engine().finish();
  f.engine().waitStarted(2);
  f.engine().finish();
  ASSERT_TRUE(waitUntil([&] { return f.frames.count("turnDone") == 2; }));
}

TEST(FollowUp, EngineReports) {
  Fixture f;
  addFollowUp(*f.w, "a", std::string(250, 'x'), "p");
  addFollowUp(*f.w, "b", "bee", "p");
  addFollowUp(*f.w, "c", "sea", "p");
  setFollowUpState(*f.w, "c", "cancelling");
  FollowUpState(*f.m, "w1", "c", "queued");
  EXPECT_EQ(followUpState(*f.w, "c"), "cancelling") << "a queued report leaves a withdrawal alone";
  FollowUpState(*f.m, "w1", "a", "refused");
  auto h = history(*f.w);
  ASSERT_FALSE(h.empty());
  EXPECT_EQ(h.back().kind, "error");
  EXPECT_EQ(h.back().text, "⚠️ 这条追问 Claude 没有接收:" + std::string(200, 'x') + "…");
  EXPECT_TRUE(f.logHas("[cmd] FOLLOW-UP-REFUSED window=w1 cmdID=\"a\""));
  FollowUpState(*f.m, "w1", "b", "cancelled");
  EXPECT_TRUE(f.logHas("[cmd] FOLLOW-UP-CANCELLED window=w1 cmdID=\"b\""));
  FollowUpState(*f.m, "w1", "c", "lost");
  EXPECT_TRUE(f.logHas("withdrawn; the turn ended before the engine confirmed, dropping it"));
  EXPECT_TRUE(f.w->info().pending.empty());
  EXPECT_TRUE(f.w->info().followUps.empty());
  f.frames.clear();
  FollowUpState(*f.m, "w1", "zz", "started");
  FollowUpState(*f.m, "w1", "zz", "lost");
  FollowUpState(*f.m, "nope", "a", "queued");
  EXPECT_TRUE(f.frames.types().empty());
}

TEST(FollowUp, Withdrawal) {
  Fixture f;
  CancelFollowUp(*f.m, f.reply, "nope", "a");
  addFollowUp(*f.w, "a", "ay", "p");
  CancelFollowUp(*f.m, f.reply, "w1", "gone");
  ASSERT_EQ(f.replies.size(), 2u);
  EXPECT_EQ(f.replies[0].MsgKey, "窗口不存在");
  EXPECT_EQ(f.replies[1].MsgKey, "这条 Claude 已经读到了,撤不回");
  f.frames.clear();
  CancelFollowUp(*f.m, f.reply, "w1", "a");
  CancelFollowUp(*f.m, f.reply, "w1", "a");
  EXPECT_EQ(followUpState(*f.w, "a"), "cancelling");
  EXPECT_EQ(f.engine().calls(), (std::vector<std::string>{"cancel a"}));
  EXPECT_EQ(f.frames.count("windowState"), 1u);
  SendFollowUpNow(*f.m, f.reply, "w1", "a");
  EXPECT_EQ(f.engine().calls().size(), 1u) << "a follow-up being withdrawn is not sent";
  FollowUpState(*f.m, "w1", "a", "cancelled");
  EXPECT_TRUE(f.w->info().followUps.empty());

  // An engine that cannot be asked: the follow-up goes at once.
  addFollowUp(*f.w, "b", "bee", "p");
  f.engine().fuOk = false;
  CancelFollowUp(*f.m, f.reply, "w1", "b");
  EXPECT_TRUE(f.w->info().followUps.empty());
  EXPECT_EQ(f.replies.size(), 2u);
}

TEST(FollowUp, SendNow) {
  Fixture f;
  addFollowUp(*f.w, "a", "ay", "p");
  SendFollowUpNow(*f.m, f.reply, "w1", "a");
  SendFollowUpNow(*f.m, f.reply, "w1", "unknown");
  EXPECT_EQ(f.engine().calls(), (std::vector<std::string>{"now a"}));
  EXPECT_TRUE(f.replies.empty());
  EXPECT_EQ(followUpState(*f.w, "a"), "sent");
  f.engine().fuOk = false;
  SendFollowUpNow(*f.m, f.reply, "w1", "a");
  ASSERT_EQ(f.replies.size(), 1u);
  EXPECT_EQ(f.replies[0].MsgKey, "现在没法立即发送,Claude 会在下一步读到它");
  EXPECT_EQ(followUpState(*f.w, "a"), "sent");
}

TEST(FollowUp, RefusedHandOverQueuesTheMessage) {
  Fixture f;
  f.send("go", "c0");
  f.engine().waitStarted(1);
  f.engine().fuOk = false;
  f.frames.clear();
  f.send("more", "c1", true);
  EXPECT_TRUE(f.w->info().followUps.empty());
  for (const auto& s : f.frames.of("windowState")) EXPECT_TRUE(s.followUps.empty());
  EXPECT_EQ(f.w->info().pending, (std::vector<std::string>{"more"}));
  f.engine().finish();
  f.engine().waitStarted(2);
  f.engine().finish();
  ASSERT_TRUE(waitUntil([&] { return f.frames.count("turnDone") == 2; }));
}

// --- self-started turns ---

TEST(IdleTurn, ShownThenReported) {
  Fixture f;
  IdleTurnStart(*f.m, "nope");
  IdleTurnStart(*f.m, "w1");
  EXPECT_EQ(getState(*f.w), "running");
  EXPECT_TRUE(isMirroring(*f.w));
  EXPECT_EQ(f.frames.types(), (std::vector<std::string>{"windowState"}));
  executor::Result r;
  r.SelfInitiated = true;
  r.InputTokens = 7;
  r.OutputTokens = 2;
  r.DurationMs = 40;
  idleTurnDone(*f.m, "claude", "w1", r);
  EXPECT_EQ(f.frames.types(), (std::vector<std::string>{"windowState", "history", "windowState", "selfTurnDone"}));
  auto done = f.frames.of("selfTurnDone")[0];
  EXPECT_TRUE(done.ok);
  EXPECT_EQ(done.title, "T");
  EXPECT_EQ(done.durationMs, 40);
  ASSERT_TRUE(done.work.has_value());
  EXPECT_EQ(done.work->turns, 1);
  EXPECT_TRUE(done.work->selfStart);
  EXPECT_EQ(getState(*f.w), "idle");
  EXPECT_EQ(f.w->totals().turns, 1);
  EXPECT_TRUE(f.pinned("✅ 完成 · ⚙️ 这轮是后台任务续跑,不是在回你"));
}

TEST(IdleTurn, OwnTurnTakesOver) {
  Fixture f;
  IdleTurnStart(*f.m, "w1");
  f.send("hi");
  f.engine().waitStarted(1);
  EXPECT_FALSE(isMirroring(*f.w));
  // The own turn's first output reaches the clients through the batcher; let it pass first.
  for (int i = 0; i < 1000 && f.frames.count("output") == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_GE(f.frames.count("output"), 1u);
  f.frames.clear();
  executor::Result r;
  r.OutputTokens = 4;
  idleTurnDone(*f.m, "claude", "w1", r);
  EXPECT_TRUE(f.frames.types().empty());
  {
    base::MutexLock l(f.w->mu);
    EXPECT_TRUE(f.w->work.open);
    EXPECT_EQ(f.w->work.turns, 1);
  }
  f.engine().finish();
  f.waitIdle();
  auto done = f.frames.of("turnDone");
  ASSERT_EQ(done.size(), 1u);
  ASSERT_TRUE(done[0].work.has_value());
  EXPECT_EQ(done[0].work->turns, 2);
}

TEST(IdleTurn, QuotaHitAndErrors) {
  Fixture f;
  turnHooks().quotaHitTurn = [](Manager&, Window&, const std::string&, const std::string& msg,
                                bool) -> std::optional<QuotaHitOutcome> {
    if (msg.find("limit") == std::string::npos) return std::nullopt;
    QuotaHitOutcome o;
    o.notice.hit = true;
    o.text = msg;
    return o;
  };
  executor::Result r;
  r.IsError = true;
  r.Summary = "usage limit reached";
  IdleTurnStart(*f.m, "w1");
  idleTurnDone(*f.m, "claude-2", "w1", r);
  EXPECT_EQ(turnEnd(*f.w), "error");
  EXPECT_TRUE(f.pinned("❌ usage limit reached"));
  auto done = f.frames.of("selfTurnDone");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_FALSE(done[0].ok);
  EXPECT_FALSE(done[0].work.has_value());
  EXPECT_EQ(f.w->totals().turns, 0) << "a quota-hit turn is not counted";

  // The same from a folder that names no Claude account: an ordinary error.
  IdleTurnStart(*f.m, "w1");
  IdleTurnDoneOn(*f.m, "/nowhere", "w1", r);
  ASSERT_FALSE(f.w->pins.empty());
  EXPECT_EQ(f.w->pins.back().ev.text, "❌ usage limit reached");
  EXPECT_FALSE(f.w->pins.back().ev.quota.has_value());
  EXPECT_EQ(f.w->totals().turns, 1);
  turnHooks().quotaHitTurn = nullptr;
  EXPECT_EQ(accountIDForDir(*f.m, ""), "claude");

  // The first registered Claude entry with an id owns a folder; one without an id, or of
  // another kind, is passed over.
  const std::string home = ExpandHome("~");
  auto entry = [](std::string id, std::string kind, std::string dir) {
    EngineInstance e;
    e.ID = std::move(id);
    e.Kind = std::move(kind);
    e.AccountDir = std::move(dir);
    return e;
  };
  f.m->accounts.setInstances({entry("", "claude", "~/c2"), entry("codex-2", "codex", "~/c2"),
                              entry("claude-2", "claude", "~/c2"), entry("claude-3", "", home + "/c3")});
  EXPECT_EQ(accountIDForDir(*f.m, home + "/c2"), "claude-2");
  EXPECT_EQ(accountIDForDir(*f.m, home + "/c3"), "claude-3");
  EXPECT_EQ(accountIDForDir(*f.m, "~/c2"), "") << "the folder given is compared as it is";
}

TEST(IdleTurn, BackgroundTasksKeepTheWorkOpen) {
  Fixture f;
  BgTasksChanged(*f.m, "w1", {task("t1")});
  IdleTurnStart(*f.m, "w1");
  executor::Result r;
  idleTurnDone(*f.m, "claude", "w1", r);
  auto done = f.frames.of("selfTurnDone");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_FALSE(done[0].work.has_value());
  EXPECT_EQ(done[0].bgTasks, 1);
  base::MutexLock l(f.w->mu);
  EXPECT_TRUE(f.w->work.open);
}

}  // namespace
}  // namespace zvt::window
