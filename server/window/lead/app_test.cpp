/*
 * Checks the lead's app tools through their handlers and their text helpers on their own.
 * Renderers and normalisers are called directly with made-up records, while handlers run on a
 * Manager in a temporary folder with one group, whose lead window goes into the LeadCall that each
 * tool receives. Turns go to an engine that holds them open until cancelled, so busy and queued
 * states can be produced on demand. The virtual machine tests add a fake manager and a fixed proxy
 * list to that fixture. Most checks compare complete reply texts, and those with a time need TZ
 * set to UTC and tzset called first.
 */
#include "server/window/lead/app.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <thread>

#include "base/file.hpp"
#include "base/strings.hpp"
#include "server/group/group.hpp"
#include "server/group/window/host.hpp"
#include "server/window/core/testutil.hpp"
#include "server/window/lifecycle/create.hpp"
#include "server/window/record/events.hpp"
#include "server/window/turn/runloop.hpp"
#include "server/window/turn/stophold.hpp"
#include "server/window/turn/turnstate.hpp"
#include "testing/vmfake/fake_vm.hpp"

namespace zvt::window {
namespace {

using namespace std::chrono_literals;
using testutil::TempDir;

// Polls up to 2,000 times with 5 ms between, so it gives up after roughly ten seconds. It is for
// conditions another thread brings about; a condition that holds already costs no wait.
bool waitUntil(const std::function<bool()>& cond) {
  for (int i = 0; i < 2000; i++) {
    if (cond()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return cond();
}

// Turns stay open until cancelled: a window with a turn is "running".
class HeldEngine : public Executor {
 public:
  // Records the prompt before it starts to wait, so a test can see that a turn began while it is
  // still open. The lock is released before the loop, otherwise prompts() would block for as long
  // as the turn lasts. Either way out reports the turn as cancelled.
  executor::RunResult Run(const base::Context& ctx, const executor::Request& req, const executor::OutputFunc&) override {
    {
      std::lock_guard l(mu_);
      prompts_.push_back(req.Prompt);
    }
    while (!ctx.done() && !quit) std::this_thread::sleep_for(2ms);
    executor::RunResult r;
    r.err = base::Error(base::ErrCanceled, "killed");
    return r;
  }
  std::atomic<bool> quit{false};  // every turn ends at once, for the fixture's end
  std::vector<std::string> prompts() {
    std::lock_guard l(mu_);
    return prompts_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> prompts_;
};

// Folds success and failure into one string, so a single comparison covers both. An unexpected
// error shows its message behind "ERROR: " in the failed check; fail() does the reverse with "OK:
// ".
std::string ok(const AppResult& r) { return r ? *r : "ERROR: " + r.error().message(); }
std::string fail(const AppResult& r) { return r ? "OK: " + *r : r.error().message(); }

// Builds a manager with one group led by "L". Declaration order matters: HOME must point into the
// temporary folder before the manager is created, and as members are destroyed in reverse, the
// manager goes before the engine, the environment values and the folder.
struct Fixture {
  TempDir tmp;
  // The canonical path is needed because tests compare whole folder names, and a temporary folder
  // may be reached through a symbolic link.
  std::string root = std::filesystem::canonical(tmp.path()).string();
  testutil::ScopedEnv home{"HOME", root + "/home"}, tz{"TZ", "UTC"};
  std::shared_ptr<HeldEngine> engine = std::make_shared<HeldEngine>();
  std::unique_ptr<Manager> m;
  std::string gid, leadWin, leadMember;
  LeadCall call;

  Fixture() {
    ::tzset();
    (void)base::make_dirs(root + "/home", 0700);
    (void)base::make_dirs(root + "/p", 0755);
    m = NewManager(engine, "", root, root + "/windows.json", base::Context::Background());
    StartGroups(*m);
    // gid is still empty during this request and is taken from its answer; later requests then
    // carry it.
    gid = groupReq("groupCreate", [&](protocol::Inbound& in) {
      in.title = "T";
      in.dir = root + "/p";
    }).groupId;
    auto added = groupReq("memberAdd", [&](protocol::Inbound& in) {
      protocol::MemberSpec ms;
      ms.name = "L";
      ms.lead = true;
      in.member = ms;
    });
    leadWin = added.windowId;
    leadMember = added.memberId;
    // The caller identity given to each tool: the manager, the lead's window, its group, its
    // member id and the locale "en".
    call = LeadCall{m.get(), leadWin, gid, leadMember, "en"};
  }
  ~Fixture() {
    // Turns don't end by themselves here, so quit must be set before waiting for the run loops. It
    // also covers a queued message whose turn starts only during the teardown.
    engine->quit = true;
    waitRunLoops(*m);
  }
  // Sends one group request and returns the last frame it answered with. fill runs after the group
  // id is set, so a caller can point the request at another group.
  protocol::Outbound groupReq(const std::string& type, const std::function<void(protocol::Inbound&)>& fill) {
    protocol::Inbound in;
    in.type = type;
    in.groupId = gid;
    fill(in);
    protocol::Outbound last;
    groupManager(*m)->Handle([&](const protocol::Outbound& f) { last = f; }, "en", in);
    return last;
  }
  // Reads the group's history through the same request path and returns the texts only. Tests
  // compare its size before and after a call to show that no note was written.
  std::vector<std::string> chat() {
    protocol::Inbound in;
    in.type = "groupHistory";
    in.groupId = gid;
    std::vector<std::string> out;
    groupManager(*m)->Handle(
        [&](const protocol::Outbound& f) {
          if (f.messages)
            for (const auto& msg : *f.messages) out.push_back(msg.text);
        },
        "en", in);
    return out;
  }
  bool noted(const std::string& text) {
    auto all = chat();
    return std::find(all.begin(), all.end(), text) != all.end();
  }
  // Creates an ordinary conversation with a known id and its own folder, and returns the id. The
  // folder resolver in the deps hands the path back unchanged.
  std::string window(const std::string& id, const std::string& title) {
    std::string d = root + "/" + id;
    (void)base::make_dirs(d, 0755);
    CreateDeps deps{[](const std::string& p) -> base::Result<std::string> { return p; }, nullptr, nullptr, nullptr};
    NewWindowRequest req{id, d, title, "", "", false};
    req.keepTitle = true;
    EXPECT_TRUE(newWindowWith(*m, deps, [](const protocol::Outbound&) {}, req));
    return id;
  }
  // Writes the mode straight into the window under its lock, past the tools and their permission
  // checks. prePlan matters only along with "plan".
  void setPerm(const std::string& id, const std::string& mode, const std::string& prePlan = "") {
    auto w = m->get(id);
    base::MutexLock l(w->mu);
    w->permMode = mode;
    w->prePlanMode = prePlan;
  }
};

// ---- argument decoding ----

TEST(AppArgs, DecodesStrictlyIntoTheRecord) {
  // Pins how raw argument text becomes a record. Blank text and a bare null count as no arguments,
  // names match without regard to case, a null value leaves its field unset, and text after the
  // closing brace is ignored. Unknown names, wrong types and fractions for an integer are refused.
  struct Case {
    std::string raw;
    std::string err;  // prefix of the refusal, empty when it decodes
    std::string id;
    std::optional<int64_t> limit;
  };
  const std::vector<Case> cases = {
      {"", "", "", std::nullopt},
      {"  \n ", "", "", std::nullopt},
      {" null ", "", "", std::nullopt},
      {R"({"id":"a","limit":3})", "", "a", 3},
      {R"({"ID":"a"})", "", "a", std::nullopt},
      {R"({"Id":"b","id":"a"})", "", "a", std::nullopt},  // the later member wins
      {R"({"id":"a"} trailing {"x")", "", "a", std::nullopt},
      {R"({"id":null,"limit":null})", "", "", std::nullopt},
      {R"({"id":"a","x":1})", "invalid arguments: unknown field \"x\" (the parameters are: id, limit)", "", {}},
      {R"({"id":1})", "invalid arguments: ", "", {}},
      {R"({"limit":1.5})", "invalid arguments: ", "", {}},
      {R"({"limit":"3"})", "invalid arguments: ", "", {}},
      {"[1]", "invalid arguments: the arguments must be a JSON object", "", {}},
      {R"({"id":)", "invalid arguments: the arguments are not valid JSON", "", {}},
  };
  for (const auto& c : cases) {
    // A new record for each case, so a value decoded earlier can't hide a field that was left
    // unset.
    AppReadArgs a;
    auto s = appArgs(c.raw, a.fields());
    if (c.err.empty()) {
      ASSERT_TRUE(s) << c.raw << ": " << s.error().message();
      EXPECT_EQ(a.id, c.id) << c.raw;
      EXPECT_EQ(a.limit, c.limit) << c.raw;
    } else {
      ASSERT_FALSE(s) << c.raw;
      // Only the prefix is compared, because for wrong types the table gives no more than "invalid
      // arguments: ".
      EXPECT_TRUE(s.error().message().starts_with(c.err)) << c.raw << ": " << s.error().message();
    }
  }
  // A tool without arguments refuses any member at all.
  auto none = appArgs(R"({"x":1})", {});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "invalid arguments: unknown field \"x\" (this tool takes no arguments)");
  // An optional text that is present but empty differs from an absent one.
  AppUpdateArgs u;
  // The update tool depends on this difference: an absent title means leave it alone, while an
  // empty one must reach the title check and be refused.
  ASSERT_TRUE(appArgs(R"({"title":""})", u.fields()));
  EXPECT_EQ(u.title, std::optional<std::string>(""));
  EXPECT_FALSE(u.model);
}

// ---- shapers and normalisers ----

TEST(AppText, ClipOneLineDurationAndTime) {
  // 2,001 characters, one over the limit. The head is 3 * 2000 / 5 = 1,200 and the tail 800, so
  // exactly the "b" in the middle disappears.
  const std::string big = std::string(1200, 'a') + "b" + std::string(800, 'c');
  EXPECT_EQ(appClip(big, 2000), std::string(1200, 'a') + "\n…(1 characters omitted)…\n" + std::string(800, 'c'));
  EXPECT_EQ(appClip(std::string(2000, 'x'), 2000), std::string(2000, 'x'));
  // Characters, not bytes: five two-byte letters fit in five.
  EXPECT_EQ(appClip("ééééé", 5), "ééééé");
  // Six letters against five: three in front, two behind, one dropped. Cutting by bytes would
  // split a letter here.
  EXPECT_EQ(appClip("éééééé", 5), "ééé\n…(1 characters omitted)…\néé");

  // U+3000, the ideographic space, separates words just like a blank, a tab or a line break.
  EXPECT_EQ(appOneLine("  a \n\t b\u3000c  ", 10), "a b c");
  // The ellipsis isn't counted in the limit of five.
  EXPECT_EQ(appOneLine("héllo world", 5), "héllo…");

  // Values on both sides of each change of unit. 59,900 ms shows that seconds are cut and not
  // rounded, and 3,660,000 ms that minutes after an hour take two digits.
  const std::vector<std::pair<int64_t, std::string>> durs = {
      {59'900, "59s"}, {60'000, "1m"}, {3'599'999, "59m"}, {3'660'000, "1h01m"}, {11'100'000, "3h05m"}};
  for (const auto& [ms, text] : durs) EXPECT_EQ(appDur(std::chrono::milliseconds(ms)), text) << ms;

  testutil::ScopedEnv tz{"TZ", "UTC"};
  ::tzset();
  EXPECT_EQ(appWhen(0), "unknown");
  EXPECT_EQ(appWhen(-5), "unknown");
  EXPECT_EQ(appWhen(1'700'000'000'000), "2023-11-14 22:13");
}

// Covers trimming, the two ways to ask for the default, and the limits of each normaliser.
TEST(AppText, ValueNormalisers) {
  struct Case {
    std::string value, want, err;
  };
  // "Default" passes in any case because it is compared that way, while "High" fails as the listed
  // values need their exact spelling. Blank text means the default too, not an error.
  for (const auto& c : std::vector<Case>{
           {"high", "high", ""},
           {" high ", "high", ""},
           {"Default", "", ""},
           {"DEFAULT", "", ""},
           {"  ", "", ""},
           {"High", "", "effort must be one of: default, minimal, low, medium, high, xhigh, max"},
           {"none", "", "effort must be one of: default, minimal, low, medium, high, xhigh, max"},
       }) {
    auto r = appOptValue("effort", c.value, kAppEfforts);
    if (c.err.empty())
      EXPECT_EQ(ok(r), c.want) << c.value;
    else
      EXPECT_EQ(fail(r), c.err) << c.value;
  }
  EXPECT_EQ(fail(appOptValue("permMode", "Plan", kAppPermModes)),
            "permMode must be one of: default, acceptEdits, plan, bypassPermissions");

  const std::string modelErr = "model must be a model id such as the ones accounts_list shows (no spaces)";
  EXPECT_EQ(ok(appModelValue(" opus ")), "opus");
  EXPECT_EQ(ok(appModelValue("DEFAULT")), "");
  // 120 characters is the last length accepted and 121 the first refused; titles have the same
  // pair at 200 and 201.
  EXPECT_EQ(ok(appModelValue(std::string(120, 'm'))), std::string(120, 'm'));
  EXPECT_EQ(fail(appModelValue(std::string(121, 'm'))), modelErr);
  EXPECT_EQ(fail(appModelValue("claude opus")), modelErr);

  EXPECT_EQ(ok(appTitleValue(std::string(200, 't'))), std::string(200, 't'));
  EXPECT_EQ(fail(appTitleValue(std::string(201, 't'))), "title is too long (at most 200 characters)");
  EXPECT_EQ(fail(appTitleValue("   ")), "title must not be empty");
}

TEST(AppText, StateText) {
  protocol::WindowInfo run;
  run.state = "running";
  // No start time is set, so the line must not invent a duration.
  EXPECT_EQ(appStateText(100'000, run), "running");
  run.turnStartMs = 75'000;
  // 200,000 - 75,000 ms is 125 seconds, shown as whole minutes.
  EXPECT_EQ(appStateText(200'000, run), "running for 2m");

  protocol::WindowInfo failed;
  failed.state = "error";
  // Set on purpose next to the error state: the failure wording wins and the last turn's end isn't
  // shown.
  failed.lastTurnEnd = "done";
  EXPECT_EQ(appStateText(0, failed), "idle (the last turn failed)");

  testutil::ScopedEnv tz{"TZ", "UTC"};
  ::tzset();
  protocol::WindowInfo idle;
  idle.state = "idle";
  idle.lastTurnEnd = "stopped";
  idle.pending = {"a", "b"};
  idle.bgTasks = 1;
  // Given in seconds; a missing factor of 1,000 would move the expected date to 1970.
  idle.quotaWaitUntil = 1'700'000'000;
  EXPECT_EQ(appStateText(0, idle),
            "idle (last turn: stopped), 2 message(s) queued, 1 background task(s) still running, waiting for quota until "
            "2023-11-14 22:13");
}

// ---- conversation entries ----

TEST(AppEntries, StepsHideTheirOutputAndRunsMerge) {
  // Builds an event from just a kind and a text, the two fields these expectations depend on.
  auto ev = [](std::string kind, std::string text) {
    protocol::Event e;
    e.kind = std::move(kind);
    e.text = std::move(text);
    return e;
  };
  // One output event splits into three entries. The line with the bullet becomes a step without
  // its mark, the fenced block right after it is that step's output and is left out, and the text
  // behind the fence is prose again.
  EXPECT_EQ(appEntries({ev("output", "a\n\u25CF Bash(ls)\n```\nout\n```\nb")}),
            (std::vector<AppEntry>{{"assistant", "a"}, {"steps", "Bash(ls)"}, {"assistant", "b"}}));
  // Steps in a row merge into one entry joined by "; ", even with a blank line between them. A
  // status of white space only and an event of an unknown kind leave no entry, and a command is
  // trimmed and shown as the user's.
  EXPECT_EQ(appEntries({ev("command", "  hi "), ev("output", "\u25CF Read(a)\n\n\u25CF Edit(b)\n"), ev("status", " "),
                        ev("error", "boom"), ev("other", "x"), ev("status", "note")}),
            (std::vector<AppEntry>{{"user", "hi"}, {"steps", "Read(a); Edit(b)"}, {"error", "boom"}, {"note", "note"}}));
  // Two output events of prose become one reply; a fence that follows prose is kept.
  EXPECT_EQ(appEntries({ev("output", "first\n"), ev("output", "```\ncode\n```")}),
            (std::vector<AppEntry>{{"assistant", "first\n```\ncode\n```"}}));
  // A fence that never closes swallows the rest of its event only.
  EXPECT_EQ(appEntries({ev("output", "\u25CF Bash(x)\n```\nleft open"), ev("output", "after")}),
            (std::vector<AppEntry>{{"steps", "Bash(x)"}, {"assistant", "after"}}));
}

// ---- the table ----

TEST(AppTable, TwelveRowsInOrderWithCompactSchemas) {
  // Guards the tool list against accidental edits: names by position, the shared schema of tools
  // without arguments, and two description lengths.
  auto rows = appToolRows();
  std::vector<std::string> names;
  for (const auto& r : rows) names.push_back(r.Name);
  EXPECT_EQ(names, (std::vector<std::string>{"conversations_list", "conversation_create", "conversation_send",
                                             "conversation_read", "conversation_stop", "conversation_update", "usage_get",
                                             "accounts_list", "catalog_list", "vm_status", "vm_control", "vm_region"}));
  const std::string empty = R"({"type":"object","properties":{},"additionalProperties":false})";
  // Positions of conversations_list, usage_get, accounts_list and vm_status. Inserting a row
  // shifts these numbers.
  for (size_t i : {0u, 6u, 7u, 9u}) EXPECT_EQ(rows[i].Schema, empty) << rows[i].Name;
  // A character count stands in for the full text, so editing the conversation_create or vm_region
  // description means updating the number here as well.
  EXPECT_EQ(base::rune_count(rows[1].Desc), 834u);
  EXPECT_EQ(base::rune_count(rows[11].Desc), 623u);
  EXPECT_EQ(rows[3].Schema,
            R"({"type":"object","properties":{"id":{"type":"string","description":"Conversation id from conversations_list."},"limit":{"type":"integer","minimum":1,"maximum":100,"description":"How many recent entries (default 20)."}},"required":["id"],"additionalProperties":false})");
  for (const auto& r : rows) EXPECT_TRUE(r.Run) << r.Name;
}

// ---- conversations ----

TEST(AppConversations, ResolvingAnIdOrATitle) {
  // Three ordinary conversations, two of them with the same title, beside the lead's own group and
  // a second group with one member. That gives each branch of the look-up a window to hit.
  Fixture f;
  f.window("w1", "Solo");
  f.window("w2", "Twin");
  f.window("w3", "Twin");
  auto other = f.groupReq("groupCreate", [&](protocol::Inbound& in) {
    in.title = "Other";
    in.dir = f.root + "/w1";
  });
  auto stranger = f.groupReq("memberAdd", [&](protocol::Inbound& in) {
    // Overrides the group id that groupReq has filled in, so the member joins the other group.
    in.groupId = other.groupId;
    protocol::MemberSpec ms;
    ms.name = "Stranger";
    in.member = ms;
  });
  // Gives the id on success and the message on failure, so both can be compared as one string.
  auto resolve = [&](const std::string& id) {
    auto r = appConversation(f.call, id);
    return r ? (*r)->ID : r.error().message();
  };
  EXPECT_EQ(resolve(" w1 "), "w1");
  EXPECT_EQ(resolve("Solo"), "w1");
  EXPECT_EQ(resolve(""), "missing \"id\" (a conversation id from conversations_list)");
  // The ids come in the manager's list order, and w3, created last, stands first.
  EXPECT_EQ(resolve("Twin"), "2 conversations are titled \"Twin\"; use one of these ids: w3, w2");
  EXPECT_EQ(resolve(f.m->get(f.leadWin)->titleOf()),
            base::quote(f.m->get(f.leadWin)->titleOf()) + " is a member of your own group chat, not an ordinary conversation; use the member_* tools for it");
  // A name that fits no ordinary conversation gets the plain not-found answer, while the same
  // window asked for by id below is told that it belongs to another group.
  EXPECT_EQ(resolve("Stranger"),
            "no conversation with id \"Stranger\" (it may have been closed); call conversations_list for the current ids");
  EXPECT_EQ(resolve(stranger.windowId),
            "that conversation belongs to another group chat; you can only manage ordinary conversations and your own "
            "group");
  EXPECT_TRUE(resolve(f.leadWin).starts_with("that conversation is a member of your own group chat;"))
      << resolve(f.leadWin) << " " << f.m->get(f.leadWin)->groupOf().first << " " << f.gid;

  // The list shows ordinary conversations only, in the app's order.
  auto listed = ok(appConversationsList(f.call, "null"));
  EXPECT_TRUE(listed.starts_with("3 ordinary conversation(s), in the app's list order:\n- id: w3\n  title: Twin\n"))
      << listed;
  // An empty engine isn't shown as blank but as the account it resolves to at the moment.
  EXPECT_NE(listed.find("  account: follows the current account (now claude)\n"), std::string::npos) << listed;
  EXPECT_NE(listed.find("  model: default, effort: max, permission mode: bypassPermissions\n  state: idle\n"),
            std::string::npos)
      << listed;
  // Neither group's member may appear in the list, the lead itself included.
  EXPECT_EQ(listed.find(f.leadWin), std::string::npos);
  EXPECT_EQ(listed.find(stranger.windowId), std::string::npos);
  EXPECT_TRUE(fail(appConversationsList(f.call, R"({"x":1})")).starts_with("invalid arguments: "));
}

TEST(AppConversations, EngineTextsAndConsent) {
  Fixture f;
  // The cases are: no engine, a platform id that is unknown now, an agent kind with a label, a
  // numbered account of that kind, which gets no label, and an id that is shown bare.
  const std::vector<std::pair<std::string, std::string>> texts = {
      {"", "follows the current account (now claude)"},
      {"provider-gone", "provider-gone (a platform that has been removed)"},
      {"gemini", "gemini (Gemini)"},
      {"gemini-2", "gemini-2"},
      {"codex", "codex"},
  };
  for (const auto& [engine, text] : texts) EXPECT_EQ(appEngineText(*f.m, engine), text) << engine;

  // Consent given on any window, group members included, lets a new conversation use the agent.
  EXPECT_FALSE(appConsented(*f.m, "gemini"));
  // An empty key must not count as agreed, although windows without any consent exist.
  EXPECT_FALSE(appConsented(*f.m, ""));
  {
    // Written to the lead's own window, which is a group member, so the check can't be limited to
    // ordinary conversations.
    auto lead = f.m->get(f.leadWin);
    base::MutexLock l(lead->mu);
    lead->providerConsent = "gemini";
  }
  EXPECT_TRUE(appConsented(*f.m, "gemini"));
  // The same engine is refused without consent in the refusal table of the next create test; here
  // it goes through because of the line above.
  auto r = appConversationCreate(f.call, R"({"engine":"gemini","dir":")" + f.root + R"(/p"})");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_NE(r->find("Account: gemini (Gemini);"), std::string::npos) << *r;
}

TEST(AppConversations, NoneYet) {
  // The lead's window exists but is a group member, so the list is still empty.
  Fixture f;
  EXPECT_EQ(ok(appConversationsList(f.call, "")),
            "There are no ordinary conversations. Create one with conversation_create.");
}

TEST(AppConversations, CreateJoinsRelativeFoldersAndKeepsTheLeadsLimits) {
  Fixture f;
  (void)base::make_dirs(f.root + "/p/sub", 0755);
  (void)base::make_dirs(f.root + "/x", 0755);
  // Lowers the lead below the app's default for new chats, so that what a new conversation
  // inherits can be told apart from that default.
  f.setPerm(f.leadWin, "acceptEdits");
  auto made = [&](const AppResult& r) -> std::shared_ptr<Window> {
    if (!r) return nullptr;
    auto at = r->find("Created conversation ");
    if (at != 0) return nullptr;
    // Cuts the id out of the reply: "Created conversation " is 21 characters long and the id runs
    // up to the first comma. Looking the window up shows that the reply names one that exists.
    return f.m->get(r->substr(21, r->find(',') - 21));
  };

  // "sub" is taken from the lead's own working folder, root + "/p".
  auto r = appConversationCreate(f.call, R"({"dir":"sub","title":"Same"})");
  auto w = made(r);
  ASSERT_TRUE(w) << fail(r);
  EXPECT_EQ(w->Dir, f.root + "/p/sub");
  // The lead's own mode is handed on instead of the app's default.
  EXPECT_EQ(w->opts().permMode, "acceptEdits");
  EXPECT_EQ(w->localeOf(), "en");
  EXPECT_NE(r->find(", titled \"Same\", in folder " + f.root + "/p/sub. Account: follows the current account (now "
                    "claude); model: "),
            std::string::npos)
      << *r;
  // The note carries the lead's member name and lands in the group's chat, where the user can see
  // what was done.
  EXPECT_TRUE(f.noted("L created the chat \"Same\""));

  // "../x" climbs out of the lead's folder but stays inside the root, which is allowed. The title
  // is taken already, so the new one gets a number.
  r = appConversationCreate(f.call, R"({"dir":"../x","title":"Same","model":"m-1","effort":"low","permMode":"plan"})");
  w = made(r);
  ASSERT_TRUE(w) << fail(r);
  EXPECT_EQ(w->Dir, f.root + "/x");
  EXPECT_EQ(w->titleOf(), "Same 2");
  EXPECT_NE(r->find("titled \"Same 2\""), std::string::npos);
  EXPECT_EQ(w->opts().model, "m-1");
  EXPECT_EQ(w->opts().effort, "low");
  EXPECT_EQ(w->opts().permMode, "plan");
  // Leaving plan mode returns to the lead's limit, not to the default for new chats.
  EXPECT_EQ(w->prePlan(), "acceptEdits");

  // Taken after the two successful calls, so the last check proves that no refusal leaves a window
  // behind.
  const size_t before = appWindows(*f.m).size();
  struct Refusal {
    std::string args, err;
  };
  // Each row breaks one rule. The second shows an order: a platform that doesn't exist is told
  // about effort first, so that check runs before the look-up. Rows with an empty err only require
  // a refusal, as the folder messages aren't compared.
  for (const auto& c : std::vector<Refusal>{
           {R"({"permMode":"Plan"})", "permMode must be one of: default, acceptEdits, plan, bypassPermissions"},
           {R"({"engine":"provider-x","effort":"high"})",
            "third-party AI platforms have no effort levels; leave effort out"},
           {R"({"engine":"provider-x"})",
            "the AI platform \"provider-x\" does not exist (it may have been removed); see accounts_list"},
           {R"({"engine":"gemini"})",
            "the user has not agreed in the Orvane app to send conversations to Google yet; ask the user to start a "
            "conversation with it in the app first (that is where the consent is given), then try again"},
           {R"({"permMode":"bypassPermissions"})",
            "permMode bypassPermissions gives more than your own permission mode (acceptEdits); a lead can't give a "
            "conversation more than it has"},
           {R"({"title":" "})", "title must not be empty"},
           {R"({"dir":"missing"})", ""},
           {R"({"dir":"~"})", ""},
           {R"({"dir":"../../../../../../../../../../etc"})", ""},  // cleaned to /etc, outside the browse root
       }) {
    auto res = appConversationCreate(f.call, c.args);
    ASSERT_FALSE(res) << c.args << ": " << *res;
    if (!c.err.empty()) {
      EXPECT_EQ(res.error().message(), c.err) << c.args;
    }
  }
  EXPECT_EQ(appWindows(*f.m).size(), before) << "no refusal made a window";
}

TEST(AppConversations, CreateFromALeadInPlanComparesTheModeItReturnsTo) {
  Fixture f;
  // The lead is in plan and would return to the default mode, so the default is its limit.
  // Comparing with "plan" itself would put the wrong mode into the message.
  f.setPerm(f.leadWin, "plan", "");
  // The folder is "/", yet the permission refusal is the one that comes back.
  EXPECT_EQ(fail(appConversationCreate(f.call, R"({"dir":"/","permMode":"acceptEdits"})")),
            "permMode acceptEdits gives more than your own permission mode (default); a lead can't give a conversation "
            "more than it has");
  // A lead that asks every step: no bypassing window, and none made.
  f.setPerm(f.leadWin, "");
  EXPECT_EQ(fail(appConversationCreate(f.call, R"({"dir":")" + f.root + R"(/p","permMode":"bypassPermissions"})")),
            "permMode bypassPermissions gives more than your own permission mode (default); a lead can't give a "
            "conversation more than it has");
  // The one window is the lead's own, so neither refusal created anything.
  EXPECT_EQ(appWindows(*f.m).size(), 1u);
  f.setPerm(f.leadWin, "bypassPermissions");
  auto r = appConversationCreate(f.call, R"({"dir":")" + f.root + R"(/p"})");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_NE(r->find("permission mode: bypassPermissions."), std::string::npos) << *r;
}

TEST(AppConversations, SendQueuesBehindARunningTurn) {
  Fixture f;
  f.window("w1", "Solo");
  // Exactly the allowed length: it passes as it is and fails with one more character.
  const std::string longest(200000, 'x');
  EXPECT_EQ(fail(appConversationSend(f.call, R"({"id":"w1","text":")" + longest + R"(y"})")),
            "the message is too long (at most 200000 characters); put long material in a file and point to it");
  // Text of white space only is treated as missing, not sent as a blank message.
  EXPECT_EQ(fail(appConversationSend(f.call, R"({"id":"w1","text":"  "})")), "missing \"text\" (the message to send)");
  EXPECT_EQ(ok(appConversationSend(f.call, R"({"id":"w1","text":")" + longest + R"("})")),
            "Sent to \"Solo\"; it is working on it now. Read the reply later with conversation_read.");
  auto w = f.m->get("w1");
  // The turn starts on another thread, so the test waits for "running"; without this the next send
  // might not find the conversation busy.
  ASSERT_TRUE(waitUntil([&] { return getState(*w) == "running"; }));
  // Addressed by title this time, which takes the same look-up as an id.
  EXPECT_EQ(ok(appConversationSend(f.call, R"({"id":"Solo","text":"next"})")),
            "Sent to \"Solo\". It was busy, so the message is queued and will run after its current turn. Read the "
            "reply later with conversation_read.");
  // The held engine never finishes the first turn by itself, so the second message must still be
  // waiting.
  EXPECT_EQ(w->info().pending.size(), 1u);
  EXPECT_TRUE(f.noted("L sent a message to the chat \"Solo\""));

  // Stopping it: the turn ends, the queued message stays.
  EXPECT_EQ(ok(appConversationStop(f.call, R"({"id":"w1"})")),
            "Stopping \"Solo\" (messages queued behind this turn are kept).");
  EXPECT_TRUE(f.noted("L stopped the chat \"Solo\""));
}

// Stopping something that isn't running is an ordinary answer and not a failure, so a caller needs
// no special handling for a turn that has ended already.
TEST(AppConversations, StopAnIdleWindowIsAResult) {
  Fixture f;
  f.window("w1", "T");
  EXPECT_EQ(ok(appConversationStop(f.call, R"({"id":"w1"})")), "\"T\" is not running; there is nothing to stop.");
}

TEST(AppConversations, ReadShowsTheRecentEntriesClipped) {
  Fixture f;
  f.window("w1", "Solo");
  auto w = f.m->get("w1");
  // An explicit 0 is refused and doesn't fall back to the default of 20, which is only for an
  // absent limit.
  EXPECT_EQ(fail(appConversationRead(f.call, R"({"id":"w1","limit":0})")), "limit must be between 1 and 100");
  EXPECT_EQ(fail(appConversationRead(f.call, R"({"id":"w1","limit":101})")), "limit must be between 1 and 100");
  EXPECT_EQ(ok(appConversationRead(f.call, R"({"id":"w1"})")),
            "Conversation w1, titled \"Solo\" — idle.\n(no messages yet)");
  addEvent(*w, "command", "do it");
  // This single event gives three entries, "a", the step and "b". With the command before it and
  // the status after it that makes the five in the reply.
  addEvent(*w, "output", "a\n\u25CF Bash(ls)\n```\nout\n```\nb");
  // 2,001 characters, so one entry is clipped at 2,000 by itself, with the "m" as the part left
  // out.
  addEvent(*w, "status", std::string(1200, 'h') + "m" + std::string(800, 't'));
  EXPECT_EQ(ok(appConversationRead(f.call, R"({"id":"w1","limit":3})")),
            "Conversation w1, titled \"Solo\" — idle.\nLast 3 of 5 entries (oldest first):\n[steps] Bash(ls)\n[assistant] "
            "b\n[note] " +
                std::string(1200, 'h') + "\n…(1 characters omitted)…\n" + std::string(800, 't'));

  // About 40,000 characters in all: the newest entries that fit, the newest always.
  for (int i = 0; i < 30; ++i) addEvent(*w, "status", std::string(2000, 'a' + i % 26));
  auto r = ok(appConversationRead(f.call, R"({"id":"w1","limit":100})"));
  EXPECT_NE(r.find("Last 20 of 35 entries"), std::string::npos) << r.substr(0, 200);
}

// Separates three outcomes: nothing asked for is an error, nothing different is a plain answer,
// and real changes are listed one by one with a note for each.
TEST(AppConversations, UpdateChangesOnlyWhatDiffers) {
  Fixture f;
  f.window("w1", "T");
  EXPECT_EQ(fail(appConversationUpdate(f.call, R"({"id":"w1"})")),
            "nothing to change: give at least one of title, model, effort, permMode");
  {
    auto w = f.m->get("w1");
    base::MutexLock l(w->mu);
    // "default" is turned into the empty string, so the stored model has to be empty for the next
    // call to count as no change.
    w->model.clear();
  }
  EXPECT_EQ(ok(appConversationUpdate(f.call, R"({"id":"w1","model":"default","title":"T"})")),
            "\"T\" already has those settings; nothing changed.");
  // Values go back in their shown form: the empty effort reads "default" and the empty permission
  // mode "default (ask every step)".
  EXPECT_EQ(ok(appConversationUpdate(f.call, R"({"id":"w1","title":"New","model":"m-2","effort":"default","permMode":"default"})")),
            "Updated \"New\": title → \"New\", model → m-2, effort → default, permission mode → default (ask every step). "
            "Model / effort / permission changes apply from its next turn.");
  auto w = f.m->get("w1");
  EXPECT_EQ(w->titleOf(), "New");
  EXPECT_EQ(w->opts().model, "m-2");
  EXPECT_EQ(w->opts().effort, "");
  EXPECT_EQ(w->opts().permMode, "");
  // The rename is noted with the old and the new title, and the other notes already use the new
  // one, so the title has to be changed first.
  for (const char* note : {"L renamed the chat \"T\" to \"New\"", "L changed the model of the chat \"New\" → m-2",
                           "L set the effort of the chat \"New\" back to the default",
                           "L set the permission mode of the chat \"New\" to \"Ask every time\""})
    EXPECT_TRUE(f.noted(note)) << note;

  // The lead in default may not hand out more.
  f.setPerm(f.leadWin, "");
  EXPECT_EQ(fail(appConversationUpdate(f.call, R"({"id":"w1","permMode":"bypassPermissions"})")),
            "permMode bypassPermissions gives more than your own permission mode (default); a lead can't give a "
            "conversation more than it has");
  // The refused mode left the window as it was.
  EXPECT_EQ(w->opts().permMode, "");
  // Plan is not ranked above default, so a lead in default may still set it.
  EXPECT_EQ(ok(appConversationUpdate(f.call, R"({"id":"w1","permMode":"plan"})")),
            "Updated \"New\": permission mode → plan. Model / effort / permission changes apply from its next turn.");
}

// ---- usage, accounts, catalogues ----

TEST(AppUsage, RendersAccountsEnginesAndPlatforms) {
  testutil::ScopedEnv tz{"TZ", "UTC"};
  ::tzset();
  const int64_t now = 1'700'000'000;
  protocol::UsageInfo u;
  // The heading stands even without accounts, and an empty list asks for no refresh.
  EXPECT_EQ(appUsageText("en", now, u, {}), "Claude accounts (quota used):");

  auto account = [](std::string id, int64_t at, std::vector<protocol::QuotaLineInfo> lines) {
    protocol::AccountQuota a;
    a.id = std::move(id);
    a.at = at;
    a.lines = std::move(lines);
    return a;
  };
  // A percentage of -1 means not known. The second line has its used-up flag set, which takes the
  // place of the 40 percent in the text.
  protocol::QuotaLineInfo unknown{"five_hour", "", -1, 0, "", false}, usedUp{"seven_day", "", 40, 0, "Mon", true};
  u.accounts = {account("claude", now - 120, {unknown, usedUp})};
  u.accounts[0].label = "main";
  u.accounts[0].current = true;
  const std::string fresh = appUsageText("en", now, u, {});
  EXPECT_TRUE(fresh.starts_with("Claude accounts (quota used):\n- claude (main) [current]: ")) << fresh;
  EXPECT_NE(fresh.find(": unknown; "), std::string::npos) << fresh;
  // now is 22:13:20 UTC and the reading is 120 seconds older, hence 22:11.
  EXPECT_NE(fresh.find(": used up, resets Mon (as of 22:11)"), std::string::npos) << fresh;
  EXPECT_EQ(fresh.find("refresh"), std::string::npos) << "read 2 minutes ago is not old";

  const std::string hint =
      "Some numbers are old or missing; a refresh runs in the background — call usage_get again in a minute for newer "
      "ones.";
  // 181 seconds old brings the hint about a background refresh, while 120 seconds above did not.
  u.accounts[0].at = now - 181;
  EXPECT_TRUE(appUsageText("en", now, u, {}).ends_with(hint));
  // A reading time of 0 means never read, which gives the "no data yet" text and also counts as
  // old.
  u.accounts = {account("claude-2", 0, {})};
  protocol::EngineUsage codex, gem;
  codex.name = "codex";
  codex.label = "Codex";
  codex.available = true;
  codex.plan = "plus";
  codex.sessionPct = 12;
  codex.sessionReset = "14:00";
  gem.name = "gemini";
  u.engines = {codex, gem};
  u.turns = 3;
  u.costUsd = 1.5;
  // "idle" has no tokens and no turns and must be missing from the output, so only platforms that
  // were used are listed.
  protocol::ProviderInfo idle, busy;
  idle.id = "provider-a";
  busy.id = "provider-b";
  busy.label = "B";
  busy.totalIn = 10;
  busy.totalOut = 2;
  busy.turns = 1;
  EXPECT_EQ(appUsageText("en", now, u, {idle, busy}),
            "Claude accounts (quota used):\n- claude-2: no data yet (not logged in, or not checked yet)\nOther engines:\n- "
            "Codex: plan plus; session 12%, resets 14:00\n- gemini: no data\nThird-party AI platforms (tokens counted by "
            "Orvane; their own quota is on their websites):\n- provider-b (B): 10 input / 2 output tokens over 1 "
            "turns\nSince Orvane last started: 3 turns, about $1.50 at list prices.\n" +
                hint);
}

TEST(AppAccounts, ListsAccountsPlatformsAndModelsWithoutSecrets) {
  std::vector<protocol::AiAccount> accounts(4);
  // Each account shows another state: logged in and current, login in progress, one with the
  // seventh field set that must not appear in the text, and one whose agent the user has agreed
  // to. The address of the first must not show up either.
  accounts[0] = {"claude", "claude", "Main", "me@example.test", true, true, false, false};
  accounts[1] = {"gemini", "gemini", "Gem", "", false, false, false, true};
  accounts[2] = {"claude-3", "claude", "Gone", "", true, false, true, false};
  accounts[3] = {"grok", "grok", "Grok", "", true, false, false, false};
  protocol::ProviderInfo p;
  p.id = "provider-k";
  p.label = "Kimi";
  p.company = "Moonshot";
  p.model = "k2";
  p.models = {{"k2", "", {}}, {"k3", "", {}}};
  p.consentKey = "kimi";
  // The key hint and the base address are filled in so that the full comparison below fails if
  // either of them reaches the text.
  p.keyHint = "sk-…abcd";
  p.baseUrl = "https://api.example.test";
  std::map<std::string, std::vector<protocol::ModelChoice>> models{
      {"codex", {{"gpt-5", "", {"low", "high"}}}}, {"claude", {{"opus", "", {}}, {"sonnet", "", {}}}}, {"gemini", {}}};
  // The callback stands for the consent look-up and says yes to "grok" only, so gemini and the
  // platform must carry the warning. The claude account gets no consent text at all.
  auto text = appAccountsText("claude", accounts, {p}, models, [](const std::string& k) { return k == "grok"; });
  EXPECT_EQ(text,
            "Current account (new conversations follow it unless an engine is chosen): claude\nAI accounts:\n- claude: "
            "Main (claude), logged in [current]\n- gemini: Gem (gemini), login in progress; user has NOT agreed to use it "
            "yet (needed before creating conversations with it)\n- grok: Grok (grok), logged in; user has agreed to use "
            "it\nThird-party AI platforms (use the id as engine):\n- provider-k: Kimi by Moonshot; default model k2; "
            "models: k2, k3; user has NOT agreed to use it yet (needed before creating conversations with it)\nModels by "
            "engine:\n- claude: opus, sonnet\n- codex: gpt-5 (effort: low/high)");
}

TEST(AppCatalog, RenderersAndKinds) {
  testutil::ScopedEnv tz{"TZ", "UTC"};
  ::tzset();
  protocol::MCPServerInfo mine, found;
  mine.name = "fs";
  // The command, the environment value and the other server's address are set to prove that they
  // stay out of the list. With no transport given, the entry reads "unknown transport".
  mine.command = "npx";
  mine.env = {{"K", "s3cret"}};
  found.name = "web";
  found.transport = "http";
  found.url = "https://mcp.example.test";
  found.source = "discovered";
  found.scope = "user";
  found.status = "connected";
  EXPECT_EQ(appMCPText({mine, found}),
            "2 MCP server(s):\n- fs (unknown transport), disabled in Orvane\n- web (http), from this computer's Claude "
            "Code settings (user), status connected");
  EXPECT_EQ(appMCPText({}), "No MCP servers are configured.");
  // A description is put on one line, and an empty source or description drops its brackets or
  // colon as well.
  EXPECT_EQ(appSkillsText({{"pdf", "Reads\n PDFs", "user"}, {"x", "", ""}}), "2 skill(s):\n- pdf [user]: Reads PDFs\n- x");
  // The folder of a saved memory isn't shown, and a save time of 0 reads "unknown".
  EXPECT_EQ(appMemoriesText({{"one", 1, 1'700'000'000'000, "claude", "/secret/cwd"}, {"zero", 0, 0, "", ""}}),
            "2 saved memor(ies), newest first:\n- one (claude), 1 KB, saved 2023-11-14 22:13\n- zero, 0 KB, saved unknown");

  Fixture f;
  // No proxy source has been set on this manager yet; that is an ordinary empty list and not an
  // error.
  EXPECT_EQ(ok(appCatalogList(f.call, R"({"kind":"proxies"})")),
            "There are no proxies or nodes on the proxy page. (\"direct\" — the same network as this computer — is always "
            "available as a vm_region route.)");
  protocol::ProxyEntry a, b, c, n;
  // Host, port and password are filled in and must not appear in the list below.
  a.id = "p1", a.name = "Home", a.scheme = "http", a.host = "10.0.0.1", a.port = 8080, a.pass = "pw";
  b.id = "p2", b.name = " Home ", b.scheme = "socks5";
  c.id = "p3", c.scheme = "socks5";
  n.id = "p4", n.name = "Tokyo", n.scheme = "vless", n.node = "VLESS node";
  // The entries are captured by value, as the source is kept by the manager and called later.
  setAppProxySource(*f.m, [=] { return std::vector<protocol::ProxyEntry>{a, b, c, n}; });
  // " Home " is trimmed and then clashes with "Home", so both get a number. The entry without a
  // name is called after its kind, and the node text takes the place of the scheme.
  EXPECT_EQ(ok(appCatalogList(f.call, R"({"kind":" Proxies "})")),
            "4 proxy / node entr(ies) (names and types only):\n- Home #1 (HTTP)\n- Home #2 (SOCKS5)\n- unnamed SOCKS5 "
            "(SOCKS5)\n- Tokyo (VLESS node)\nUse one of these names, or \"direct\", as the route in vm_region.");
  EXPECT_EQ(fail(appCatalogList(f.call, R"({"kind":"foo"})")),
            "unknown kind \"foo\": use one of mcp, skills, memories, proxies");
  EXPECT_EQ(fail(appCatalogList(f.call, R"({"kind":" "})")), "missing \"kind\": one of mcp, skills, memories, proxies");
  EXPECT_EQ(ok(appCatalogList(f.call, R"({"kind":"skills"})")), "No skills are installed.");
}

// Bad arguments are reported even when there is no virtual machine at all, so the argument checks
// come before the look-up of the feature.
TEST(AppVM, WithoutTheFeatureArgumentsComeFirst) {
  Fixture f;
  const std::string noVM =
      "this computer has no built-in virtual machine (the feature comes with the Orvane desktop app on a Mac)";
  // For the status tool a missing feature is a normal answer; control and region report the same
  // sentence as a failure.
  EXPECT_EQ(ok(appVMStatus(f.call, "")), noVM);
  EXPECT_TRUE(fail(appVMStatus(f.call, R"({"a":1})")).starts_with("invalid arguments: "));
  // Trimmed and compared without case, so this passes the action check and fails only at the
  // missing feature.
  EXPECT_EQ(fail(appVMControl(f.call, R"({"action":" Restart "})")), noVM);
  EXPECT_EQ(fail(appVMControl(f.call, R"({"action":"reset"})")),
            "unknown action \"reset\": use start, stop or restart (creating, deleting, resetting or resizing the virtual "
            "machine is not available here)");
  EXPECT_EQ(fail(appVMControl(f.call, "{}")), "missing \"action\": one of start, stop, restart");
  EXPECT_EQ(fail(appVMRegion(f.call, "{}")), "nothing to change: give at least one of country, timezone, route");
  EXPECT_EQ(fail(appVMRegion(f.call, R"({"country":"JP"})")), noVM);
}

// ---- the built-in virtual machine, on the stand-in manager ----

const std::string kNotCreated =
    "the built-in virtual machine has not been created yet; the user can create it in the Orvane desktop app (Virtual "
    "machine page) — creating it is not available as a tool";

// Adds a fake virtual machine and four proxies to the base fixture, whose constructor has already
// made the manager that both are attached to. The test shares ownership of the fake, so it can set
// the state beforehand and inspect the calls afterwards.
struct VMFixture : Fixture {
  std::shared_ptr<testing::FakeVM> vm = std::make_shared<testing::FakeVM>();
  VMFixture() {
    setAppVM(*m, vm);
    protocol::ProxyEntry home, work, zurich, exact;
    home.id = "p-home", home.name = "Home", home.scheme = "socks5";
    work.id = "p-work", work.name = "Work", work.scheme = "http";
    // Two names that differ only in the case of their letters, with the upper-case one first, so
    // that preferring an exact match gives another result than taking the first match.
    zurich.id = "p-zh", zurich.name = "ZÜRICH", zurich.scheme = "http";
    exact.id = "p-zh2", exact.name = "Zürich", exact.scheme = "http";
    setAppProxySource(*m, [=] { return std::vector<protocol::ProxyEntry>{home, work, zurich, exact}; });
  }
  // Every snapshot the tools took was without the access address and key.
  void keyNeverAsked() {
    // The fake keeps one flag for each snapshot taken; a true flag would mean that a tool asked
    // for the secret part.
    std::lock_guard l(vm->mu);
    for (bool k : vm->keyFlags) EXPECT_FALSE(k);
  }
  std::vector<std::string> calls() {
    std::lock_guard l(vm->mu);
    return vm->calls;
  }
};

TEST(AppVM, StatusTexts) {
  struct Case {
    const char* name;
    // Fills in the fake's state and, if needed, its last problem. Fields that a case leaves alone
    // keep their defaults, and their lines are then absent from the text or show the default
    // wording.
    std::function<void(protocol::VMState&, std::optional<vm::Problem>&)> set;
    std::string want;
  };
  // The cases go through the phases and through the optional lines. In the creating case 30 of 120
  // gives 25%; in the reset case there is no step or total, so no progress is shown.
  const std::vector<Case> cases = {
      {"not created", [](auto& s, auto&) { s.phase = "none"; }, kNotCreated},
      {"creating with a step",
       [](auto& s, auto&) { s.phase = "creating", s.step = "download", s.done = 30, s.total = 120; },
       "The virtual machine is being created, step download (25%).\nCountry environment: default (C.UTF-8, UTC), "
       "network: same network as this computer (direct)"},
      {"being reset, no progress yet", [](auto& s, auto&) { s.phase = "creating", s.reset = true; },
       "The virtual machine is being created (it is being reset).\nCountry environment: default (C.UTF-8, UTC), "
       "network: same network as this computer (direct)"},
      {"running with everything",
       [](auto& s, auto& p) {
         // Both image names are set and the guest's own one, "Debian 12", is shown; the stopped
         // case below has only image and falls back to it.
         s.phase = "running", s.ready = true, s.startedAt = 1'700'000'000, s.image = "Base", s.guestImage = "Debian 12";
         s.spec = protocol::VMSpec{4, 4096, 64};
         // Differs from spec in processors and memory, which adds the part in brackets about the
         // next restart. The stopped case sets both equal and has no such part.
         s.applied = protocol::VMSpec{2, 2048, 64};
         s.stale = true;
         // Only the proxy's id is stored in the route; its name is looked up in the proxy list for
         // the text.
         s.region = protocol::VMRegion{"JP", "Asia/Tokyo", protocol::ProxyRoute{"proxy", "p-home"}};
         s.applying = true;
         // The zone is empty here and shows as "?", so an unknown value isn't mistaken for the
         // chosen one.
         s.regionNow = protocol::VMRegionNow{"ja_JP.UTF-8", "", true, true, 0};
         s.share = protocol::VMShare{"/home/u/shared", true};
         s.countries = {{"JP", "ja_JP.UTF-8", std::nullopt}, {"US", "en_US.UTF-8", std::nullopt}};
         // The problem is a message key with arguments, and the reply must have it translated with
         // 10 and 200 put in.
         p = vm::Problem{"磁盘要在 %d 到 %d GB 之间", {10, 200}};
       },
       "The virtual machine is running and Orvane inside is answering.\nStarted: 2023-11-14 22:13\nSystem: Debian 12\n"
       "Size: 4 CPUs, 4096 MB memory, 64 GB disk (running with 2 CPUs / 2048 MB until the next restart)\nOrvane inside "
       "is an older version; restarting the virtual machine updates it.\nCountry environment: JP, timezone Asia/Tokyo, "
       "network: via proxy \"Home\" — switching right now\nInside right now: language ja_JP.UTF-8, timezone ?, the "
       "whole VM goes through the chosen proxy (direct connections blocked)\nShared folder: /home/u/shared (~/shared "
       "inside, read-only)\nLast problem: The disk must be between 10 and 200 GB\nCountries for vm_region: JP, US"},
      {"stopped, same size, a deleted proxy",
       [](auto& s, auto&) {
         s.phase = "stopped", s.image = "Base";
         s.spec = s.applied = protocol::VMSpec{2, 2048, 32};
         // The id matches no proxy, so the text says that the proxy is gone instead of showing a
         // bare id.
         s.region = protocol::VMRegion{"", "", protocol::ProxyRoute{"proxy", "p-gone"}};
         // Present but empty, which is different from absent: the line about the inside still
         // appears, with question marks.
         s.regionNow = protocol::VMRegionNow{};
         s.share = protocol::VMShare{"", false};
       },
       "The virtual machine is stopped.\nSystem: Base\nSize: 2 CPUs, 2048 MB memory, 32 GB disk\nCountry environment: "
       "default (C.UTF-8, UTC), network: via a proxy that is no longer on the proxy page\nInside right now: language "
       "?, timezone ?"},
      {"running, not answering; a country without a zone",
       [](auto& s, auto&) {
         s.phase = "running";
         // A country without a zone reads "timezone default", and a region without a route means
         // the direct network.
         s.region = protocol::VMRegion{"DE", "", std::nullopt};
       },
       "The virtual machine is running; waiting for Orvane inside to answer.\nCountry environment: DE, timezone default, "
       "network: same network as this computer (direct)"},
      {"starting", [](auto& s, auto&) { s.phase = "starting"; },
       "The virtual machine is starting (Orvane inside is not answering yet).\nCountry environment: default (C.UTF-8, "
       "UTC), network: same network as this computer (direct)"},
      {"stopping", [](auto& s, auto&) { s.phase = "stopping"; },
       "The virtual machine is shutting down.\nCountry environment: default (C.UTF-8, UTC), network: same network as "
       "this computer (direct)"},
      {"another word", [](auto& s, auto&) { s.phase = "broken"; },
       "The virtual machine is broken.\nCountry environment: default (C.UTF-8, UTC), network: same network as this "
       "computer (direct)"},
  };
  for (const auto& tc : cases) {
    // A new fixture for each case, so no state set by an earlier one stays behind.
    VMFixture f;
    {
      std::lock_guard l(f.vm->mu);
      tc.set(f.vm->state, f.vm->problem);
    }
    auto got = appVMStatus(f.call, "{}");
    EXPECT_EQ(ok(got), tc.want) << tc.name;
    EXPECT_EQ(ok(got).find("vm-secret-key"), std::string::npos) << tc.name;
    f.keyNeverAsked();
  }
  VMFixture off;
  // Without support the reply is the same sentence as on a manager that has no virtual machine
  // attached, and still a result.
  off.vm->supportedFlag = false;
  EXPECT_EQ(ok(appVMStatus(off.call, "")),
            "this computer has no built-in virtual machine (the feature comes with the Orvane desktop app on a Mac)");
}

// For each action this checks the reply, the group note and the exact calls that reached the
// manager. Refused actions must reach it with no call, and a failed one must leave no note.
TEST(AppVM, ControlActionsResultsAndNotes) {
  struct Case {
    std::string phase, args;
    std::optional<vm::OpResult> answer;  // of the one call the action makes
    std::string want;                    // a result, or "ERROR: " and the refusal
    std::string note;                    // the group note, or none
    std::vector<std::string> calls;
  };
  // A refusal from the manager arrives as a message key; the expected text in the table is its
  // English translation.
  const vm::Problem running{"虚拟机已经开着了", {}};
  // A restart of a stopped machine still calls "restart", but its reply and its note speak of
  // starting. Phases "none" and "creating" are refused before any call. An error that isn't a
  // message key, such as "helper gone", passes through unchanged.
  const std::vector<Case> cases = {
      {"stopped", R"({"action":"start"})", std::nullopt,
       "Starting the virtual machine. It takes about a minute until Orvane inside answers; check with vm_status.",
       "L started the virtual machine", {"start"}},
      {"running", R"({"action":"STOP"})", std::nullopt,
       "Shutting the virtual machine down (it is asked to shut down cleanly and forced off if it does not within about "
       "a minute).",
       "L shut down the virtual machine", {"stop"}},
      {"running", R"({"action":" Restart "})", std::nullopt,
       "Restarting the virtual machine; check with vm_status in a minute.", "L restarted the virtual machine",
       {"restart"}},
      {"stopped", R"({"action":"restart"})", std::nullopt,
       "The virtual machine was stopped, so it is starting now; check with vm_status in a minute.",
       "L started the virtual machine", {"restart"}},
      {"running", R"({"action":"start"})", vm::OpResult(running), "ERROR: The virtual machine is already running", "",
       {"start"}},
      {"running", R"({"action":"stop"})", vm::OpResult(base::Error("helper gone")), "ERROR: helper gone", "", {"stop"}},
      {"none", R"({"action":"start"})", std::nullopt, "ERROR: " + kNotCreated, "", {}},
      {"creating", R"({"action":"stop"})", std::nullopt,
       "ERROR: the virtual machine is still being created (or reset); wait until it finishes — vm_status shows the "
       "progress",
       "", {}},
      {"running", R"({"action":"reset"})", std::nullopt,
       "ERROR: unknown action \"reset\": use start, stop or restart (creating, deleting, resetting or resizing the "
       "virtual machine is not available here)",
       "", {}},
  };
  for (const auto& tc : cases) {
    VMFixture f;
    {
      std::lock_guard l(f.vm->mu);
      f.vm->state.phase = tc.phase;
      // The same answer goes to all three operations, as the action makes just one of them;
      // without an answer the fake keeps its own default.
      if (tc.answer) f.vm->startResult = f.vm->stopResult = f.vm->restartResult = *tc.answer;
    }
    // The group already has messages from its setup, so an absent note is shown by an unchanged
    // count and not by an empty chat.
    auto before = f.chat().size();
    EXPECT_EQ(ok(appVMControl(f.call, tc.args)), tc.want) << tc.phase << " " << tc.args;
    EXPECT_EQ(f.calls(), tc.calls) << tc.args;
    auto chat = f.chat();
    if (tc.note.empty())
      EXPECT_EQ(chat.size(), before) << tc.args;
    else
      EXPECT_TRUE(f.noted(tc.note)) << tc.args << ": " << base::join(chat, " | ");
    EXPECT_FALSE(f.noted("L restarted the virtual machine") && tc.phase == "stopped") << "a stopped machine starts";
    f.keyNeverAsked();
  }
}

// Each case starts in the same state and compares what the tool asked of the manager with what it
// told the caller and the group. The two can differ: a direct route and no route read the same in
// the text but are different requests.
TEST(AppVM, RegionRulesRoutesAndNotes) {
  using Route = std::optional<protocol::ProxyRoute>;
  const Route home = protocol::ProxyRoute{"proxy", "p-home"}, direct = protocol::ProxyRoute{"direct", ""};
  struct Case {
    std::string args;
    // Country, timezone and route as passed on. An empty country is the default environment, and
    // an empty timezone leaves the choice of the first zone to the manager.
    std::optional<testing::FakeVM::RegionCall> asked;  // none: SetRegion is never called
    std::string want;
    std::string note;
  };
  // The machine is stopped in JP with its zone and no route; US last went through Home.
  const std::vector<Case> cases = {
      {R"({"route":"DIRECT"})", testing::FakeVM::RegionCall{"JP", "Asia/Tokyo", direct},
       "Country environment set to JP, timezone Asia/Tokyo; network: same network as this computer (direct). It takes "
       "effect the next time the virtual machine starts.",
       "L switched the virtual machine to JP (Asia/Tokyo), on the same network as this computer"},
      {R"({"route":" home "})", testing::FakeVM::RegionCall{"JP", "Asia/Tokyo", home},
       "Country environment set to JP, timezone Asia/Tokyo; network: via proxy \"Home\". It takes effect the next time "
       "the virtual machine starts.",
       "L switched the virtual machine to JP (Asia/Tokyo), going through the proxy \"Home\""},
      {R"({"route":"nope"})", std::nullopt,
       "ERROR: no proxy named \"nope\" on the proxy page; call catalog_list with kind=proxies for the names (or use "
       "\"direct\")",
       ""},
      {R"({"route":"  "})", std::nullopt,
       "ERROR: route must be the name of a proxy from catalog_list kind=proxies, or \"direct\"", ""},
      {R"({"country":"default"})", testing::FakeVM::RegionCall{"", "", std::nullopt},
       "Country environment set to default (C.UTF-8, UTC); network: same network as this computer (direct). It takes "
       "effect the next time the virtual machine starts.",
       "L set the virtual machine back to the default environment, on the same network as this computer"},
      {R"({"country":"default","route":"Home"})", testing::FakeVM::RegionCall{"", "", home},
       "Country environment set to default (C.UTF-8, UTC); network: via proxy \"Home\". It takes effect the next time "
       "the virtual machine starts.",
       "L set the virtual machine back to the default environment, going through the proxy \"Home\""},
      {R"({"country":" us "})", testing::FakeVM::RegionCall{"US", "", home},
       "Country environment set to US, timezone America/New_York; network: via proxy \"Home\". It takes effect the "
       "next time the virtual machine starts.",
       "L switched the virtual machine to US (America/New_York), going through the proxy \"Home\""},
      {R"({"country":"us","timezone":"America/Chicago","route":"direct"})",
       testing::FakeVM::RegionCall{"US", "America/Chicago", direct},
       "Country environment set to US, timezone America/Chicago; network: same network as this computer (direct). It "
       "takes effect the next time the virtual machine starts.",
       "L switched the virtual machine to US (America/Chicago), on the same network as this computer"},
      {R"({"country":"jp"})", testing::FakeVM::RegionCall{"JP", "Asia/Tokyo", std::nullopt},
       "Country environment set to JP, timezone Asia/Tokyo; network: same network as this computer (direct). It takes "
       "effect the next time the virtual machine starts.",
       "L switched the virtual machine to JP (Asia/Tokyo), on the same network as this computer"},
      {R"({"timezone":" Asia/Osaka "})", testing::FakeVM::RegionCall{"JP", "Asia/Osaka", std::nullopt},
       "Country environment set to JP, timezone Asia/Osaka; network: same network as this computer (direct). It takes "
       "effect the next time the virtual machine starts.",
       "L switched the virtual machine to JP (Asia/Osaka), on the same network as this computer"},
      {R"({"country":"FR"})", testing::FakeVM::RegionCall{"FR", "", std::nullopt},
       "ERROR: The virtual machine is not running", ""},
  };
  for (const auto& tc : cases) {
    VMFixture f;
    {
      std::lock_guard l(f.vm->mu);
      f.vm->state.region = protocol::VMRegion{"JP", "Asia/Tokyo", std::nullopt};
      // The remembered route exists for US only, so a change to the default environment without a
      // route ends up with none.
      f.vm->state.regionRoutes = {{"US", *home}};
      f.vm->state.countries = {{"JP", "ja_JP.UTF-8", std::vector<std::string>{"Asia/Tokyo", "Asia/Osaka"}},
                               {"US", "en_US.UTF-8", std::vector<std::string>{"America/New_York", "America/Chicago"}}};
      // Any problem comes back translated.
      if (tc.args.find("FR") != std::string::npos) f.vm->regionResult = vm::Problem{"虚拟机没有开着", {}};
    }
    const auto before = f.chat().size();
    EXPECT_EQ(ok(appVMRegion(f.call, tc.args)), tc.want) << tc.args;
    std::vector<testing::FakeVM::RegionCall> asked;
    // Turns the optional into a list of none or one, so a single comparison proves both the
    // content and that there was no second call.
    if (tc.asked) asked.push_back(*tc.asked);
    {
      std::lock_guard l(f.vm->mu);
      EXPECT_EQ(f.vm->regions, asked) << tc.args;
    }
    if (tc.note.empty())
      EXPECT_EQ(f.chat().size(), before) << tc.args;
    else
      EXPECT_TRUE(f.noted(tc.note)) << tc.args << ": " << base::join(f.chat(), " | ");
    f.keyNeverAsked();
  }
}

// Checks the order of the refusals: first the arguments, then whether the feature exists, then
// whether the machine has been created. None of these may reach the manager.
TEST(AppVM, RegionRefusalsComeBeforeTheManagerAndThePhaseNamesWhenItApplies) {
  VMFixture f;
  EXPECT_EQ(fail(appVMRegion(f.call, "{}")), "nothing to change: give at least one of country, timezone, route");
  EXPECT_TRUE(f.calls().empty());
  f.vm->state.phase = "none";
  EXPECT_EQ(fail(appVMRegion(f.call, R"({"country":"JP"})")), kNotCreated);
  f.vm->supportedFlag = false;
  EXPECT_EQ(fail(appVMRegion(f.call, R"({"country":"JP"})")),
            "this computer has no built-in virtual machine (the feature comes with the Orvane desktop app on a Mac)");
  EXPECT_TRUE(f.calls().empty());
  f.vm->supportedFlag = true;
  // The tail of the reply depends on the phase: a running machine switches now, a starting one
  // once it is up. The stopped case is covered by the table above.
  for (const auto& [phase, tail] : std::vector<std::pair<std::string, std::string>>{
           {"running", "The running virtual machine is switching now (Orvane inside restarts briefly); check with vm_status."},
           {"starting", "The virtual machine is starting; it switches as soon as it is up."}}) {
    f.vm->state.phase = phase;
    auto got = ok(appVMRegion(f.call, R"({"route":"work"})"));
    EXPECT_EQ(got, "Country environment set to default (C.UTF-8, UTC); network: via proxy \"Work\". " + tail) << phase;
  }
  // An exact name wins over an earlier one that differs only in case; beyond ASCII too.
  for (const auto& [name, id] : std::vector<std::pair<std::string, std::string>>{
           {"Zürich", "p-zh2"}, {"zürich", "p-zh"}, {"ZÜRICH", "p-zh"}, {"HOME", "p-home"}}) {
    auto r = appVMRoute(f.call, name);
    ASSERT_TRUE(r) << name;
    EXPECT_EQ(r->proxyId, id) << name;
    EXPECT_EQ(r->mode, "proxy") << name;
  }
  // A lead on another locale reads the manager's refusal in its own language.
  f.call.locale = "de";
  f.vm->startResult = vm::Problem{"虚拟机已经开着了", {}};
  EXPECT_EQ(fail(appVMControl(f.call, R"({"action":"start"})")), "Die virtuelle Maschine läuft bereits");
  // An error that doesn't come as a vm::Problem has no key to translate and keeps its own text.
  EXPECT_EQ(appVMErr(f.call, vm::OpResult(base::Error("plain"))).message(), "plain");
}

// ---- the capture ----

TEST(AppCaptureTest, LateSendsAreDroppedAndErrorsTranslated) {
  // Declared outside the block so that it outlives the capture.
  ReplyFn late;
  {
    AppCapture cap;
    late = cap.send();
    protocol::Outbound e;
    e.type = "error";
    // A known message key: the returned error must be its translation, so it has to differ from
    // the key itself.
    e.MsgKey = "窗口不存在";
    late(e);
    // Reading the error also closes the capture, which is why the same frame sent again isn't
    // stored and the count stays at one.
    auto err = cap.err("en");
    ASSERT_TRUE(err);
    EXPECT_NE(err->message(), "窗口不存在");
    late(e);  // after the read: dropped
    EXPECT_EQ(cap.frames().size(), 1u);
  }
  // The capture is gone; its send function still works from another task.
  std::thread t([&] { late(protocol::Outbound{}); });
  t.join();
}

}  // namespace
}  // namespace zvt::window
