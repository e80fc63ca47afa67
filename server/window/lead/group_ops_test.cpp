// The group tools over a real window Manager and group manager, with an engine whose turns
// stay open until the test answers them.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <condition_variable>
#include <map>
#include <thread>

#include <fmt/format.h>

#include "base/file.hpp"
#include "base/strings.hpp"
#include "server/group/window/host.hpp"
#include "server/providers/runtime/state.hpp"
#include "server/window/core/testutil.hpp"
#include "server/window/lead/group_tools.hpp"
#include "server/window/lead/lead.hpp"
#include "server/window/turn/intake.hpp"
#include "server/window/turn/runloop.hpp"

namespace zvt::window {
namespace {

using namespace std::chrono_literals;
using testutil::TempDir;

// Exercises the tools through their table rows and compares the English answers, in full or in
// part. Fixture sets up a manager in a temporary directory and a group with lead L and named
// members; run, ok and refused then call a tool as one of them. HeldEngine blocks turns on other
// threads, so a test can keep a member busy, answer it or stop it. Such effects arrive later, so
// waitUntil polls for them every 5 ms, for about ten seconds, before a last try. At teardown the
// engine must be closed before the run loops are waited for.
bool waitUntil(const std::function<bool()>& cond) {
  for (int i = 0; i < 2000; i++) {
    if (cond()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return cond();
}

// State is keyed by window id, so an answer for one window never ends another's turn. The maps and
// the closing flag are guarded by mu_, since turns and the test use them from different threads.
class HeldEngine : public Executor {
 public:
  executor::RunResult Run(const base::Context& ctx, const executor::Request& req, const executor::OutputFunc& out) override {
    std::unique_lock l(mu_);
    // Counted on entry, before the wait, so started() tells how many turns have begun, not how
    // many have finished.
    started_[req.WindowID]++;
    cv_.notify_all();
    // The wait is cut into 5 ms slices because a cancelled context does not notify cv_. A plain
    // wait could sleep through a stop, while this one looks at ctx.done() again after each slice.
    while (!cv_.wait_for(l, 5ms, [&] { return replies_.contains(req.WindowID) || ctx.done() || closing_; })) {
    }
    executor::RunResult r;
    // A closing engine ends the turn with an empty result and no error, but an answer already
    // stored for the window is still delivered.
    if (closing_ && !replies_.contains(req.WindowID)) return r;
    // With no answer and no closing, only a cancelled context can have ended the wait, so the turn
    // reports a cancel.
    if (!replies_.contains(req.WindowID)) {
      r.err = base::Error(base::ErrCanceled, "killed");
      return r;
    }
    std::string text = replies_[req.WindowID];
    // Taken out, so that the window's next turn waits for an answer of its own.
    replies_.erase(req.WindowID);
    // Released before calling out, so the callback doesn't run under mu_ and other turns or the
    // test can use the engine meanwhile.
    l.unlock();
    out(text);
    r.result.Summary = text;
    return r;
  }
  // May come before the turn starts: the text stays in the map until a turn of that window takes
  // it. A second answer before then replaces the first.
  void answer(const std::string& window, const std::string& text) {
    std::lock_guard l(mu_);
    replies_[window] = text;
    cv_.notify_all();
  }
  // Every turn from now on ends at once.
  void close() {
    std::lock_guard l(mu_);
    closing_ = true;
    cv_.notify_all();
  }
  // The index operator adds a zero for a window that has had no turn, so asking early is fine.
  int started(const std::string& window) {
    std::lock_guard l(mu_);
    return started_[window];
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, int> started_;
  std::map<std::string, std::string> replies_;
  bool closing_ = false;
};

struct Member {
  std::string window, id;
};

// Members are destroyed in reverse order, so the manager goes before the engine it runs and the
// directory it writes to.
struct Fixture {
  TempDir root;
  std::shared_ptr<HeldEngine> engine = std::make_shared<HeldEngine>();
  std::unique_ptr<Manager> m;
  CreateDeps deps{
      [this](const std::string& d) -> base::Result<std::string> {
        // Accepts only existing directories whose path starts with the test's root.
        if (!d.starts_with(root.path()) || !std::filesystem::is_directory(d))
          return base::Fail(base::Error("directory is outside the allowed range"));
        return d;
      },
      nullptr,
      [this]() -> base::Result<std::string> {
        // Each call makes a new numbered folder: quick-1, quick-2 and so on.
        std::string d = root.file("quick-" + std::to_string(++quick));
        (void)base::make_dirs(d, 0755);
        return d;
      },
      nullptr,
  };
  int quick = 0;
  std::string gid;
  std::map<std::string, Member> mb;
  std::map<std::string, LeadToolRow> rows;

  // A group "T" with the lead L (acceptEdits) and the members named.
  explicit Fixture(const std::vector<std::string>& names = {"A", "B"}) {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    m = NewManager(engine, "", root.path(), root.file("windows.json"), base::Context::Background());
    // Has to come before the first send, because g() dereferences the group manager.
    StartGroups(*m, deps);
    for (auto& r : groupLeadTools()) rows[r.Name] = r;
    protocol::Inbound in;
    in.type = "groupCreate";
    in.title = "T";
    gid = send(in).groupId;
    // The lead is added first, which is why group_info lists L as number 1, and with the default
    // names counts three members.
    add("L", true, "acceptEdits");
    for (const auto& n : names) add(n, false, "");
  }
  ~Fixture() {
    // Closing comes first: a turn still held open would otherwise never return, and the wait for
    // the run loops would not end.
    engine->close();
    waitRunLoops(*m);
  }
  group::Manager& g() { return *groupManager(*m); }
  // Keeps only the last frame. The callback writes to a local variable, so the reply has to arrive
  // before Handle returns.
  protocol::Outbound send(const protocol::Inbound& in) {
    protocol::Outbound last;
    g().Handle([&](const protocol::Outbound& f) { last = f; }, "en", in);
    return last;
  }
  void add(const std::string& name, bool lead, const std::string& perm) {
    protocol::Inbound in;
    in.type = "memberAdd";
    in.groupId = gid;
    protocol::MemberSpec ms;
    ms.name = name;
    if (lead) ms.lead = true;
    // An empty string leaves the mode unset in the request, which is not the same as sending an
    // empty mode.
    if (!perm.empty()) ms.permMode = perm;
    in.member = ms;
    auto r = send(in);
    // Prints the reply's message key on failure. The assertion returns from the function at once,
    // so a failed add records no ids.
    ASSERT_EQ(r.type, "memberAdded") << r.MsgKey;
    mb[name] = {r.windowId, r.memberId};
  }
  LeadCall call(const std::string& who = "L") { return {m.get(), mb[who].window, gid, mb[who].id, "en"}; }
  // (text, refused)
  std::pair<std::string, bool> run(const std::string& tool, const std::string& args, const std::string& who = "L") {
    // An unknown tool name makes at() throw, so a typo in a test can't pass for a refusal.
    auto r = rows.at(tool).Run(call(who), args);
    return r ? std::pair{*r, false} : std::pair{r.error().message(), true};
  }
  // Uses EXPECT, so an unexpected refusal is reported with the tool and arguments while the test
  // carries on with the text.
  std::string ok(const std::string& tool, const std::string& args) {
    auto [text, refused] = run(tool, args);
    EXPECT_FALSE(refused) << tool << " " << args << ": " << text;
    return text;
  }
  std::string refused(const std::string& tool, const std::string& args) {
    auto [text, bad] = run(tool, args);
    EXPECT_TRUE(bad) << tool << " " << args << ": " << text;
    return text;
  }
  // Reads the chat through the same request a client would send and keeps only the message texts.
  std::vector<std::string> chat() {
    protocol::Inbound in;
    in.type = "groupHistory";
    in.groupId = gid;
    std::vector<std::string> out;
    g().Handle([&](const protocol::Outbound& f) {
      if (f.messages)
        for (const auto& msg : *f.messages) out.push_back(msg.text);
    }, "en", in);
    return out;
  }
  // Gives the member's window a command and drops the reply frames. The turn need not have started
  // on return, so tests wait for running() afterwards.
  void command(const std::string& who, const std::string& text) {
    CommandOpts(*m, [](const protocol::Outbound&) {}, {mb[who].window, text, {}, "c-" + text, ""});
  }
  // A window that no longer exists counts as not running.
  bool running(const std::string& who) {
    auto w = m->get(mb[who].window);
    return w && w->info().state == "running";
  }
  std::shared_ptr<Window> win(const std::string& who) { return m->get(mb[who].window); }
};

TEST(GroupLeadTools, GateAndTableOrder) {
  Fixture f;
  std::vector<std::string> names;
  for (const auto& r : groupLeadTools()) names.push_back(r.Name);
  // Compares the whole list in order, so adding, dropping or moving a tool fails here.
  EXPECT_EQ(names, (std::vector<std::string>{"group_info", "group_history", "member_create", "member_update",
                                             "member_assign", "group_post", "member_peek", "member_stop", "group_update"}));
  // A member that is not the lead, and a call whose ids do not match, are refused before the arguments are read.
  EXPECT_EQ(f.refused("group_info", R"({"zz":1})"), "group_info: unknown parameter \"zz\" — this tool takes no parameters");
  // The arguments are fine this time, so the refusal can only be about A not being the lead.
  EXPECT_EQ(f.run("group_info", "{}", "A"), std::pair(std::string("lead tools are not available for this conversation"), true));
  LeadCall other = f.call();
  // Window and member stay those of the real lead; the group id alone is enough to be refused.
  other.groupID = "g-other";
  EXPECT_EQ(f.rows.at("group_post").Run(other, R"({"text":"x"})").error().message(),
            "lead tools are not available for this conversation");
  // Lead tools turned off: the same lead is refused at its next call.
  protocol::Inbound off;
  off.type = "groupUpdate";
  off.groupId = f.gid;
  off.leadTools = false;
  f.send(off);
  EXPECT_EQ(f.run("group_post", R"({"text":"x"})"), std::pair(std::string("lead tools are not available for this conversation"), true));
}

TEST(GroupLeadTools, InfoShowsTheGroupAndEveryMember) {
  Fixture f;
  // The role is 450 + 1 + 49 = 500 characters, as the escaped line feed decodes to one. Cut at
  // 400, it must leave exactly 100, and the line feed lies in the part cut off.
  f.ok("member_update", R"({"member":"A","role":")" + std::string(450, 'r') + "\\n" + std::string(49, 's') + R"("})");
  // An empty argument string works like an empty object for a tool without parameters.
  std::string info = f.ok("group_info", "");
  EXPECT_TRUE(info.starts_with("Group \"T\" (id " + f.gid + ")\nFolder: ")) << info;
  EXPECT_NE(info.find("\nNotice: (none)\nMembers are isolated: "), std::string::npos) << info;
  EXPECT_NE(info.find("\nAt most "), std::string::npos);
  // Pins the blank line and the member count, then the lead's row with its "you" mark and the
  // placeholder for an empty role.
  EXPECT_NE(info.find("\nMembers (3):\n1. L (id " + f.mb["L"].id + ") — you, the lead\n   role: (none)\n   platform: "),
            std::string::npos)
      << info;
  EXPECT_NE(info.find("permission: acceptEdits (file edits without asking)\n   status: idle\n   created by: the user\n"),
            std::string::npos)
      << info;
  EXPECT_NE(info.find("   role: " + std::string(400, 'r') + "… [cut: 100 more characters]\n"), std::string::npos) << info;
  EXPECT_TRUE(info.ends_with("\n"));
}

TEST(GroupLeadTools, CreateInheritsTheLeadsEngineAndModeAndChecksItsArguments) {
  Fixture f;
  // Model and effort are the lead's own: the member gets the window defaults (effort the highest).
  f.win("L")->setOpts("opus", "low", "", "acceptEdits");
  // Names no engine, model, effort or mode, so the answer shows which of them come from the lead.
  std::string made = f.ok("member_create", R"({"name":"Frontend","role":"builds the UI"})");
  EXPECT_TRUE(made.starts_with("Created member \"Frontend\" (id ")) << made;
  // The lead has model opus and effort low, yet the member shows default and max; only acceptEdits
  // is carried over.
  EXPECT_NE(made.find("\nplatform: follows the current account (now claude) · model: default · effort: max · "
                      "permission: acceptEdits (file edits without asking)\nfolder: "),
            std::string::npos)
      << made;
  EXPECT_TRUE(made.ends_with("It is idle and only knows its role so far — give it work with member_assign.")) << made;
  // Creating a member also leaves a line in the group chat that names it.
  EXPECT_NE(f.chat().back().find("Frontend"), std::string::npos);

  // The order of checks matters in these rows: the one with both a bad model and a bad permMode
  // expects the model message, because the model is looked at first.
  struct Case {
    std::string args, want;
  } refusals[] = {
      {R"({"role":"x"})", "member_create: \"name\" is required — a short name that is unique in the group, e.g. \"Frontend\""},
      {"{}", "member_create: \"name\" is required — a short name that is unique in the group, e.g. \"Frontend\""},
      {R"({"name":"X"})",
       "member_create: \"role\" is required — what this member is responsible for, what it delivers and how it checks its work"},
      {R"({"name":"X","role":"r","model":"a b","permMode":"Plan"})",
       "model \"a b\" isn't valid — give a single model / level id like the ones the App shows"},
      {R"({"name":"X","role":"r","permMode":"Plan"})",
       "permMode \"Plan\" isn't valid — use default (asks for approval), acceptEdits (file edits without asking), plan, or "
       "bypassPermissions (runs everything without asking)"},
      {R"({"name":"X","role":"r","engine":"gemini"})",
       "the user hasn't agreed in the App to send content to Google yet, so \"gemini\" can't be used — ask the user to add "
       "this platform once in the App (for example, start a chat with it there), then try again"},
      {R"({"name":"X","role":"r","engine":"provider-nope"})",
       "the AI platform \"provider-nope\" no longer exists (it may have been deleted) — pick another engine (see accounts_list)"},
      {R"({"name":"X","role":"r","permMode":"bypassPermissions"})",
       "permission mode \"bypassPermissions\" is more permissive than your own (acceptEdits) — a lead can't give a member "
       "more than it has"},
  };
  // Counted before the refused calls and again after them, since a refusal must not leave a
  // half-made member behind.
  const size_t members = f.g().LeadView(f.gid, f.mb["L"].id)->Members.size();
  for (const auto& c : refusals) EXPECT_EQ(f.refused("member_create", c.args), c.want) << c.args;
  EXPECT_EQ(f.g().LeadView(f.gid, f.mb["L"].id)->Members.size(), members) << "a refusal changes nothing";

  // A consent some window carries is on record for every window.
  {
    // The window's lock is held while the field is set, as other threads may be using the window.
    auto w = f.win("A");
    base::MutexLock l(w->mu);
    w->providerConsent = "gemini";
  }
  // The fallback text makes a refusal visible in the failure output instead of throwing.
  EXPECT_EQ(lgConsent(*f.m, "gemini").value_or("<refused>"), "gemini");
  // No window carries a consent for claude, and still it is not refused: it needs none, so the
  // result is empty.
  EXPECT_EQ(lgConsent(*f.m, "claude").value_or("<refused>"), "");

  // An AI platform the user agreed to: created, its effort dropped with a note.
  providers::Instance p;
  p.id = "provider-custom";
  p.preset = "custom";
  p.baseUrl = "http://127.0.0.1";
  p.apiKey = "sk-lead-tools-0123456789";
  SetProviderRuntime(*f.m, {p}, nullptr, nullptr);
  // The key is taken from checkProvider instead of being spelled out, so the test doesn't depend
  // on its form.
  const std::string key = checkProvider(*f.m, "provider-custom").consentKey;
  ASSERT_FALSE(key.empty());
  // Same platform, two outcomes: refused now, and accepted below once B's window carries the key.
  // Being set up is not the same as being agreed to.
  EXPECT_NE(f.refused("member_create", R"({"name":"Y","role":"r","engine":"provider-custom"})").find("hasn't agreed"),
            std::string::npos);
  {
    auto w = f.win("B");
    base::MutexLock l(w->mu);
    w->providerConsent = key;
  }
  made = f.ok("member_create", R"({"name":"Y","role":"r","engine":"provider-custom","effort":"high"})");
  // The note has to be the very last line, after the closing advice.
  EXPECT_TRUE(made.ends_with("give it work with member_assign.\n(effort was ignored: AI platforms have no effort setting.)"))
      << made;
  EXPECT_NE(made.find("platform: provider-custom ("), std::string::npos) << made;
}

TEST(GroupLeadTools, ALeadInPlanModeHandsOnTheModeItReturnsTo) {
  Fixture f;
  auto lead = f.win("L");
  lead->setOpts("", "", "", "plan");
  // Everything below rests on the window remembering acceptEdits, the mode L was created with,
  // when it moves to plan; hence an assertion that ends the test.
  ASSERT_EQ(lead->prePlan(), "acceptEdits");
  std::string made = f.ok("member_create", R"({"name":"P","role":"r"})");
  EXPECT_NE(made.find("permission: acceptEdits (file edits without asking)"), std::string::npos) << made;
  // A mode named in the call wins over the inherited one, and a stricter mode than the lead's is
  // allowed.
  EXPECT_NE(f.ok("member_create", R"({"name":"Q","role":"r","permMode":"default"})").find("permission: default"),
            std::string::npos);
  // Raising a member to acceptEdits is accepted although the lead is in plan, because its limit is
  // the mode it returns to.
  EXPECT_NE(f.ok("member_update", R"({"member":"Q","permMode":"acceptEdits"})").find("permMode → acceptEdits"),
            std::string::npos);
  // That same limit still holds upwards: bypassPermissions goes beyond acceptEdits.
  EXPECT_NE(f.refused("member_create", R"({"name":"R","role":"r","permMode":"bypassPermissions"})").find("more permissive"),
            std::string::npos);
}

TEST(GroupLeadTools, UpdateChangesOnlyWhatDiffers) {
  Fixture f;
  // A folder is fixed at creation, so dir gets a message of its own here instead of the general
  // one for unknown parameters.
  EXPECT_EQ(f.refused("member_update", R"({"member":"A","dir":"x"})"),
            "member_update: a member's folder can't be changed after it is created");
  EXPECT_EQ(f.refused("member_update", R"({"name":"x"})"),
            "member_update: \"member\" is required — the member's id or name (see group_info)");
  EXPECT_TRUE(f.refused("member_update", R"({"member":"Nobody","model":"opus"})").starts_with("there is no member \"Nobody\""));
  // Lower-case "a" finds "A". The changes are listed as name, color, model although the call gave
  // model first, so the order does not follow the arguments.
  std::string updated = f.ok("member_update", R"({"member":"a","model":"opus","name":"Ann","color":"red"})");
  EXPECT_TRUE(updated.starts_with("Updated \"A\": name → Ann, color, model → opus. Model, effort and permission apply from "
                                  "its next turn.\nNow: platform: "))
      << updated;
  EXPECT_EQ(f.win("A")->opts().model, "opus");
  // After trimming, " opus " equals the model in force, so the tool answers before reaching the
  // group manager.
  EXPECT_TRUE(f.ok("member_update", R"({"member":"Ann","model":" opus "})")
                  .starts_with("Nothing to change for \"Ann\" — give at least one of name, role, engine, model, effort, "
                               "permMode, color that differs from now.\nNow: platform: "));
  // A repeated name does reach the group manager, which is why the wording differs from the case
  // above.
  EXPECT_TRUE(f.ok("member_update", R"({"member":"Ann","name":"Ann"})")
                  .starts_with("Nothing changed for \"Ann\" (the values given are the same as now).\nNow: "));
  // "default" resets; the same engine as now asks no consent again.
  EXPECT_NE(f.ok("member_update", R"({"member":"Ann","model":"DEFAULT"})").find("model → default"), std::string::npos);
  EXPECT_EQ(f.win("A")->opts().model, "");
  {
    auto w = f.win("B");
    base::MutexLock l(w->mu);
    w->engine = "gemini";  // as if the user had agreed once, a consent no window carries now
  }
  // B already runs on this engine, so after trimming there is no change and no consent question,
  // even though no window holds a consent.
  EXPECT_TRUE(f.ok("member_update", R"({"member":"B","engine":" gemini "})").starts_with("Nothing to change for \"B\""));
  // For Ann the same engine is a real change, so the missing consent stops it.
  EXPECT_NE(f.refused("member_update", R"({"member":"Ann","engine":"gemini"})").find("hasn't agreed in the App"),
            std::string::npos);
}

TEST(GroupLeadTools, AssignOnlyDuringTheLeadsTurn) {
  Fixture f({"A", "B", "C"});
  const size_t before = f.chat().size();
  // The lead has had no turn yet, which gets the same answer as a turn that was stopped.
  EXPECT_EQ(f.refused("member_assign", R"({"to":"B","text":"build it"})"),
            "your turn is no longer running (it was stopped), so nothing was assigned");
  EXPECT_EQ(f.chat().size(), before) << "nothing posted";
  // Still no turn is running, but the missing target is reported first because arguments are
  // checked before the turn.
  EXPECT_EQ(f.refused("member_assign", R"({"to":[" ",""],"text":"x"})"),
            "member_assign: \"to\" is required — one or more member names or ids (see group_info)");

  f.command("L", "plan the work");
  ASSERT_TRUE(waitUntil([&] { return f.running("L"); }));
  // One wrong name refuses the whole call: B gets nothing either, and the chat stays the same
  // length.
  EXPECT_EQ(f.refused("member_assign", R"({"to":["B","L"],"text":"x"})"),
            "you can't assign work to yourself — do it in this turn, or assign it to other members");
  EXPECT_EQ(f.chat().size(), before);
  // Both spellings mean one member, so B is listed once and, as checked below, begins a single
  // turn.
  std::string r = f.ok("member_assign", R"({"to":["B","b"],"text":"build it"})");
  EXPECT_TRUE(r.starts_with("Posted to the group as you (message ")) << r;
  EXPECT_NE(r.find(").\nStarted working: B.\nTheir reports come back to you when they finish. Don't @ them again in "
                   "your final reply for this same work."),
            std::string::npos)
      << r;
  ASSERT_TRUE(waitUntil([&] { return f.engine->started(f.mb["B"].window) == 1; }));
  EXPECT_NE(std::find(f.chat().begin(), f.chat().end(), "@B build it"), f.chat().end());

  // One hand-off left for three names: the first goes, the others are listed as not assigned.
  auto view = f.g().LeadView(f.gid, f.mb["L"].id);
  // Sets the limit one above what is used: with 1 used it becomes 2, which leaves room for a
  // single hand-off.
  std::string limit = std::to_string(view->ChainUsed + 1);
  f.ok("group_update", R"({"chainLimit":)" + limit + "}");
  r = f.ok("member_assign", R"({"to":["A","C","B"],"text":"review"})");
  // The last hand-off goes to A, the first name given; the rest keep the order of the call, so C
  // comes before B.
  EXPECT_NE(r.find("\nNOT assigned — the automatic hand-off limit for this round is reached (the user's next message "
                   "resets it): C, B."),
            std::string::npos)
      << r;
  // Whether A starts or waits depends on the free working slots, so both answers are accepted.
  EXPECT_TRUE(r.find("Started working: A.") != std::string::npos || r.find("Queued (busy") != std::string::npos) << r;
  // With no hand-off left for anyone, the call is refused outright instead of succeeding with a
  // list of names left out.
  EXPECT_NE(f.refused("member_assign", R"({"to":"A","text":"more"})").find("the automatic hand-off limit for this round"),
            std::string::npos);
}

TEST(GroupLeadTools, StopAndPeek) {
  Fixture f;
  // Stopping and peeking need no running lead turn, so the test starts without one.
  EXPECT_EQ(f.refused("member_stop", R"({"member":"L"})"), "member_stop: you can't stop yourself — just end your turn");
  std::string peek = f.ok("member_peek", R"({"member":"B"})");
  // Compares the entire answer, including that it ends without a line feed.
  EXPECT_EQ(peek, "Member \"B\" (id " + f.mb["B"].id + "): idle\n" + lgSettings(*f.m, *f.win("B")) +
                      "\nIts conversation is empty so far.");
  EXPECT_EQ(f.refused("member_peek", R"({"member":"B","limit":0})"), "member_peek: limit must be between 1 and 100 (got 0)");

  // Only one member works at a time: with A busy, B's two tasks wait.
  f.ok("group_update", R"({"maxBusy":1})");
  // The lead's own turn doesn't use up the single slot: A still gets to run while L is busy.
  f.command("L", "lead turn");
  ASSERT_TRUE(waitUntil([&] { return f.running("L"); }));
  f.ok("member_assign", R"({"to":"A","text":"first"})");
  ASSERT_TRUE(waitUntil([&] { return f.running("A"); }));
  EXPECT_NE(f.ok("member_assign", R"({"to":"B","text":"second"})").find("Queued (busy"), std::string::npos);
  f.ok("member_assign", R"({"to":"B","text":"third"})");
  // Counts the two waiting tasks, "second" and "third". The call leaves them in place, as the peek
  // that follows shows.
  EXPECT_EQ(f.ok("member_stop", R"({"member":"B"})"),
            "B isn't running anything right now — nothing to stop. (2 task(s) are queued for it and will start when it "
            "is free.)");
  EXPECT_NE(f.ok("member_peek", R"({"member":"B"})").find("): queued — 2 task(s) waiting\n"), std::string::npos);

  EXPECT_EQ(f.ok("member_stop", R"({"member":"A"})"),
            "Stopped A's current turn. Tasks already queued for it still run afterwards.");
  // The stop is only a request to the running turn, so the state changes a little later and has to
  // be waited for.
  ASSERT_TRUE(waitUntil([&] { return !f.running("A"); }));
  // B's queue moves into the freed slot.
  ASSERT_TRUE(waitUntil([&] { return f.running("B"); }));
  // Mixes plain text, a step with fenced output and a step without, to see what a peek keeps of
  // each.
  f.engine->answer(f.mb["B"].window, "Checked.\n● Bash ls\n```\nsecret-output\n```\n● Read a.cpp\nAll good.");
  // Its second task starts as soon as the first is done; wait for it so the entries stop moving.
  ASSERT_TRUE(waitUntil([&] { return f.engine->started(f.mb["B"].window) == 2; }));
  // Waits for the entry itself too, since the engine can have begun the turn before the entry
  // shows up in a peek.
  ASSERT_TRUE(waitUntil([&] { return f.ok("member_peek", R"({"member":"B"})").find("@B third") != std::string::npos; }));
  peek = f.ok("member_peek", R"({"member":"B","limit":3})");
  // Four entries with a limit of 3 leave one out, and the header must still give the full total.
  EXPECT_NE(peek.find("\nLast 3 of 4 entries"), std::string::npos) << peek;
  EXPECT_NE(peek.find("reply: Checked."), std::string::npos) << peek;
  // Step lines are gathered into one list with a dot between them, and the fenced output of a step
  // must not appear at all.
  EXPECT_NE(peek.find("\n    steps: Bash ls · Read a.cpp"), std::string::npos) << peek;
  EXPECT_EQ(peek.find("secret-output"), std::string::npos) << peek;
}

TEST(GroupLeadTools, GroupUpdateClampsAndReports) {
  Fixture f;
  EXPECT_EQ(f.refused("group_update", "{}"), "group_update: give at least one of title, notice, maxBusy, chainLimit");
  // The change is reported with the value in force, 20, not with the 50 that was asked for.
  std::string r = f.ok("group_update", R"({"maxBusy":50})");
  EXPECT_TRUE(r.starts_with("Changed: maxBusy → 20.\nNow: title \"T\"; notice empty; at most 20 members working at once "
                            "(1-20); "))
      << r;
  // The line feed in the title turns into a space, and the new notice is reported by name without
  // its text.
  EXPECT_TRUE(f.ok("group_update", R"({"notice":" hello ","title":"New\nname"})")
                  .starts_with("Changed: title → \"New name\", notice.\nNow: title \"New name\"; notice set;"));
  // An empty notice is a valid value that clears it, whereas a blank title is refused at the end
  // of this test.
  EXPECT_TRUE(f.ok("group_update", R"({"notice":""})").starts_with("Changed: notice cleared.\n"));
  EXPECT_TRUE(f.ok("group_update", R"({"title":"New name"})")
                  .starts_with("Nothing changed — the settings already had those values (numbers are clamped to their "
                               "range).\nNow: "));
  EXPECT_EQ(f.refused("group_update", R"({"title":"  "})"), "title can't be empty");
}

TEST(GroupLeadTools, HistoryKeepsTheNewestWithinItsBudget) {
  Fixture f({"A"});
  EXPECT_EQ(f.refused("group_history", R"({"limit":201})"), "group_history: limit must be between 1 and 200 (got 201)");
  // An unknown cursor is an ordinary answer, not a refusal.
  EXPECT_EQ(f.ok("group_history", R"({"before":"nope"})"), "No messages before nope (or that id is unknown / too old).");
  for (int i = 0; i < 200; i++) {
    // Each text has 4 + 336 = 340 characters, so 200 of them make 68000 before any prefix. At most
    // 117 can fit in 40000, which makes sure the budget cuts the page.
    std::string text = fmt::format("{:03d} ", i) + std::string(336, 'x');
    f.ok("group_post", R"({"text":")" + text + R"("})");
  }
  std::string r = f.ok("group_history", R"({"limit":200})");
  auto lines = base::split(r, '\n');
  ASSERT_GT(lines.size(), 3u);
  const std::string head(lines[0]);
  size_t shown = lines.size() - 2;  // the header, and the empty piece after the last line feed
  EXPECT_TRUE(head.starts_with(std::to_string(shown) + " message(s), oldest first. Older messages exist: call again with before=\""))
      << head;
  EXPECT_LT(shown, 200u);
  // Adds up characters without line feeds, the same way keepNewest does.
  size_t chars = 0;
  for (size_t i = 1; i <= shown; i++) chars += base::rune_count(lines[i]);
  EXPECT_LE(chars, 40000u);
  // One rendered line is expected to stay under 400 characters, so less room than that must be
  // left; otherwise another message would have fitted.
  EXPECT_GT(chars + 400, 40000u) << "as many as fit";
  EXPECT_NE(lines[shown].find("199 xxx"), std::string::npos) << "the newest is last";
  EXPECT_NE(lines[1].find("(you) (says): "), std::string::npos) << lines[1];
  // The id offered pages on to the messages just before.
  const std::string oldest = head.substr(head.find("before=\"") + 8, head.rfind('"') - head.find("before=\"") - 8);
  // The cursor in the header must be the id of the first message shown.
  EXPECT_TRUE(lines[1].starts_with("[" + oldest + "] "));
  std::string older = f.ok("group_history", R"({"limit":1,"before":")" + oldest + R"("})");
  // Texts are numbered 0 to 199 and the newest are kept: with 100 shown, the first is 100, and the
  // page of one before it must hold 099.
  const int firstShown = 200 - static_cast<int>(shown);
  EXPECT_NE(older.find(fmt::format("{:03d} xxx", firstShown - 1)), std::string::npos) << older;
}

}  // namespace
}  // namespace zvt::window
