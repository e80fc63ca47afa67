// The call records, the store and the account sections' logic, against an in-test control
// socket that answers from a script. The text tables hold both languages; the test program
// runs once per language and checks the column of the one it runs in.
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <mutex>
#include <regex>
#include <thread>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "app/core/aiconfig/records.hpp"
#include "app/core/aiconfig/sections.hpp"
#include "app/core/aiconfig/store.hpp"
#include "app/core/l10n.hpp"
#include "app/core/manualloop.hpp"

namespace orvane {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;

// Read once while the program's globals are set up, so the language has to be settled before that.
// kUnreachable below is built from it, which works because globals of one source file are
// initialised in the order they are written.
const bool zh = L10n::isChinese();
std::string pick(const std::string& c, const std::string& e) { return zh ? c : e; }
const std::string kUnreachable = zh ? "连不上服务,稍后再试" : "Can't reach the service — try again";

// A control socket that answers each connection with the next scripted reply (nothing:
// close without a word); a held reply waits until release().
class ScriptServer {
 public:
  // One scripted answer. Without `text` the connection is closed unanswered; with `hold` the
  // request is recorded at once but its answer waits for a release().
  struct Reply {
    std::optional<std::string> text;
    bool hold = false;
  };

  explicit ScriptServer(std::deque<Reply> script) : script_(std::move(script)) {
    // mkdtemp() writes the chosen name over the six X's, so this has to be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/aicfgXXXXXX";
    dir_ = ::mkdtemp(tmpl);
    path_ = dir_ + "/ctl.sock";
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    // The copy is cut to the size of sun_path; the path here has 16 + 9 = 25 characters, so it
    // fits whole.
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path_.c_str());
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(fd_, 16), 0);
    // Started in the constructor's body, not in the initialiser list: the mutex, the condition
    // variable and the script are declared after thread_ and would not exist yet when serve() used
    // them. listen() has been called by now, so early clients queue until the thread accepts them.
    thread_ = std::thread([this] { serve(); });
  }
  // stop_ opens the wait of a held reply, and shutting down the listening socket makes a blocked
  // accept4() fail, which is how serve() returns. The descriptor is closed after the join, so the
  // thread can't meet a number that has been given out again.
  ~ScriptServer() {
    {
      std::lock_guard l(mu_);
      stop_ = true;
      released_ = 1 << 20;
    }
    cv_.notify_all();
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
    std::filesystem::remove_all(dir_);
  }
  const std::string& path() const { return path_; }
  // Returns a copy taken under the lock, since the server thread may append while a test looks at
  // the list.
  std::vector<std::string> lines() {
    std::lock_guard l(mu_);
    return lines_;
  }
  // Lets one held reply go. Releases are counted, so one that comes before its reply is reached is
  // not lost.
  void release() {
    std::lock_guard l(mu_);
    ++released_;
    cv_.notify_all();
  }

 private:
  // Handles one connection at a time, from request to close. While a reply is held, later clients
  // stay in the listen queue and their lines are not in lines() yet.
  void serve() {
    for (;;) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      std::string got;
      char buf[4096];
      // A stream socket may deliver the line in pieces, so reading goes on until the newline, or
      // until the client closes or reading fails; what has arrived by then is recorded.
      while (got.find('\n') == std::string::npos) {
        ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        got.append(buf, static_cast<size_t>(n));
      }
      // Stays as it is when the script is spent: no text and no hold, so the client sees the
      // connection close without an answer.
      Reply r;
      {
        std::unique_lock l(mu_);
        lines_.push_back(got.substr(0, got.find('\n')));
        if (!script_.empty()) {
          r = script_.front();
          script_.pop_front();
        }
        if (r.hold) {
          // The wait gives up the mutex, so lines() and release() work meanwhile. With released_ 1
          // and used_ 0 the first held reply passes and used_ becomes 1; the next one then waits
          // for released_ to reach 2.
          cv_.wait(l, [&] { return released_ > used_ || stop_; });
          ++used_;
        }
      }
      if (r.text) {
        std::string out = *r.text + "\n";
        (void)!::write(c, out.data(), out.size());
      }
      ::close(c);
    }
  }

  std::string dir_, path_;
  int fd_ = -1;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Reply> script_;
  std::vector<std::string> lines_;
  int released_ = 0, used_ = 0;
  bool stop_ = false;
};

// Checks the `call ` prefix of a recorded line, drops its five characters and parses the rest as
// the request object.
json::object body(const std::string& line) {
  EXPECT_TRUE(line.starts_with("call ")) << line;
  return json::parse(line.substr(5)).as_object();
}

