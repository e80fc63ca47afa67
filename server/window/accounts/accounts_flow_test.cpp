// The account screens against stand-in engine programs in a home folder of their own.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/file.hpp"
#include "base/process.hpp"
#include "server/window/accounts/runtime/accounts.hpp"
#include "server/window/accounts/runtime/install.hpp"
#include "server/window/accounts/runtime/list.hpp"
#include "server/window/accounts/runtime/runtime.hpp"
#include "server/window/accounts/signin.hpp"
#include "server/window/accounts/switching.hpp"
#include "server/window/core/testutil.hpp"

namespace zvt::window {
namespace {

namespace fs = std::filesystem;
using testutil::TempDir;

// Gives an empty result at once. The account code needs an engine object to register under an id,
// and these tests check the accounts around it, not the output of a turn.
class NullEngine : public executor::Executor {
 public:
  executor::RunResult Run(const base::Context&, const executor::Request&, const executor::OutputFunc&) override {
    return {};
  }
};

// A home folder and a program folder that is all the search path holds.
struct Home {
  // Declared first because home and bin are built from it, and so destroyed last: the folder
  // outlives the manager that keeps its files there.
  TempDir root;
  std::string home = root.file("home"), bin = root.file("bin");
  std::string savedHome, savedPath;
  std::shared_ptr<executor::Multi> multi = std::make_shared<executor::Multi>("claude");
  std::unique_ptr<Manager> m;
  // Guards frames and replies. The sign-out test calls reply from many threads at once, and
  // installs report progress while the test thread polls.
  std::mutex mu;
  std::vector<protocol::Outbound> frames, replies;
  ReplyFn reply = [this](const protocol::Outbound& f) {
    std::lock_guard l(mu);
    replies.push_back(f);
  };
  Subscription sub;