// The usual good reply: the main account is current and a second one has an email. Its reqId "x"
// is not the one a request carries, and the store tests still see the list applied.
const char* kTwoAccounts =
    R"([{"type":"aiAccounts","reqId":"x","current":"claude","moreAccounts":[],"engineStates":[{"kind":"claude"}],)"
    R"("accounts":[{"id":"claude","kind":"claude","label":"Main","loggedIn":true,"current":true,"loggingIn":false},)"
    R"({"id":"claude-2","kind":"claude","label":"Two","email":"bob@x","loggedIn":true,"current":false}]}])";

// --- records ---

TEST(CtlRecords, EncodingLeavesAbsentOutAndWritesEmpty) {
  // An optional that holds an empty string or false is written, one that holds nothing is left
  // out. So `label` and `direct` appear, while `preset` and `apiKey` do not.
  CtlRequest r;
  r.type = "testProvider";
  r.reqId = "R";
  CtlProviderSpec unnamed;
  unnamed.label = "";
  unnamed.direct = false;
  r.provider = unnamed;
  EXPECT_EQ(encode(r), R"({"type":"testProvider","reqId":"R","provider":{"label":"","direct":false}})");

  // The text is compared whole, so the order of the keys is fixed too: `locale` comes after
  // `provider`, although it is assigned before it here.
  CtlRequest full;
  full.type = "addProvider";
  full.reqId = "R";
  full.payload = "p";
  full.accountId = "a";
  full.providerId = "i";
  full.locale = "en";
  full.provider = CtlProviderSpec{"kimi", "K", "https://h", "ANTHROPIC_API_KEY", "m", "sk-secret-1234", true};
  EXPECT_EQ(encode(full),
            R"({"type":"addProvider","reqId":"R","payload":"p","accountId":"a","providerId":"i","provider":)"
            R"({"preset":"kimi","label":"K","baseUrl":"https://h","authEnv":"ANTHROPIC_API_KEY","model":"m",)"
            R"("apiKey":"sk-secret-1234","direct":true},"locale":"en"})");
  // The debug form hides the key as the server's hint does.
  const std::string dump = debugDump(full);
  EXPECT_EQ(dump.find("sk-secret"), std::string::npos) << dump;
  EXPECT_NE(dump.find(R"("apiKey":"••••1234")"), std::string::npos) << dump;
  // Five characters show nothing of the key; eight show the last four.
  EXPECT_EQ(keyHint("short"), "••••");
  EXPECT_EQ(keyHint("12345678"), "••••5678");

  // make() fills in the type and a fresh reqId, an upper-case UUID, and nothing else; hence two
  // keys in the encoded text.
  CtlRequest bare = CtlRequest::make("listAiAccounts");
  EXPECT_EQ(json::parse(encode(bare)).as_object().size(), 2u);
  EXPECT_TRUE(std::regex_match(bare.reqId, std::regex("^[0-9A-F]{8}(-[0-9A-F]{4}){3}-[0-9A-F]{12}$"))) << bare.reqId;
  EXPECT_NE(CtlRequest::make("x").reqId, bare.reqId);
}

TEST(CtlRecords, UnusableRepliesBecomeTheOneFallbackFrame) {
  // A complete, valid account: in the last entry below the one thing wrong is the missing `]` at
  // the end of the text.
  const std::string account = R"({"id":"a","kind":"claude","label":"A","loggedIn":true,"current":false})";
  // One bad member refuses the whole reply, not just the record it sits in: a missing `loggedIn`,
  // a number as `label`, a latency of 12.5 or a model without an id.
  const std::optional<std::string> bad[] = {
      std::nullopt,
      "starting",
      "unknown",
      "null",
      "{}",
      "[{}]",
      "[1]",
      R"([{"type":"aiAccounts","accounts":[{"id":"a","kind":"claude","label":"A","current":false}]}])",
      R"([{"type":"aiAccounts","accounts":[{"id":"a","kind":"claude","label":7,"loggedIn":true,"current":false}]}])",
      R"([{"type":"aiAccounts","accounts":{}}])",
      R"([{"type":"providerTest","providerTest":{"ok":true,"status":"ok","latencyMs":12.5}}])",
      R"([{"type":"providerTest","providerTest":{"ok":"yes","status":"ok"}}])",
      R"([{"type":"providers","providers":[{"id":"p","preset":"kimi","models":[{"name":"no id"}]}]}])",
      R"([{"type":"providers","providers":[{"id":"p","preset":"kimi","windows":"2"}]}])",
      R"([{"type":"error","message":false}])",
      R"([{"type":"aiAccounts","accounts":[)" + account + "]}",  // cut short
  };
  for (const auto& line : bad) {
    CtlFrames f = decodeReply(line);
    ASSERT_EQ(f.size(), 1u) << line.value_or("(none)");
    EXPECT_EQ(f[0].type, "error");
    EXPECT_EQ(f[0].message, kUnreachable) << line.value_or("(none)");
    // Compared as whole records, so no part of the refused reply, such as its list, has come
    // through.
    EXPECT_EQ(f[0], fallbackReply()[0]);
  }
  EXPECT_EQ(fallbackReply(true)[0].message, "连不上服务,稍后再试");
  EXPECT_EQ(fallbackReply(false)[0].message, "Can't reach the service — try again");
}

TEST(CtlRecords, StrictDecodingOfGoodReplies) {
  // Members the account record has no place for, such as `loggingIn`, don't make the reply
  // unusable. The email, missing from the first account, decodes to no value rather than to an
  // empty text.
  CtlFrames f = decodeReply(kTwoAccounts);
  ASSERT_EQ(f.size(), 1u);
  ASSERT_TRUE(f[0].accounts);
  ASSERT_EQ(f[0].accounts->size(), 2u);
  EXPECT_EQ((*f[0].accounts)[0], (AIAccount{"claude", "claude", "Main", std::nullopt, true, true, std::nullopt}));
  EXPECT_EQ((*f[0].accounts)[1].email, "bob@x");
  EXPECT_EQ(f[0].current, "claude");

  // 12.0 is a whole number; nulls are absent; a platform of id and preset only decodes.
  f = decodeReply(R"([{"type":"providerTest","reqId":null,"providerTest":{"ok":false,"status":"badKey",)"
                  R"("httpStatus":401,"latencyMs":12.0,"message":null,"extra":{"x":[1]}}},)"
                  R"({"type":"providers","providers":[{"id":"p","preset":"kimi"}],)"
                  R"("providerPresets":[{"id":"kimi","noteZh":"中文说明","noteEn":"English note","models":[{"id":"m","efforts":["low"]}]}]},)"
                  R"({"type":"loginWindow"}])");
  ASSERT_EQ(f.size(), 3u);
  EXPECT_FALSE(f[0].reqId);
  // `latencyMs` 12.0 becomes 12, where 12.5 refuses the reply in the test above; the null message
  // is absent and the unknown `extra` is passed over.
  EXPECT_EQ(f[0].providerTest, (AITestResult{false, "badKey", 401, 12, std::nullopt, std::nullopt}));
  ASSERT_TRUE(f[1].providers);
  AIProviderInfo bare;
  bare.id = "p";
  bare.preset = "kimi";
  EXPECT_EQ((*f[1].providers)[0], bare);
  EXPECT_FALSE((*f[1].providers)[0].models);  // absent, not empty
  // `note` is chosen by the language the program runs in, while noteZh keeps its text in either.
  const AIPreset& preset = (*f[1].providerPresets)[0];
  EXPECT_EQ(preset.note, pick("中文说明", "English note"));
  EXPECT_EQ(preset.noteZh, "中文说明");
  EXPECT_EQ((*preset.models)[0].efforts, std::vector<std::string>{"low"});
  EXPECT_EQ(f[2].type, "loginWindow");

  // A frame without its list is valid; the empty array is a valid reply.
  f = decodeReply(R"([{"type":"aiAccounts"}])");
  // A missing list and an unusable one differ: here the frame decodes without a value, while
  // `"accounts":{}` in the test above refuses the reply.
  ASSERT_EQ(f.size(), 1u);
  EXPECT_FALSE(f[0].accounts);
  EXPECT_TRUE(decodeReply("[]").empty());
  // 2^53 and beyond lose digits as doubles: refused, not rounded.
  EXPECT_EQ(decodeReply(R"([{"type":"providers","providers":[{"id":"p","preset":"k","turns":9007199254740993.0}]}])")[0].message,
            kUnreachable);
}

TEST(CtlRecords, FirstError) {
  // The frame before the error is skipped, and the first of two errors wins.
  EXPECT_EQ(firstError(decodeReply(R"([{"type":"aiAccounts"},{"type":"error","message":"一"},{"type":"error","message":"二"}])")),
            "一");
  EXPECT_FALSE(firstError(decodeReply("[]")));
  EXPECT_FALSE(firstError(decodeReply(kTwoAccounts)));
  // A refusal without words is still a refusal.
  EXPECT_EQ(firstError(decodeReply(R"([{"type":"error"},{"type":"error","message":"later"}])")),
            pick("服务没有完成这个操作", "The service didn't complete this"));
  // An empty message is treated like a missing one and takes the general text. In the case before,
  // the later error's message does not step in for the first one.
  EXPECT_EQ(firstError(decodeReply(R"([{"type":"error","message":""}])")),
            pick("服务没有完成这个操作", "The service didn't complete this"));
}