  Home() {
    fs::create_directories(home);
    fs::create_directories(bin);
    savedHome = std::getenv("HOME") ? std::getenv("HOME") : "";
    savedPath = std::getenv("PATH") ? std::getenv("PATH") : "";
    ::setenv("HOME", home.c_str(), 1);
    // The shell tools the stand-ins use, and nothing that could be an engine.
    for (const char* tool : {"sh", "cat", "echo", "basename", "printf"}) {
      // The lookup needs the original PATH, so it runs before PATH is narrowed to bin. Afterwards
      // a program is found by name only if it is linked here or written by program(); a tool
      // missing on this machine is skipped.
      if (auto p = base::look_path(tool)) fs::create_symlink(*p, bin + "/" + tool);
    }
    ::setenv("PATH", bin.c_str(), 1);
    multi->Register("claude", std::make_shared<NullEngine>(), {}, "Claude");
    // Built after HOME and PATH are replaced, so whatever it resolves through them lands in the
    // temporary folders and not in the home of whoever runs the tests.
    m = NewManager(multi, "", root.path(), root.file("windows.json"), base::Context::Background());
    sub = m->Subscribe([this](const protocol::Outbound& f) {
      std::lock_guard l(mu);
      frames.push_back(f);
    });
  }
  ~Home() {
    // The subscription and the manager go first, while mu, frames and replies still exist. Left to
    // the members' own destruction, m would outlive them, since it is declared earlier, and a late
    // callback would write into dead objects.
    sub = {};
    m.reset();
    ::setenv("HOME", savedHome.c_str(), 1);
    ::setenv("PATH", savedPath.c_str(), 1);
  }
  // Writes an executable shell script into the one folder on the search path. A second call with
  // the same name replaces the program, which is how a test changes an engine's answer between two
  // checks.
  void program(const std::string& name, const std::string& body) {
    testutil::writeText(bin + "/" + name, "#!/bin/sh\n" + body, 0755);
  }
  std::string at(const std::string& rel) const { return home + "/" + rel; }
  // Sets both copies of the list: the file, which LoadEngineInstances reads, and the one in
  // memory, which the runtime uses. The save comes first because the list is moved away on the
  // next line.
  void accounts(std::vector<EngineInstance> list) {
    ASSERT_TRUE(SaveEngineInstances(m->storePath, list));
    m->accounts.setInstances(std::move(list));
  }
  std::vector<std::string> ids() {
    std::vector<std::string> out;
    for (const auto& a : aiAccountList(*m)) out.push_back(a.id);
    return out;
  }
  // Returns a copy taken under the lock. Before the first reply it is a default frame, so a
  // comparison fails plainly where back() on an empty vector would be undefined.
  protocol::Outbound lastReply() {
    std::lock_guard l(mu);
    return replies.empty() ? protocol::Outbound{} : replies.back();
  }
  // Copies the matching frames in order of arrival, so the polling loops can look at them while
  // another thread goes on appending.
  std::vector<protocol::Outbound> framesOf(const std::string& type) {
    std::lock_guard l(mu);
    std::vector<protocol::Outbound> out;
    for (const auto& f : frames)
      if (f.type == type) out.push_back(f);
    return out;
  }
};

// claude auth status: signed in as <folder name>@x, and a count of the runs.
const char* kClaudeStatus =
    "echo run >> \"$HOME/runs\"\n"
    "name=$(basename \"${CLAUDE_CONFIG_DIR:-main}\")\n"
    "echo \"{\\\"loggedIn\\\":true,\\\"email\\\":\\\"$name@x\\\"}\"\n";

// Counts the runs recorded by the status script, one line per run; a file that was not written yet
// counts as 0.
int lines(const std::string& path) {
  std::ifstream in(path);
  int n = 0;
  for (std::string l; std::getline(in, l);) n++;
  return n;
}

TEST(AccountList, RowsLeftoversAndTheStatusCache) {
  Home h;
  h.program("claude", kClaudeStatus);
  // .claude-2 and .claude-10 get entries below, so .claude-5 is the one leftover slot. "elsewhere"
  // only serves as the target of the link .claude-6.
  for (const char* d : {".claude-10", ".claude-2", ".claude-5", "elsewhere"}) fs::create_directories(h.at(d));
  fs::create_directory_symlink(h.at("elsewhere"), h.at(".claude-6"));  // a link is never a leftover
  h.accounts({{.ID = "claude-2", .Kind = "claude", .Label = "Two", .AccountDir = "~/.claude-2"},
              {.ID = "claude-10", .Kind = "", .AccountDir = "~/.claude-10"}});

  auto rows = aiAccountList(*h.m);
  ASSERT_EQ(rows.size(), 4u);
  // claude-10 comes before claude-2 although the file lists them the other way round: the ids
  // stand in text order, where "1" sorts before "2". The leftover comes last.
  EXPECT_EQ(h.ids(), (std::vector<std::string>{"claude", "claude-10", "claude-2", "claude-5"}));
  EXPECT_EQ(rows[0].label, "Claude Main account");
  // The main account runs without CLAUDE_CONFIG_DIR, so the script falls back to "main". A slot
  // gets its own folder there, and the base name of that folder gives ".claude-2@x" below.
  EXPECT_EQ(rows[0].email, "main@x");
  EXPECT_TRUE(rows[0].current);
  // This entry has neither label nor kind: the id stands in for the label, and the empty kind is
  // reported as claude.
  EXPECT_EQ(rows[1].label, "claude-10");
  EXPECT_EQ(rows[1].kind, "claude");
  EXPECT_EQ(rows[2].email, ".claude-2@x");
  EXPECT_TRUE(rows[2].loggedIn);
  EXPECT_EQ(rows[3].label, "Claude Account 5 (leftover)");
  EXPECT_TRUE(rows[3].orphan);
  EXPECT_FALSE(rows[3].loggedIn);
  // Three runs for four rows: the main account and the two slots are asked, the leftover is not.
  // The ids() call above listed the accounts a second time without adding a run.
  EXPECT_EQ(lines(h.at("runs")), 3);
  // Within a minute the cached states answer.
  (void)aiAccountList(*h.m);
  EXPECT_EQ(lines(h.at("runs")), 3);

  auto frame = aiAccountsMsg(*h.m, "r1");
  EXPECT_EQ(frame.current, "claude");
  EXPECT_EQ(frame.accounts.size(), 4u);
  EXPECT_TRUE(frame.moreAccounts.empty());
  // The five engine kinds are split over two lists, two here and three in moreEngineStates. The
  // second one here is not installed because bin holds no engine but claude.
  ASSERT_EQ(frame.engineStates.size(), 2u);
  EXPECT_EQ(frame.engineStates[0].kind, "claude");
  EXPECT_TRUE(frame.engineStates[0].installed);
  EXPECT_FALSE(frame.engineStates[1].installed);
  EXPECT_EQ(frame.moreEngineStates.size(), 3u);

  // Folders of accounts whose entries cannot be read are never offered for deletion.
  testutil::writeText(enginesPath(h.m->storePath), "{not json");
  // The two slots still show because they come from the list in memory, which the damaged file
  // does not touch. Only the leftover claude-5 disappears.
  EXPECT_EQ(h.ids(), (std::vector<std::string>{"claude", "claude-10", "claude-2"}));
}

TEST(AccountList, SignInStatusTexts) {
  Home h;
  // Token sign-ins print no address: signed in with nothing to show.
  h.program("claude", "[ -n \"$CLAUDE_CODE_OAUTH_TOKEN\" ] && echo '{\"loggedIn\":true}' && exit 0\n"
                      "echo '{\"loggedIn\":false,\"email\":\"\"}'\n");
  // ran tells a program that answered "signed out" from one that could not be asked. Without a
  // token the script takes its second line, so ran is true and loggedIn false.
  AuthStatus plain = claudeAuthEmail("claude", "", "");
  EXPECT_TRUE(plain.ran);
  EXPECT_FALSE(plain.loggedIn);
  // The script's first line answers only when CLAUDE_CODE_OAUTH_TOKEN is set, so a signed-in
  // result proves that the token reached the program's environment.
  auto [email, in] = accountEmail(*h.m, "claude", "", "tok");
  EXPECT_EQ(email, "");
  EXPECT_TRUE(in);
  // The token counts only when the engine says it is signed in with it.
  h.program("claude", "echo '{\"loggedIn\":false,\"email\":\"old@x\"}'\n");
  // The check above left a signed-in state in the cache. Unless it is dropped, the next call would
  // answer from there and the new script would not run.
  invalidateAccountEmail(*h.m, "claude");
  EXPECT_FALSE(accountEmail(*h.m, "claude", "", "tok").second);
  h.program("claude", "echo 'not json'\n");
  EXPECT_FALSE(claudeAuthEmail("claude", "", "").loggedIn);

  struct Case {
    const char* out;
    int code;
    bool authFile;
    std::string text;
    bool in;
  };
  // Fields are the program's output, its exit code, whether auth.json exists, and the expected
  // text and state. An API key is reduced to "API Key" so that no part of it is shown, a warning
  // line ahead of the status is passed over, and colour codes do not hide "Not logged in". In the
  // last row the program says signed out with code 1, yet an existing auth.json makes the account
  // count as signed in, shown as "ChatGPT".
  const Case cases[] = {
      {"API key configured - sk-\xe2\x80\xa6***45678", 0, false, "API Key", true},
      {"Logged in using ChatGPT", 0, false, "Logged in using ChatGPT", true},
      {"WARNING: home is in a temporary folder\nLogged in using ChatGPT", 0, false, "Logged in using ChatGPT", true},
      {"\x1b[1mNot logged in\x1b[0m", 1, false, "", false},
      {"Not logged in", 1, true, "ChatGPT", true},
  };
  for (const auto& c : cases) {
    h.program("codex", std::string("printf '%s\\n' \"") + c.out + "\"\nexit " + std::to_string(c.code) + "\n");
    fs::create_directories(h.at(".codex-2"));
    // Clears the file of an earlier row, so the result does not depend on the order of the cases.
    fs::remove(h.at(".codex-2/auth.json"));
    if (c.authFile) testutil::writeText(h.at(".codex-2/auth.json"), "{}");
    auto got = codexAuthStatus("codex-2", h.at(".codex-2"));
    EXPECT_EQ(got.first, c.text) << c.out;
    EXPECT_EQ(got.second, c.in) << c.out;
  }

  // With a folder of its own, an account is signed in through the key file: the empty folder gives
  // false, and the same folder with orvane-key gives "API Key".
  fs::create_directories(h.at("key"));
  EXPECT_FALSE(acpAuthStatus("gemini", h.at("key")).second);
  testutil::writeText(h.at("key/orvane-key"), "k-1\n", 0600);
  EXPECT_EQ(acpAuthStatus("gemini", h.at("key")), (std::pair<std::string, bool>{"API Key", true}));
  fs::create_directories(h.at(".gemini"));
  testutil::writeText(h.at(".gemini/oauth_creds.json"), "{}");
  // An empty folder argument means the engine's default folder under HOME. Credentials alone give
  // the general text "Google"; once google_accounts.json names an active account, its address
  // takes that place.
  EXPECT_EQ(acpAuthStatus("gemini", ""), (std::pair<std::string, bool>{"Google", true}));
  testutil::writeText(h.at(".gemini/google_accounts.json"), R"({"active":"me@g"})");
  EXPECT_EQ(acpAuthStatus("gemini", "").first, "me@g");
  fs::create_directories(h.at(".grok"));
  // An empty JSON object is no sign-in, even with blanks around it, so the existence of auth.json
  // is not enough for grok. One member inside it is.
  testutil::writeText(h.at(".grok/auth.json"), " {} ");
  EXPECT_FALSE(acpAuthStatus("grok", "").second);
  testutil::writeText(h.at(".grok/auth.json"), R"({"t":1})");
  EXPECT_EQ(acpAuthStatus("grok", "").first, "xAI");
  fs::create_directories(h.at(".copilot"));
  // The blank before the colon after "login" is part of the check: the name must be found whatever
  // the spacing.
  testutil::writeText(h.at(".copilot/config.json"), R"({"logged_in_users":[{"host":"h","login" : "octo"}]})");
  EXPECT_EQ(acpAuthStatus("copilot", "").first, "octo");
}

TEST(AccountStatus, TheUsageReportNamesCodexAndACPAccounts) {
  Home h;
  fs::create_directories(h.at("key"));
  testutil::writeText(h.at("key/orvane-key"), "k-1\n", 0600);
  fs::create_directories(h.at("key2"));
  std::vector<std::string> asked;
  // The hook is shared by the process and refers to the local vector, so it has to be cleared
  // before this test returns. It records each id it is asked for and knows a name for gemini-2
  // only.
  accountUsageHooks().cachedEngineAccount = [&](Manager&, const std::string& id) {
    asked.push_back(id);
    return id == "gemini-2" ? std::string("me@example.com") : std::string();
  };
  // Signed in: the reported name replaces the status text; none reported leaves it.
  EXPECT_EQ(kindAuthStatusForID(*h.m, "gemini-2", "gemini", h.at("key")),
            (std::pair<std::string, bool>{"me@example.com", true}));
  testutil::writeText(h.at("key2/orvane-key"), "k-2\n", 0600);
  EXPECT_EQ(kindAuthStatusForID(*h.m, "gemini-3", "gemini", h.at("key2")),
            (std::pair<std::string, bool>{"API Key", true}));
  // Signed out: the report is not asked.
  EXPECT_FALSE(kindAuthStatusForID(*h.m, "gemini-4", "gemini", h.at("missing")).second);
  // gemini-4 is absent because its folder does not exist: the sign-in check fails first and the
  // hook is not reached.
  EXPECT_EQ(asked, (std::vector<std::string>{"gemini-2", "gemini-3"}));
  accountUsageHooks().cachedEngineAccount = nullptr;
}

TEST(AccountSwitch, CurrentAccountAndTheHiddenMainAccount) {
  Home h;
  h.program("claude", kClaudeStatus);
  fs::create_directories(h.at(".claude-2"));
  // An account needs both an engine registered under its id and an entry in the list. With the
  // entry alone, resolveEngine would not choose claude-2 further down.
  h.multi->Register("claude-2", std::make_shared<NullEngine>(), {}, "");
  h.accounts({{.ID = "claude-2", .Kind = "claude", .AccountDir = "~/.claude-2"}});

  // The main account is still current here, so it cannot be removed. The same call succeeds below,
  // once claude-2 has taken over.
  RemoveAccount(*h.m, h.reply, "r1", "claude");
  EXPECT_EQ(h.lastReply().MsgKey, "当前账号不能删除:先把别的账号设为当前,再来删它。");
  SetCurrentAccount(*h.m, h.reply, "r2", "nobody");
  EXPECT_EQ(h.lastReply().MsgKey, "未知账号");
  EXPECT_EQ(h.m->accounts.currentAccountID(), "claude");

  SetCurrentAccount(*h.m, h.reply, "r3", "claude-2");
  EXPECT_EQ(h.lastReply().type, "aiAccounts");
  EXPECT_EQ(h.lastReply().current, "claude-2");
  // The caller has its own reply, and subscribers get one frame for the change. The two refused
  // requests before it sent them none.
  EXPECT_EQ(h.framesOf("aiAccounts").size(), 1u);
  RemoveAccount(*h.m, h.reply, "r4", "claude");
  EXPECT_EQ(h.lastReply().type, "aiAccounts");
  // Removing the main account hides its row. A window that names "claude" is then resolved to the
  // current account, and recorded() holds both facts: the current id and the hidden flag.
  EXPECT_EQ(h.ids(), (std::vector<std::string>{"claude-2"}));
  EXPECT_EQ(resolveEngine(*h.m, "claude"), "claude-2");
  EXPECT_EQ(h.m->accounts.recorded(), (std::pair<std::string, bool>{"claude-2", true}));

  // An empty id means the main account. Making it current also brings it back, so the hidden flag
  // is false again.
  SetCurrentAccount(*h.m, h.reply, "r5", "");
  EXPECT_EQ(h.ids(), (std::vector<std::string>{"claude", "claude-2"}));
  EXPECT_FALSE(h.m->accounts.isMainRemoved());
}

TEST(AccountLogout, RefusalsAndTheMainToken) {
  Home h;
  h.accounts({{.ID = "claude", .Kind = "claude"}});
  struct Case {
    std::string id, key;
  };
  // An empty id and "claude" both mean the main account, which has no token here and so nothing to
  // sign out of. ".hidden" and "a b" are reported as accounts that no longer exist. "claude-44"
  // has the form of a slot but no folder, so it gets the answer for a leftover that is already
  // gone.
  for (const Case& c : {Case{"", "主账号不能退出登录"}, Case{".hidden", "这个账号已经不存在了"},
                        Case{"a b", "这个账号已经不存在了"}, Case{"claude", "主账号不能退出登录"},
                        Case{"claude-44", "这个残留目录已经不在了,列表已刷新。"}}) {
    LogoutAccount(*h.m, h.reply, "r", c.id);
    EXPECT_EQ(h.lastReply().MsgKey, c.key) << c.id;
  }
  // An empty id gets the sign-out refusal here, not the one about the current account that
  // "claude" gets from the same function in the switch test.
  RemoveAccount(*h.m, h.reply, "r", "");
  EXPECT_EQ(h.lastReply().MsgKey, "主账号不能退出登录");

  int built = 0;
  // Stands in for the real engine builder. It counts the builds and checks that the token is
  // already cleared when the main engine is built again; otherwise the new engine would still
  // carry it.
  h.m->accounts.build = [&](const EngineInstance& i) {
    built++;
    EXPECT_TRUE(i.Token.empty());
    return BuiltEngine{std::make_shared<NullEngine>(), {}, true};
  };
  h.m->accounts.registry = multiRegistry(h.multi);
  // With a token stored, the request that was refused above succeeds: it signs out of the token
  // and keeps the account. The entry is still in the file afterwards, with Token empty.
  h.accounts({{.ID = "claude", .Kind = "claude", .Token = "secret"}});
  LogoutAccount(*h.m, h.reply, "", "claude");
  EXPECT_EQ(h.lastReply().type, "aiAccounts");
  EXPECT_EQ(built, 1);
  EXPECT_EQ(LoadEngineInstances(h.m->storePath)[0].Token, "");
}

TEST(AccountLogout, ConversationsMoveAndOnlyOwnFoldersGo) {
  Home h;
  h.program("claude", "exit 0\n");
  h.program("codex", "exit 0\n");
  // A leftover whose conversation clashes with one in the pool.
  fs::create_directories(h.at(".claude-5/projects/p"));
  fs::create_directories(h.at(".claude/projects/p"));
  testutil::writeText(h.at(".claude-5/projects/p/a.jsonl"), "left\n");
  testutil::writeText(h.at(".claude/projects/p/a.jsonl"), "pool\n");
  LogoutAccount(*h.m, h.reply, "r", "claude-5");
  EXPECT_EQ(h.lastReply().type, "aiAccounts");
  EXPECT_FALSE(fs::exists(h.at(".claude-5")));
  // On a clash the pool's file keeps its name and the incoming one is renamed: a.jsonl splits into
  // "a" and ".jsonl", and the first number gives a.orphan-1.jsonl. Both conversations survive.
  EXPECT_EQ(base::read_file(h.at(".claude/projects/p/a.orphan-1.jsonl")).value_or(""), "left\n");
  EXPECT_EQ(base::read_file(h.at(".claude/projects/p/a.jsonl")).value_or(""), "pool\n");

  // A registered Codex slot goes with its folder; a hand-edited entry naming the home
  // leaves the list and nothing else.
  fs::create_directories(h.at(".codex-3/sessions/2026"));
  testutil::writeText(h.at(".codex-3/sessions/2026/t.jsonl"), "thread\n");
  testutil::writeText(h.at("keep.txt"), "mine");
  // Three entries that sign-out must treat differently: a real slot folder, the home folder
  // itself, and a slot name that is a link to another folder. All three leave the list, but only
  // the first may lose its folder.
  h.accounts({{.ID = "codex-3", .Kind = "codex", .AccountDir = "~/.codex-3"},
              {.ID = "claude-4", .Kind = "claude", .AccountDir = "~"},
              {.ID = "claude-7", .Kind = "claude", .AccountDir = "~/.claude-7"}});
  fs::create_directories(h.at("other"));
  fs::create_directory_symlink(h.at("other"), h.at(".claude-7"));
  for (const char* id : {"codex-3", "claude-4", "claude-7"}) {
    LogoutAccount(*h.m, h.reply, "r", id);
    EXPECT_EQ(h.lastReply().type, "aiAccounts") << id;
  }
  EXPECT_FALSE(fs::exists(h.at(".codex-3")));
  // The default Codex folder had no sessions before, so the sign-out created the path and moved
  // the thread there before the slot's folder was deleted.
  EXPECT_EQ(base::read_file(h.at(".codex/sessions/2026/t.jsonl")).value_or(""), "thread\n");
  EXPECT_TRUE(fs::exists(h.at("keep.txt")));
  // Neither the link nor its target is touched. Following the link would have deleted a folder
  // that belongs to something else.
  EXPECT_TRUE(fs::is_symlink(h.at(".claude-7")));
  EXPECT_TRUE(fs::exists(h.at("other")));
  EXPECT_TRUE(LoadEngineInstances(h.m->storePath).empty());
  // With its entry gone, the name still has the form of a slot, so a window that keeps it is
  // recognised as pointing at a removed account.
  EXPECT_TRUE(staleAccountEngine(*h.m, "codex-3"));

  // The current account is not removed.
  h.accounts({{.ID = "codex-2", .Kind = "codex"}});
  h.m->accounts.setCurrent("codex-2");
  LogoutAccount(*h.m, h.reply, "r", "codex-2");
  EXPECT_EQ(h.lastReply().MsgKey, "当前账号不能删除:先把别的账号设为当前,再来删它。");
}

TEST(AccountLogout, SignOutsBesideSignInsLeaveTheFileWhole) {
  // Sign-outs on several connections beside sign-ins: every save is whole and the last one
  // written is the server's list.
  Home h;
  h.program("claude", "exit 0\n");
  for (int round = 0; round < 40; round++) {
    std::vector<EngineInstance> start;
    for (int i = 0; i < 16; i++) {
      // Rounds are 100 apart and sign-ins start 50 above sign-outs, so ids do not collide: round 0
      // removes 100 to 115 and adds 150 to 165, round 1 removes 200 to 215 and adds 250 to 265.
      std::string id = "claude-" + std::to_string(100 + round * 100 + i);
      start.push_back({.ID = id, .Kind = "claude", .AccountDir = "~/." + id});
      fs::create_directories(h.at("." + id));
    }
    h.accounts(start);
    std::vector<std::thread> ts;
    for (int i = 0; i < 16; i++) {
      // i is copied because the loop goes on changing it. start is used by reference, which holds
      // because every thread is joined before the round ends.
      ts.emplace_back([&, i] { LogoutAccount(*h.m, h.reply, "r", start[i].ID); });
      ts.emplace_back([&, i, round] {
        std::string id = "claude-" + std::to_string(150 + round * 100 + i);
        registerEngineInstance(*h.m, id, "claude", h.at("." + id), "");
      });
    }
    for (auto& t : ts) t.join();
    auto text = base::read_file(enginesPath(h.m->storePath));
    ASSERT_TRUE(text.has_value());
    EXPECT_FALSE(engineStoreCorrupt(h.m->storePath)) << "round " << round << ":\n" << *text;
    auto onDisk = LoadEngineInstances(h.m->storePath);
    // Equality includes the order of the entries. If an older snapshot could be saved after a
    // newer one, the file would be valid JSON and still differ from the list in memory.
    EXPECT_EQ(onDisk, h.m->accounts.instances()) << "round " << round;
    // 16 at the start, less 16 sign-outs, plus 16 sign-ins. Another number means an update was
    // lost.
    EXPECT_EQ(onDisk.size(), 16u) << "round " << round;
  }
  // A temporary file left behind would mean that some save did not reach its rename.
  for (const auto& e : fs::directory_iterator(h.root.path()))
    EXPECT_FALSE(e.path().filename().string().find(".tmp") != std::string::npos) << e.path();
}

// Answers one GET with the body and records the request line.
struct OneShotServer {
  int fd = -1, port = 0;
  // Written by the server thread, so it may be read only after t has been joined.
  std::string request;
  std::thread t;
  explicit OneShotServer(std::string body) {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd, 1);
    // sin_port was left at zero, so the system picked a free port; getsockname reports which one.
    // This keeps parallel test runs from competing for a fixed port.
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    // body is captured by copy because the constructor's parameter is gone by the time a client
    // connects.
    t = std::thread([this, body] {
      int c = ::accept(fd, nullptr, nullptr);
      if (c < 0) return;
      char buf[4096];
      ssize_t n = ::read(c, buf, sizeof buf);
      if (n > 0) request.assign(buf, static_cast<size_t>(n));
      std::string resp = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                         std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
      (void)::write(c, resp.data(), resp.size());
      ::close(c);
    });
  }
  ~OneShotServer() {
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
    // If no client came, shutting the socket down wakes the waiting accept on Linux and the thread
    // ends. joinable is false when the test has already joined the thread to read request.
    if (t.joinable()) t.join();
  }
};

TEST(EngineInstall, VersionsAndUpdateChecks) {
  struct Case {
    const char* out;
    std::string want;
  };
  // A leading "v" and the text around the number are dropped. Without a version the first line is
  // used, trimmed, and the second line is ignored.
  for (const Case& c : {Case{"codex-cli 0.41.0", "0.41.0"}, Case{"v2.1.3 (Claude Code)", "2.1.3"},
                        Case{"  no version here  \nsecond", "no version here"}})
    EXPECT_EQ(versionFromOutput(c.out), c.want) << c.out;

  Home h;
  h.program("claude", "echo '2.1.328 (Claude Code)'\n");
  OneShotServer server(R"({"name":"@anthropic-ai/claude-code","version":"9.9.9"})");
  // Sends the registry query to the local server. The setting is shared by the process, so it is
  // cleared right after the one check that needs it.
  accountSettings().npmRegistry = "http://127.0.0.1:" + std::to_string(server.port);
  // An empty engine name means claude. The result is read straight after the call, so the reply
  // must have been sent by the time it returns.
  CheckEngineUpdate(*h.m, h.reply, "u1", "");
  accountSettings().npmRegistry.clear();
  auto f = h.lastReply();
  EXPECT_EQ(f.type, "engineUpdateInfo");
  EXPECT_EQ(f.engine, "claude");
  EXPECT_EQ(f.serverVersion, "2.1.328");
  EXPECT_EQ(f.latestVersion, "9.9.9");
  // Joining makes the thread's write to request visible here; reading it earlier would be a data
  // race.
  server.t.join();
  // The package name is one path segment.
  EXPECT_NE(server.request.find("GET /%40anthropic-ai%2Fclaude-code/latest "), std::string::npos) << server.request;

  CheckEngineUpdate(*h.m, h.reply, "u2", "grok");
  EXPECT_EQ(h.lastReply().latestVersion, "");
  EXPECT_EQ(h.lastReply().serverVersion, "");
}

TEST(EngineInstall, FailedInstallsEndWithAHint) {
  Home h;
  accountSettings().heartbeatEvery = std::chrono::milliseconds(1);
  // An unknown engine is refused at once. That reply also serves as a marker: the last waiting
  // loop below runs until a different reply has replaced it.
  InstallEngine(*h.m, h.reply, "i0", "foo");
  EXPECT_EQ(h.lastReply().MsgKey, "未知引擎");

  // npm that is there but cannot run; no downloaded script is tried without the setting.
  h.program("npm", "echo 'sh: 1: npm: not found' >&2\necho 'second line' >&2\nexit 127\n");
  // A tripwire: if the installer ran a downloaded script through bash, this file would appear. A
  // script address is configured for codex below, but the setting that allows scripts stays off.
  h.program("bash", "echo ran >> \"$HOME/bash-ran\"\n");
  accountSettings().installScripts["codex"] = "https://example.invalid/install.sh";
  InstallEngine(*h.m, h.reply, "i1", "codex");
  // The install goes on after InstallEngine has returned, so the test polls, up to about 10
  // seconds for a first frame and about 20 for the final one. A broken install then fails the
  // checks below and does not hang the run.
  for (int i = 0; i < 2000 && h.framesOf("engineInstallProgress").empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  for (int i = 0; i < 4000; ++i) {
    auto p = h.framesOf("engineInstallProgress");
    if (!p.empty() && p.back().pct == 100) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // The reply follows the last progress frame.
  for (int i = 0; i < 4000 && h.lastReply().MsgKey == "未知引擎"; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  accountSettings().installScripts.clear();
  accountSettings().heartbeatEvery = std::chrono::milliseconds(4000);
  auto progress = h.framesOf("engineInstallProgress");
  ASSERT_FALSE(progress.empty());
  const auto& last = progress.back();
  EXPECT_EQ(last.pct, 100);
  EXPECT_EQ(last.MsgKey, "安装失败:%s");
  ASSERT_EQ(last.MsgArgs.size(), 1u);
  const std::string hint = std::get<std::string>(last.MsgArgs[0].value());
  // npm exists and exits with 127, but its output says "npm: not found", so the failure is
  // explained as a missing Node.js. The raw output follows in brackets, its lines joined with " |
  // ".
  EXPECT_TRUE(hint.starts_with("未检测到 Node.js")) << hint;
  EXPECT_TRUE(hint.ends_with("[sh: 1: npm: not found | second line]")) << hint;
  // Progress stays at 78 or below until the end is known, so the bar cannot look finished early.
  // Writing i + 1 on the left avoids subtracting from an unsigned size.
  for (size_t i = 0; i + 1 < progress.size(); ++i) EXPECT_LE(progress[i].pct, 78);
  EXPECT_FALSE(fs::exists(h.at("bash-ran")));
  EXPECT_EQ(h.lastReply().MsgKey, "安装失败:%s");
  h.m.reset();
}

TEST(EngineInstall, HintsAndScripts) {
  // Lines are trimmed and blank ones dropped before the last two are taken: a, b, c gives "b | c".
  EXPECT_EQ(tailLines("\n a \n\n b \n c \n", 2), "b | c");
  auto net = classifyInstallError("@openai/codex", {"npm ERR! code ETIMEDOUT"});
  EXPECT_TRUE(net.message().starts_with("网络异常")) << net.message();
  // For a permission error the hint has the full command for this package with a prefix inside the
  // home folder, which needs no administrator rights.
  auto perm = classifyInstallError("@openai/codex", {"EACCES: permission denied"});
  EXPECT_NE(perm.message().find("npm i -g @openai/codex --prefix ~/.local"), std::string::npos);
  EXPECT_TRUE(scriptInstallError("grok", {}).message().starts_with("这个引擎还不能在这种系统上一键安装"));

  // One address of each kind: https is accepted, plain http to another host is refused, and plain
  // http to the loopback address is accepted because it does not leave the machine.
  accountSettings().installScripts = {{"grok", "https://x.example/i.sh"}, {"gemini", "http://evil.example/i.sh"},
                                      {"copilot", "http://127.0.0.1:9/i.sh"}};
  EXPECT_EQ(allowedInstallScript("grok"), "");  // not allowed by default
  accountSettings().allowInstallScripts = true;
  EXPECT_EQ(allowedInstallScript("grok"), "https://x.example/i.sh");
  EXPECT_EQ(allowedInstallScript("gemini"), "");
  EXPECT_EQ(allowedInstallScript("copilot"), "http://127.0.0.1:9/i.sh");
  // Both settings are shared by the process; left on, they would let a later install test run a
  // script.
  accountSettings().allowInstallScripts = false;
  accountSettings().installScripts.clear();
}

}  // namespace
}  // namespace zvt::window