TEST(AccountTexts, MenuItems) {
  using I = AccountMenuItem;
  // The current account can't be removed, and sign-out is offered just for a signed-in main one:
  // `claude` gets it, `claude-2` does not. Other accounts can be made current when signed in. A
  // signed-out `codex` that is not current has an empty menu, while `claude` and `codex-2` in that
  // state can be removed.
  struct Case {
    bool current;
    std::string id, kind;
    bool loggedIn;
    std::vector<I> items;
  } cases[] = {
      {true, "claude", "claude", true, {I::signOut, I::cannotRemove}},
      {true, "claude", "claude", false, {I::cannotRemove}},
      {true, "claude-2", "claude", true, {I::cannotRemove}},
      {true, "codex", "codex", false, {I::cannotRemove}},
      {false, "claude", "claude", true, {I::setCurrent, I::remove}},
      {false, "claude", "claude", false, {I::remove}},
      {false, "codex", "codex", true, {I::setCurrent, I::remove}},
      {false, "claude-3", "claude", true, {I::setCurrent, I::remove}},
      {false, "codex", "codex", false, {}},
      {false, "codex-2", "codex", false, {I::remove}},
  };
  for (const auto& c : cases) {
    AIAccount a{c.id, c.kind, "L", std::nullopt, c.loggedIn, c.current, std::nullopt};
    EXPECT_EQ(menuItems(a), c.items) << c.id << " current=" << c.current << " loggedIn=" << c.loggedIn;
  }
}

TEST(AccountTexts, ConfirmationsAndTheirButtons) {
  // The id decides. `claude`, the same text as the kind, is the main account: signed out while
  // current, dropped from the list otherwise. The other ids mean sign out and remove the folder,
  // current or not; `Claude` with a capital falls there too, so the comparison minds case. The
  // label holds a closing quote mark to show that it goes into the title as it is.
  struct Case {
    std::string id;
    bool current;
    std::string title, message, button;
    ConfirmAction action;
  } cases[] = {
      {"claude", true, pick("退出「A」B」的登录?", "Sign out of “A」B”?"),
       pick("只清掉 Orvane 记着的这枚登录凭据,退回用这台电脑上命令行工具自己的登录。对话和历史不受影响。",
            "Only clears the sign-in Orvane saved for it and falls back to the command-line tool's own sign-in on "
            "this computer. Chats and history aren't affected."),
       pick("退出登录", "Sign out"), ConfirmAction::logout},
      {"claude", false, pick("删除账号「A」B」?", "Delete the account “A」B”?"),
       pick("只是从列表里拿掉:这台电脑上的聊天记录和记忆都还在,别的账号照常用。",
            "This only removes it from the list: the chats and memory on this computer stay, and your other "
            "accounts keep working."),
       pick("删除", "Delete"), ConfirmAction::remove},
      {"claude-2", true, pick("退出并移除「A」B」?", "Sign out and remove “A」B”?"),
       pick("会退出登录并删掉这个账号目录(聊天记录会先搬到共享库)。",
            "Signs out and removes this account folder (chats are moved to the shared pool first)."),
       pick("退出", "Sign out"), ConfirmAction::remove},
      {"Claude", false, pick("退出并移除「A」B」?", "Sign out and remove “A」B”?"),
       pick("会退出登录并删掉这个账号目录(聊天记录会先搬到共享库)。",
            "Signs out and removes this account folder (chats are moved to the shared pool first)."),
       pick("退出", "Sign out"), ConfirmAction::remove},
  };
  // A label with a right-to-left override does not turn the question's own words around.
  AIAccount steering{"claude-2", "claude", "\u202e" "ACME\u2066", std::nullopt, true, false, std::nullopt};
  // U+202E at the start and U+2066 at the end are both taken out of the label, which leaves
  // `ACME`.
  EXPECT_EQ(confirmTitle(steering), pick("退出并移除「ACME」?", "Sign out and remove “ACME”?"));
  for (const auto& c : cases) {
    AIAccount a{c.id, "claude", "A」B", std::nullopt, true, c.current, std::nullopt};
    EXPECT_EQ(confirmTitle(a), c.title);
    EXPECT_EQ(confirmMessage(a), c.message);
    // confirmation() has to give the same title and message as the single functions, plus the
    // button texts and the action that confirming will run.
    auto conf = AIConfigSectionsModel::confirmation(a);
    EXPECT_EQ(conf.title, c.title);
    EXPECT_EQ(conf.message, c.message);
    EXPECT_EQ(conf.confirmText, c.button) << c.id;
    EXPECT_EQ(conf.cancelText, pick("取消", "Cancel"));
    EXPECT_EQ(conf.action, c.action) << c.id;
  }
}

// The account line masks with the pane's shared mask unless revealed.
TEST(AccountTexts, MaskedEmail) {
  // The part before the first `@` keeps two characters when it has more than two, followed by
  // three dots: `abc@d@e` gives `ab•••@d@e`. A part of two or fewer becomes two dots. Characters
  // are counted, not bytes: `张三` takes six bytes and is still masked whole. Text without an `@` is
  // treated as such a part.
  struct Case {
    std::string in, out;
  } cases[] = {{"bob@x.org", "bo•••@x.org"}, {"a@x", "••@x"},   {"ab@x", "••@x"},      {"@x", "••@x"},
               {"abc@d@e", "ab•••@d@e"},     {"ab", "••"},      {"abc", "ab•••"},
               {"张三丰@x", "张三•••@x"},    {"张三@x", "••@x"}};
  for (const auto& c : cases) {
    AIAccount a{"claude-2", "claude", "L", c.in, true, false, std::nullopt};
    EXPECT_EQ(AIConfigSectionsModel::accountLine(a, false), c.out) << c.in;
    EXPECT_EQ(AIConfigSectionsModel::accountLine(a, true), c.in);
  }
}

// --- the sections' logic ---

TEST(AccountSections, RowsTheirControlsAndMenus) {
  using S = AccountStatusControl;
  // An empty email on a signed-in account shows "Signed in" rather than a blank line. The "Use"
  // control needs a signed-in account that is not current; a signed-out one that is not current
  // gets no control. Removal reads "Delete" for the main account and "Sign out & remove" for
  // `claude-2`.
  struct Case {
    AIAccount a;
    bool reveal;
    std::string line;
    S::Kind control;
    std::string controlText;
    std::vector<std::string> entries;  // texts, "-" marking a destructive one, "!" a disabled one
  } cases[] = {
      {{"claude", "claude", "Main", std::nullopt, false, true, std::nullopt}, false, pick("未登录", "Not signed in"),
       S::currentBadge, pick("当前", "Current"), {pick("!当前账号不能删除", "!The current account can't be deleted")}},
      {{"claude", "claude", "Main", "bob@x", true, true, std::nullopt}, false, "bo•••@x", S::currentBadge,
       pick("当前", "Current"),
       {pick("-退出登录", "-Sign out"), pick("!当前账号不能删除", "!The current account can't be deleted")}},
      {{"claude", "claude", "Main", "bob@x", true, false, std::nullopt}, true, "bob@x", S::use, pick("设为当前", "Use"),
       {pick("设为当前", "Set as current"), pick("-删除", "-Delete")}},
      {{"claude-2", "claude", "Two", "", true, false, std::nullopt}, false, pick("已登录", "Signed in"), S::use,
       pick("设为当前", "Use"), {pick("设为当前", "Set as current"), pick("-退出并移除", "-Sign out & remove")}},
      {{"codex", "codex", "Codex", std::nullopt, false, false, std::nullopt}, false, pick("未登录", "Not signed in"),
       S::none, "", {}},
      {{"codex-2", "codex", "Codex 2", std::nullopt, false, false, false}, false, pick("未登录", "Not signed in"), S::none,
       "", {pick("-退出并移除", "-Sign out & remove")}},
      // A leftover folder: whatever its flags say, the clean-up button and no menu.
      {{"claude-3", "claude", "claude-3", "bob@x", true, true, true}, true,
       pick("残留的账号目录", "Leftover account folder"), S::cleanUp, pick("清理", "Remove"), {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(AIConfigSectionsModel::accountLine(c.a, c.reveal), c.line) << c.a.id;
    auto control = AIConfigSectionsModel::statusControl(c.a);
    EXPECT_EQ(control.kind, c.control) << c.a.id;
    EXPECT_EQ(control.text, c.controlText) << c.a.id;
    // Each entry is folded into one text, so order, wording and flags are compared together;
    // "-Delete" is a destructive entry that is enabled.
    std::vector<std::string> entries;
    for (const auto& e : AIConfigSectionsModel::menuEntries(c.a))
      entries.push_back((e.destructive ? "-" : "") + std::string(e.enabled ? "" : "!") + e.text);
    EXPECT_EQ(entries, c.entries) << c.a.id;
    EXPECT_EQ(AIConfigSectionsModel::showsMenu(c.a), !c.entries.empty()) << c.a.id;
  }
}

// The store with an exchange that records what was sent and answers from a list.
struct Recorder {
  // The store runs its exchange off the test's thread, so what the two share is guarded by this
  // lock.
  std::mutex mu;
  std::vector<std::pair<std::string, double>> sent;
  std::deque<std::optional<std::string>> replies;
  // The returned function keeps a pointer to this Recorder, which has to outlive the calls made
  // through it. It ignores the socket path, so the tests can pass made-up ones. With no replies
  // left it answers with no value, as when the service can't be reached.
  AIConfigStore::Exchange exchange() {
    return [this](const std::string& line, const std::string&, double timeout) -> std::optional<std::string> {
      std::lock_guard l(mu);
      sent.emplace_back(line, timeout);
      if (replies.empty()) return std::nullopt;
      auto r = replies.front();
      replies.pop_front();
      return r;
    };
  }
  size_t count() {
    std::lock_guard l(mu);
    return sent.size();
  }
};

TEST(AccountSections, ActionsCallTheStoreOrOnlyAsk) {
  testing::ManualLoop loop;
  Recorder rec;
  // One reply for each change below. The last is `[]`, which carries no account list, so the two
  // accounts of the reply before it remain at the end.
  rec.replies = {std::string(kTwoAccounts), std::string(kTwoAccounts), std::string(kTwoAccounts), "[]"};
  AIConfigStore cfg(loop, "/nowhere", rec.exchange());
  AIConfigUI ui;
  EXPECT_TRUE(AIConfigSectionsModel::showsLoadingRow(cfg));
  EXPECT_FALSE(AIConfigSectionsModel::errorText(cfg));

  AIAccount main{"claude", "claude", "Main", std::nullopt, true, true, std::nullopt};
  AIAccount two{"claude-2", "claude", "Two", std::nullopt, true, false, std::nullopt};
  AIAccount left{"claude-3", "claude", "claude-3", std::nullopt, false, false, true};

  // Sign-out and removal only hand the row to the confirmation.
  AIConfigSectionsModel::choose(cfg, ui, main, AccountMenuItem::signOut);
  EXPECT_EQ(ui.confirmLogout, main);
  AIConfigSectionsModel::dismiss(ui);
  EXPECT_FALSE(ui.confirmLogout);
  AIConfigSectionsModel::choose(cfg, ui, two, AccountMenuItem::cannotRemove);
  EXPECT_FALSE(ui.confirmLogout);
  // Runs whatever the steps above may have queued, so that the count of zero is not merely taken
  // too early.
  loop.runPending();
  EXPECT_EQ(rec.count(), 0u);  // nothing sent by asking or cancelling

  auto sentBody = [&](size_t i) {
    std::lock_guard l(rec.mu);
    return std::make_pair(body(rec.sent[i].first), rec.sent[i].second);
  };
  // The count rises when the exchange starts, before its reply is handled, so waiting for it alone
  // would let the next step run too early; hence the wait for busy() as well. A failed ASSERT here
  // leaves just this lambda, not the test.
  auto settle = [&](size_t n) { ASSERT_TRUE(loop.runUntil([&] { return rec.count() >= n && !cfg.busy(); })); };

  AIConfigSectionsModel::choose(cfg, ui, two, AccountMenuItem::setCurrent);
  settle(1);
  AIConfigSectionsModel::pressStatus(cfg, left);  // clean-up: logout, not remove, no question
  settle(2);
  // The current main account is signed out, never removed; the other main account removed.
  ui.confirmLogout = main;
  AIConfigSectionsModel::confirm(cfg, ui);
  // The held row is taken away at once, before the server has answered, so a second confirm()
  // finds nothing to send.
  EXPECT_FALSE(ui.confirmLogout);
  settle(3);
  main.current = false;
  ui.confirmLogout = main;
  AIConfigSectionsModel::confirm(cfg, ui);
  settle(4);
  AIConfigSectionsModel::confirm(cfg, ui);  // nothing held: nothing sent
  loop.runPending();
  ASSERT_EQ(rec.count(), 4u);
  const std::pair<std::string, std::string> expected[] = {
      {"setCurrentAccount", "claude-2"}, {"accountLogout", "claude-3"}, {"accountLogout", "claude"}, {"accountRemove", "claude"}};
  for (size_t i = 0; i < 4; ++i) {
    auto [b, timeout] = sentBody(i);
    EXPECT_EQ(b.at("type").as_string(), expected[i].first);
    EXPECT_EQ(b.at("payload").as_string(), expected[i].second);
    EXPECT_EQ(timeout, 95);
  }
  EXPECT_EQ(cfg.accounts().size(), 2u);
  EXPECT_FALSE(AIConfigSectionsModel::showsLoadingRow(cfg));  // accounts known
}

// --- the store against a socket ---

TEST(AIConfigStoreSocket, ChangeRefusedAndUnreachable) {
  // reload() takes the first two replies, the accounts and then the platforms, and setCurrent()
  // the third. After that the script is empty and connections are closed unanswered.
  ScriptServer server({{kTwoAccounts}, {"[]"}, {R"([{"type":"error","message":"未知账号","reqId":"r"}])"}});
  testing::ManualLoop loop;
  AIConfigStore cfg(loop, server.path());
  std::vector<std::pair<AIConfigStore::Field, std::optional<std::string>>> seen;
  // Records what error() returns at the moment of the notice, not the value that is about to be
  // stored.
  cfg.observe([&](AIConfigStore::Field f) {
    if (f == AIConfigStore::Field::error) seen.emplace_back(f, cfg.error());
  });
  bool done = false;
  cfg.reload([&] { done = true; });
  ASSERT_TRUE(loop.runUntil([&] { return done; }));
  EXPECT_TRUE(cfg.loaded());
  ASSERT_EQ(cfg.accounts().size(), 2u);
  EXPECT_TRUE(cfg.providers().empty());  // "[]": nothing applied
  EXPECT_TRUE(seen.empty());             // reading reports nothing

  done = false;
  cfg.setCurrent("nope", [&] { done = true; });
  // Busy from the call itself, before the loop has run.
  EXPECT_TRUE(cfg.busy());
  ASSERT_TRUE(loop.runUntil([&] { return done; }));
  EXPECT_FALSE(cfg.busy());
  EXPECT_EQ(cfg.error(), "未知账号");  // the server's own words, whatever the language
  EXPECT_EQ(cfg.accounts().size(), 2u);
  // Told before each assignment, also when the value does not change.
  ASSERT_EQ(seen.size(), 2u);
  // One refused change gives two notices: one as the old error is cleared, one as the server's
  // text comes in. The second also sees no value, since it is given before the text is stored.
  EXPECT_EQ(seen[0].second, std::nullopt);
  EXPECT_EQ(seen[1].second, std::nullopt);
  EXPECT_EQ(AIConfigSectionsModel::errorText(cfg), "未知账号");

  auto lines = server.lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(body(lines[0]).at("type").as_string(), "listAiAccounts");
  EXPECT_EQ(body(lines[1]).at("type").as_string(), "listProviders");
  auto change = body(lines[2]);
  EXPECT_EQ(change.at("type").as_string(), "setCurrentAccount");
  EXPECT_EQ(change.at("payload").as_string(), "nope");
  // Type, reqId and payload; fields the change does not use are left out.
  EXPECT_EQ(change.size(), 3u);

  // A server that answers nothing (its script is spent): reading keeps the lists and the
  // error that are there.
  done = false;
  cfg.reload([&] { done = true; });
  ASSERT_TRUE(loop.runUntil([&] { return done; }));
  EXPECT_EQ(cfg.accounts().size(), 2u);
  EXPECT_EQ(cfg.error(), "未知账号");
  // Three earlier lines plus two: the platforms are still asked for after the accounts got no
  // answer.
  EXPECT_EQ(server.lines().size(), 5u);

  // No server: reading keeps the lists and the error, and still counts as loaded.
  AIConfigStore gone(loop, server.path() + ".none");
  done = false;
  gone.setCurrent("x", [&] { done = true; });
  ASSERT_TRUE(loop.runUntil([&] { return done; }));
  EXPECT_EQ(gone.error(), kUnreachable);
  done = false;
  // The error checked below is the one left by the change before; the failed read neither clears
  // it nor reports one of its own.
  gone.reload([&] { done = true; });
  ASSERT_TRUE(loop.runUntil([&] { return done; }));
  EXPECT_TRUE(gone.loaded());
  EXPECT_EQ(gone.error(), kUnreachable);
  EXPECT_TRUE(gone.accounts().empty());
}

TEST(AIConfigStoreSocket, OverlappingChangesKeepBusyUntilTheLast) {
  // Both replies are held, so the test decides when each change ends: one release() lets one of
  // them through.
  ScriptServer server({{kTwoAccounts, true}, {R"([{"type":"error","message":"后一个"}])", true}});
  testing::ManualLoop loop;
  AIConfigStore cfg(loop, server.path());
  int finished = 0;
  cfg.setCurrent("claude-2", [&] { ++finished; });
  cfg.remove("claude", [&] { ++finished; });
  EXPECT_TRUE(cfg.busy());
  // Waits until a request is recorded and held. The count can't reach two yet, as the server takes
  // the next connection after it has dealt with this one.
  ASSERT_TRUE(loop.runUntil([&] { return server.lines().size() == 1; }));
  server.release();
  ASSERT_TRUE(loop.runUntil([&] { return finished == 1; }));
  EXPECT_TRUE(cfg.busy());  // the second still waits
  EXPECT_EQ(cfg.accounts().size(), 2u);
  server.release();
  ASSERT_TRUE(loop.runUntil([&] { return finished == 2; }));
  EXPECT_FALSE(cfg.busy());
  EXPECT_EQ(cfg.error(), "后一个");
  EXPECT_EQ(cfg.accounts().size(), 2u);  // a refusal changes no list
}

TEST(AIConfigStoreExchange, TimeoutsListsAndTests) {
  testing::ManualLoop loop;
  Recorder rec;
  // In the order of use: two for reload(), two for the tests, one for removeProvider() and one for
  // logout(). The fourth needs the delimiter `J` because its text has a `)` followed by a quote
  // mark, which would end a plain raw string.
  rec.replies = {
      R"([{"type":"aiAccounts"}])",  // no list: empties it
      R"([{"type":"providers","providers":[{"id":"p1","preset":"kimi"}],"providerPresets":[{"id":"kimi"}]}])",
      R"([{"type":"providerTest","providerTest":{"ok":false,"status":"badKey","httpStatus":401}}])",
      R"J([{"type":"error","message":"这个 AI 平台不存在(可能已被删除)"}])J",
      R"([{"type":"providers"}])",
      "starting",
  };
  AIConfigStore cfg(loop, "/x", rec.exchange());
  bool done = false;
  cfg.reload([&] { done = true; });
  ASSERT_TRUE(loop.runUntil([&] { return done; }));
  EXPECT_TRUE(cfg.accounts().empty());
  ASSERT_EQ(cfg.providers().size(), 1u);
  ASSERT_EQ(cfg.presets().size(), 1u);

  // The outer optional tells whether the callback has run, the inner one is its result. A single
  // optional could not tell a callback that came without a result from one still to come.
  std::optional<std::optional<AITestResult>> result;
  CtlProviderSpec newKey;
  newKey.apiKey = "sk-new-key-0000";
  cfg.test("p1", newKey, [&](std::optional<AITestResult> r) { result = r; });
  ASSERT_TRUE(loop.runUntil([&] { return result.has_value(); }));
  ASSERT_TRUE(*result);
  EXPECT_FALSE((*result)->ok);  // ran and failed: a result, no error
  EXPECT_FALSE(cfg.error());

  result.reset();
  cfg.test(std::nullopt, std::nullopt, [&](std::optional<AITestResult> r) { result = r; });
  ASSERT_TRUE(loop.runUntil([&] { return result.has_value(); }));
  // An error frame gives no result at all, and its text goes to error().
  EXPECT_FALSE(*result);
  EXPECT_EQ(cfg.error(), "这个 AI 平台不存在(可能已被删除)");

  done = false;
  cfg.removeProvider("p1", [&] { done = true; });
  ASSERT_TRUE(loop.runUntil([&] { return done; }));
  // The failed test before had set it; the new change clears it, and this reply brings no other.
  EXPECT_FALSE(cfg.error());
  EXPECT_TRUE(cfg.providers().empty());
  EXPECT_TRUE(cfg.presets().empty());

  done = false;
  cfg.logout("claude", [&] { done = true; });
  ASSERT_TRUE(loop.runUntil([&] { return done; }));
  EXPECT_EQ(cfg.error(), kUnreachable);  // "starting"

  // Held to the end of the test, as rec.sent is read directly; calling rec.count() from here on
  // would lock the same mutex twice.
  std::lock_guard l(rec.mu);
  // Three limits: 10 for reading a list, 30 for testing a platform and 95 for a change.
  const std::pair<std::string, double> expected[] = {{"listAiAccounts", 10}, {"listProviders", 10}, {"testProvider", 30},
                                                     {"testProvider", 30},   {"removeProvider", 95}, {"accountLogout", 95}};
  ASSERT_EQ(rec.sent.size(), 6u);
  for (size_t i = 0; i < 6; ++i) {
    auto b = body(rec.sent[i].first);
    EXPECT_EQ(b.at("type").as_string(), expected[i].first);
    EXPECT_EQ(rec.sent[i].second, expected[i].second) << expected[i].first;
  }
  auto t = body(rec.sent[2].first);
  EXPECT_EQ(t.at("providerId").as_string(), "p1");
  EXPECT_EQ(json::serialize(t.at("provider")), R"({"apiKey":"sk-new-key-0000"})");
  auto bare = body(rec.sent[3].first);
  // Testing without an id and a spec leaves both keys out, rather than sending null or empty
  // values.
  EXPECT_FALSE(bare.contains("providerId"));
  EXPECT_FALSE(bare.contains("provider"));
  EXPECT_EQ(body(rec.sent[4].first).at("providerId").as_string(), "p1");
}

// A reply that comes back after the store is gone is dropped, not applied to freed memory.
TEST(AIConfigStoreExchange, ReplyAfterTheStoreIsGone) {
  testing::ManualLoop loop;
  // Atomic because the exchange runs on another thread while the test sets and reads them. Both
  // live outside the block below, as the exchange goes on after the store is gone.
  std::atomic<bool> go{false}, answered{false};
  {
    // Spins until `go`, which is set after the block, so the reply is sure to come once the store
    // has been destroyed. This relies on the destructor not waiting for a running exchange, or the
    // test would hang.
    AIConfigStore cfg(loop, "/x", [&](const std::string&, const std::string&, double) -> std::optional<std::string> {
      while (!go) std::this_thread::sleep_for(1ms);
      answered = true;
      return std::string(kTwoAccounts);
    });
    cfg.setCurrent("claude-2");
  }
  go = true;
  ASSERT_TRUE(loop.runUntil([&] { return answered.load(); }));
  // `answered` is set before the reply is returned, so the pause gives the other thread time to
  // hand it over; runPending() then runs what has been queued.
  std::this_thread::sleep_for(20ms);
  loop.runPending();
}

}  // namespace
}  // namespace orvane
