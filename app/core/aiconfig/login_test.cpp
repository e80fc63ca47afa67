// The account sign-in of the store and the sign-in sheet's logic, against an in-test control
// socket whose answers a test function gives per request. Runs once per language.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>
#include <tuple>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "app/core/aiconfig/login.hpp"
#include "app/core/aiconfig/store.hpp"
#include "app/core/l10n.hpp"
#include "app/core/manualloop.hpp"

namespace orvane {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;

// Set once when the program's globals are initialized, so one process checks one language only. A
// language change later in the run would leave `pick` on the old one.
const bool zh = L10n::isChinese();
std::string pick(const std::string& c, const std::string& e) { return zh ? c : e; }

// Answers each connection with what `answer` returns for the request's body (nothing: close
// without a word) and keeps the bodies.
class CtlSocket {
 public:
  using Answer = std::function<std::optional<std::string>(const json::object&)>;

  // The thread starts last, once the socket is bound and listening and every member exists. A
  // client can therefore connect as soon as the constructor returns: the connection queues in the
  // backlog even if `serve` has not reached its first accept.
  explicit CtlSocket(Answer answer) : answer_(std::move(answer)) {
    // `mkdtemp` replaces the X's in place, so this must be a writable array and not a pointer to a
    // literal. A short path also matters because `sun_path` holds only about a hundred bytes, and
    // `snprintf` would cut a longer one.
    char tmpl[] = "/tmp/ailoginXXXXXX";
    dir_ = ::mkdtemp(tmpl);
    path_ = dir_ + "/ctl.sock";
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path_.c_str());
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(fd_, 16), 0);
    thread_ = std::thread([this] { serve(); });
  }
  // The order matters: the shutdown makes the blocked accept fail, which ends `serve`, and only
  // then can the join return. The descriptor is closed after the join, so the thread never uses a
  // closed or reused number.
  ~CtlSocket() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
    std::filesystem::remove_all(dir_);
  }
  const std::string& path() const { return path_; }
  // Returns a copy taken under the lock, so a test can index and iterate it while the socket's
  // thread goes on appending. A held copy does not grow; ask again to see later requests.
  std::vector<json::object> bodies() {
    std::lock_guard l(mu_);
    return bodies_;
  }
  size_t count() {
    std::lock_guard l(mu_);
    return bodies_.size();
  }
  // `serve` runs the answer function under the same lock, so the function is never replaced in the
  // middle of a call. The next request parsed after this returns gets the new one.
  void setAnswer(Answer a) {
    std::lock_guard l(mu_);
    answer_ = std::move(a);
  }

 private:
  // Handles one connection at a time, each with one request line and at most one reply line.
  // Requests are therefore recorded in the order they were accepted.
  void serve() {
    for (;;) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      // The normal way out: the destructor's shutdown makes the accept fail.
      if (c < 0) return;
      std::string got;
      char buf[4096];
      // A stream socket may deliver the line in several pieces, so reading goes on until the
      // newline. A client that closes early, or a read error, ends the loop with what has arrived.
      while (got.find('\n') == std::string::npos) {
        ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        got.append(buf, static_cast<size_t>(n));
      }
      // Drops the newline and whatever follows it. Without a newline `find` gives `npos`, and the
      // whole text is kept.
      got = got.substr(0, got.find('\n'));
      std::optional<std::string> reply;
      // Only lines with this five-character prefix are parsed, recorded and answered. Any other
      // line leaves `reply` empty, and the connection closes without counting as a request.
      if (got.starts_with("call ")) {
        json::object body = json::parse(got.substr(5)).as_object();
        // Held while the answer function runs, so that function must not call `bodies`, `count` or
        // `setAnswer`: the mutex is not recursive and the thread would block on itself. The body
        // is stored before the reply is written, so a test that has seen a reply also finds its
        // request in `bodies`.
        std::lock_guard l(mu_);
        bodies_.push_back(body);
        reply = answer_(body);
      }
      if (reply) {
        std::string out = *reply + "\n";
        (void)!::write(c, out.data(), out.size());
      }
      ::close(c);
    }
  }

  std::string dir_, path_;
  int fd_ = -1;
  std::thread thread_;
  // Guards `answer_` and `bodies_`, which the test's thread and the socket's thread share. The
  // path and the descriptor are set before the thread starts and stay unchanged until it has been
  // joined.
  std::mutex mu_;
  Answer answer_;
  std::vector<json::object> bodies_;
};

std::string type(const json::object& o) { return std::string(o.at("type").as_string()); }
// A missing key and a value that is not a string both read as "(absent)", so a comparison fails
// with a readable text instead of an exception. `type` differs: it throws when the key is missing.
std::string field(const json::object& o, const char* k) {
  auto* v = o.if_contains(k);
  return v && v->is_string() ? std::string(v->as_string()) : std::string("(absent)");
}

// Carries an address but no `code`; the tests expect the paste-a-code state from it. The Codex
// answer below has a `code` and leads to the device-code state.
const char* kClaudeUrl = R"([{"type":"accountLoginUrl","accountId":"claude-2","data":"https://claude.example/a"}])";
const char* kCodexUrl =
    R"([{"type":"accountLoginUrl","accountId":"codex","data":"https://auth.example/device","code":"ABCD-EFGH"}])";
const char* kProxiedUrl =
    R"([{"type":"accountLoginUrl","accountId":"claude-3","data":"https://claude.example/p","proxied":true}])";

// A complete account listing with one row, in which only `loggedIn` varies. That flag is what a
// device-code wait looks for.
std::string codexRow(bool loggedIn) {
  return std::string(R"([{"type":"aiAccounts","accounts":[{"id":"codex","kind":"codex","label":"Codex","loggedIn":)") +
         (loggedIn ? "true" : "false") + R"(,"current":false}]}])";
}

// The member order is needed: `cfg` is built from `loop` and from the server's path, so both must
// exist first. Destruction runs the other way, so the store goes before the socket and the loop it
// uses.
struct Fixture {
  testing::ManualLoop loop;
  CtlSocket server;
  AIConfigStore cfg{loop, server.path()};
  explicit Fixture(CtlSocket::Answer a) : server(std::move(a)) {}

  // Runs the call and waits for its reply to be applied.
  void run(const std::function<void(AIConfigStore::Done)>& op) {
    bool done = false;
    op([&] { done = true; });
    ASSERT_TRUE(loop.runUntil([&] { return done; }));
  }
  // Returns once the start has been answered, also when the answer was a failure. Tests that
  // expect a pending sign-in check the state afterwards.
  void start(const std::string& kind) {
    run([&](AIConfigStore::Done d) { cfg.startLogin(kind, std::move(d)); });
  }
};

TEST(LoginStore, StartOpensTheSheetAtOnceThenTakesTheServersAnswer) {
  struct Case {
    std::optional<std::string> reply;
    std::optional<std::string> error;  // absent: the sign-in waits
  };
  // Three kinds of failure are told apart. No answer, or the JSON value null, means the service is
  // unreachable; a list without a sign-in address is a failed start; an `error` item has its
  // message shown unchanged, whatever the language.
  const Case cases[] = {
      {"[]", pick("发起登录失败", "Couldn't start sign-in")},
      {"null", pick("连不上服务,稍后再试", "Can't reach the service — try again")},
      {std::nullopt, pick("连不上服务,稍后再试", "Can't reach the service — try again")},
      {R"([{"type":"error","message":"没有空闲的账号位置"}])", "没有空闲的账号位置"},
      {R"([{"type":"aiAccounts","accounts":[]}])", pick("发起登录失败", "Couldn't start sign-in")},
      {kCodexUrl, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply.value_or("(no answer)"));
    Fixture f([&](const json::object&) { return c.reply; });
    std::vector<AIConfigStore::Field> told;
    // Records the order in which fields are reported. The loop has not run when `told.back()` is
    // checked below, so `startLogin` must report its changes before it returns, with
    // `loginProxied` as the last of them.
    f.cfg.observe([&](AIConfigStore::Field x) { told.push_back(x); });
    bool done = false;
    f.cfg.startLogin("codex", [&] { done = true; });
    // Before the server is asked: the sheet can open in its starting state.
    EXPECT_EQ(f.cfg.loginKind(), "codex");
    EXPECT_TRUE(f.cfg.busy());
    EXPECT_FALSE(f.cfg.loginURL());
    EXPECT_EQ(told.back(), AIConfigStore::Field::loginProxied);
    EXPECT_EQ(LoginSheetModel::state(f.cfg), LoginSheetModel::State::starting);
    EXPECT_EQ(LoginSheetModel::title(f.cfg), pick("添加 Claude 账号", "Add Claude account"));
    ASSERT_TRUE(f.loop.runUntil([&] { return done; }));

    ASSERT_EQ(f.server.count(), 1u);
    EXPECT_EQ(type(f.server.bodies()[0]), "accountLoginStart");
    EXPECT_EQ(field(f.server.bodies()[0], "payload"), "codex");
    EXPECT_FALSE(f.cfg.busy());
    EXPECT_EQ(f.cfg.error(), c.error);
    // A failed start clears the kind, so no sign-in is left. A refused code is different: there
    // the kind stays and the sign-in counts as ended.
    if (c.error) {
      EXPECT_FALSE(f.cfg.loginKind());
    } else {
      EXPECT_EQ(f.cfg.loginKind(), "codex");
      EXPECT_EQ(f.cfg.loginURL(), "https://auth.example/device");
      EXPECT_EQ(f.cfg.loginCode(), "ABCD-EFGH");
      EXPECT_EQ(f.cfg.loginAccountId(), "codex");
      EXPECT_FALSE(f.cfg.loginProxied());
      EXPECT_EQ(LoginSheetModel::state(f.cfg), LoginSheetModel::State::deviceCode);
      EXPECT_EQ(LoginSheetModel::title(f.cfg), pick("添加 Codex 账号", "Add Codex account"));
    }
  }
}

TEST(LoginStore, SubmitAndSeparateWindowNeedAPendingAccount) {
  Fixture f([](const json::object&) { return std::optional<std::string>("[]"); });
  f.start("claude");  // fails: an error is held, no account
  ASSERT_TRUE(f.cfg.error());
  // Kept to show that both calls below leave the store untouched without an account: they neither
  // set `busy` nor clear or replace the error.
  const auto held = f.cfg.error();
  f.cfg.submitLogin("good#x");
  f.cfg.openLoginWindow();
  EXPECT_FALSE(f.cfg.busy());
  EXPECT_EQ(f.cfg.error(), held);
  // The condition is never true, so the loop simply runs for 200 ms. This gives an unwanted
  // request time to reach the server before the count is checked; the one request expected is the
  // start.
  f.loop.runUntil([] { return false; }, 200ms);
  EXPECT_EQ(f.server.count(), 1u);
}

// The server ends a code sign-in at every answer: after a refused code the sheet stays with
// the error and offers only a new sign-in, which then finishes with a good code.
TEST(LoginStore, ARefusedCodeEndsTheSignInAndANewOneFinishes) {
  // Chooses the answer by request: a start gets the address, the payload "bad" is refused, and any
  // other payload is accepted with a listing that shows the account signed in.
  Fixture f([](const json::object& b) -> std::optional<std::string> {
    if (type(b) == "accountLoginStart") return kClaudeUrl;
    if (field(b, "payload") == "bad") return R"([{"type":"error","message":"验证码被拒绝"}])";
    return R"([{"type":"aiAccounts","accounts":[{"id":"claude-2","kind":"claude","label":"Two","email":"a@x",)"
           R"("loggedIn":true,"current":false}]}])";
  });
  f.start("claude");
  EXPECT_EQ(LoginSheetModel::state(f.cfg), LoginSheetModel::State::pasteCode);
  f.run([&](AIConfigStore::Done d) { f.cfg.submitLogin("bad", std::move(d)); });
  EXPECT_EQ(f.cfg.error(), "验证码被拒绝");
  EXPECT_EQ(f.cfg.loginKind(), "claude");  // the sheet stays, with the error
  EXPECT_TRUE(f.cfg.loginEnded());
  EXPECT_EQ(LoginSheetModel::state(f.cfg), LoginSheetModel::State::ended);
  EXPECT_FALSE(f.cfg.loginAccountId());
  EXPECT_FALSE(LoginSheetModel::openableURL(f.cfg));
  EXPECT_TRUE(f.cfg.accounts().empty());
  // Nothing more goes to the ended sign-in.
  f.cfg.submitLogin("again");
  EXPECT_EQ(f.server.bodies().size(), 2u);

  LoginSheetModel::startAgain(f.cfg);
  // `startAgain` takes no callback, so the wait is on `busy`. This works only because `busy` is
  // already set when `startAgain` returns; otherwise the condition would hold before the answer
  // came.
  ASSERT_TRUE(f.loop.runUntil([&] { return !f.cfg.busy(); }));
  EXPECT_FALSE(f.cfg.loginEnded());
  EXPECT_FALSE(f.cfg.error());
  EXPECT_EQ(LoginSheetModel::state(f.cfg), LoginSheetModel::State::pasteCode);
  EXPECT_EQ(type(f.server.bodies()[2]), "accountLoginStart");

  // Two flags, because `told` says that the callback ran and `closed` holds what it was given.
  // Waiting on `closed` alone would turn a wrong false into a mere timeout.
  bool closed = false, told = false;
  // The field's text has blanks around it and an address behind the code. What reaches the server,
  // checked below, is just "good#abc".
  LoginSheetModel::finish(f.cfg, "  good#abc https://x.invalid/ \n", [&](bool c) {
    closed = c;
    told = true;
  });
  EXPECT_TRUE(f.cfg.busy());
  ASSERT_TRUE(f.loop.runUntil([&] { return told; }));
  EXPECT_TRUE(closed);
  const auto sent = f.server.bodies();
  // Start, refused submit, second start, accepted submit. A request for "again" would have made it
  // five.
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(type(sent[3]), "accountLoginSubmit");
  EXPECT_EQ(field(sent[3], "accountId"), "claude-2");
  EXPECT_EQ(field(sent[3], "payload"), "good#abc");
  EXPECT_FALSE(f.cfg.loginKind());
  EXPECT_FALSE(f.cfg.loginEnded());
  EXPECT_FALSE(f.cfg.busy());
  ASSERT_EQ(f.cfg.accounts().size(), 1u);
  EXPECT_TRUE(f.cfg.accounts()[0].loggedIn);
}

TEST(LoginStore, SeparateWindowAndCancelOfAProxiedSignIn) {
  // The start is answered as proxied and the window request is refused; everything else, here the
  // request to close the window, gets an empty list.
  Fixture f([](const json::object& b) -> std::optional<std::string> {
    if (type(b) == "accountLoginStart") return kProxiedUrl;
    if (type(b) == "openLoginWindow") return R"([{"type":"error","message":"代理连不上"}])";
    return "[]";
  });
  f.start("claude");
  EXPECT_TRUE(f.cfg.loginProxied());
  EXPECT_EQ(LoginSheetModel::openControls(f.cfg), LoginSheetModel::OpenControls::separateWindow);
  f.cfg.openLoginWindow();
  EXPECT_FALSE(LoginSheetModel::separateWindowEnabled(f.cfg));
  ASSERT_TRUE(f.loop.runUntil([&] { return !f.cfg.busy(); }));
  EXPECT_TRUE(LoginSheetModel::separateWindowEnabled(f.cfg));
  EXPECT_EQ(f.cfg.error(), "代理连不上");
  EXPECT_EQ(f.cfg.loginKind(), "claude");  // the refusal keeps the sign-in
  auto sent = f.server.bodies();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(type(sent[1]), "openLoginWindow");
  EXPECT_EQ(field(sent[1], "accountId"), "claude-3");
  // The window request carries the address from the start's answer, so the server is told which
  // page to open as well as for which account.
  EXPECT_EQ(field(sent[1], "payload"), "https://claude.example/p");

  f.cfg.cancelLogin();
  // Cleared at once, not when the server answers.
  EXPECT_FALSE(f.cfg.loginKind());
  EXPECT_FALSE(f.cfg.loginProxied());
  EXPECT_FALSE(f.cfg.loginAccountId());
  // The close request arrives after the store's fields are already cleared, yet the check below
  // finds "claude-3" in it. The account id therefore has to be taken before the clearing.
  ASSERT_TRUE(f.loop.runUntil([&] { return f.server.count() == 3; }));
  // Further time for a fourth request to show up, so that the count of three below means exactly
  // one close request.
  f.loop.runUntil([] { return false; }, 200ms);
  sent = f.server.bodies();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(type(sent[2]), "closeLoginWindow");
  EXPECT_EQ(field(sent[2], "accountId"), "claude-3");
  EXPECT_EQ(sent[2].size(), 3u) << json::serialize(sent[2]);  // type, reqId, accountId

  // Cancelled again, and a sign-in that is not proxied: nothing is sent.
  f.cfg.cancelLogin();
  f.server.setAnswer([](const json::object&) { return std::optional<std::string>(kClaudeUrl); });
  f.start("claude");
  f.cfg.cancelLogin();
  EXPECT_FALSE(f.cfg.loginKind());
  f.loop.runUntil([] { return false; }, 200ms);
  // Start, open window, close window, second start. Neither the repeated cancel nor the cancel of
  // the sign-in without a proxy adds one.
  EXPECT_EQ(f.server.count(), 4u);
}

// Counts the listings of a device-code wait; `signedAt` is the poll that first sees the
// account signed in (0: never).
struct PollFixture : Fixture {
  // The function captures `this` while the base is still being built, before `listings` is
  // initialized. This works because it runs only on a request, and the first one goes out when a
  // test starts a sign-in.
  explicit PollFixture(int signedAt)
      : Fixture([this, signedAt](const json::object& b) -> std::optional<std::string> {
          if (type(b) == "accountLoginStart") return kCodexUrl;
          // With `signedAt` 3 the first two listings show the account signed out and the third
          // shows it signed in. With 0 the test stops at its first half, so the counter never
          // moves and the account stays signed out. A later `setAnswer` replaces this counting
          // altogether.
          return codexRow(signedAt > 0 && ++listings >= signedAt);
        }) {}
  int listings = 0;  // on the socket's thread only

  // Counts from the recorded bodies, which are copied under the lock, because `listings` belongs
  // to the socket's thread and may not be read from here.
  size_t lists() {
    size_t n = 0;
    for (const auto& b : server.bodies()) n += type(b) == "listAiAccounts";
    return n;
  }
  // One pause: nothing goes out before the 3 s are up; then the listing, applied.
  void pause(const std::shared_ptr<AIConfigStore::PollTask>& task) {
    const size_t before = lists();
    const int polls = task->polls();
    // 2999 ms and then 1 ms pin the pause to exactly 3000 ms: a shorter one would send its listing
    // before the first check, a longer one would send none after the second step.
    loop.advance(2999ms);
    loop.runUntil([] { return false; }, 1ms);
    ASSERT_EQ(lists(), before);
    loop.advance(1ms);
    // The manual clock only fires the timer; the exchange over the socket takes real time. Hence
    // the loop runs until `polls` has grown by one, and the next line then checks that a single
    // listing went out.
    ASSERT_TRUE(loop.runUntil([&] { return task->polls() == polls + 1; }));
    ASSERT_EQ(lists(), before + 1);
  }
};

TEST(LoginPoll, OnlyForAPendingCodexSignIn) {
  PollFixture f(0);
  EXPECT_EQ(f.cfg.pollCodexLogin(), nullptr);  // nothing pending
  f.server.setAnswer([](const json::object&) { return std::optional<std::string>(kClaudeUrl); });
  f.start("claude");
  EXPECT_EQ(f.cfg.pollCodexLogin(), nullptr);
  // Ten seconds would cover three pauses, so a wait started by mistake would show up as a listing
  // in the count or as a timer still active.
  f.loop.advance(10s);
  f.loop.runUntil([] { return false; }, 100ms);
  EXPECT_EQ(f.server.count(), 1u);
  EXPECT_EQ(f.loop.active(), 0u);
}

TEST(LoginPoll, EndsTheSignInOnTheFirstListingThatShowsItSignedIn) {
  PollFixture f(3);
  f.start("codex");
  bool ended = false;
  auto task = f.cfg.pollCodexLogin([&] { ended = true; });
  ASSERT_TRUE(task);
  // Three pauses, nine seconds on the manual clock. The account is signed in from the third
  // listing on, so the wait must end there, clear the sign-in and keep the listed account.
  for (int i = 0; i < 3; ++i) f.pause(task);
  EXPECT_TRUE(ended);
  EXPECT_TRUE(task->finished());
  EXPECT_FALSE(f.cfg.loginKind());
  EXPECT_FALSE(f.cfg.busy());
  EXPECT_FALSE(f.cfg.error());
  ASSERT_EQ(f.cfg.accounts().size(), 1u);
  EXPECT_TRUE(f.cfg.accounts()[0].loggedIn);
  // Room for ten more pauses; the count staying at three shows that no timer was set after the
  // end.
  f.loop.advance(30s);
  f.loop.runUntil([] { return false; }, 100ms);
  EXPECT_EQ(f.lists(), 3u);
}

TEST(LoginPoll, StopsAfterAHundredWithTheSignInPending) {
  PollFixture f(0);
  f.start("codex");
  bool ended = false;
  auto task = f.cfg.pollCodexLogin([&] { ended = true; });
  // A hundred pauses of 3 s make 300 s on the manual clock. `ended` is checked before each one, so
  // the callback may come only with the hundredth listing.
  for (int i = 0; i < 100; ++i) {
    ASSERT_FALSE(ended) << i;
    f.pause(task);
  }
  EXPECT_TRUE(ended);
  EXPECT_EQ(task->polls(), 100);
  f.loop.advance(30s);
  f.loop.runUntil([] { return false; }, 100ms);
  EXPECT_EQ(f.lists(), 100u);
  // Running out of polls ends the wait but not the sign-in: the kind and the code stay, so the
  // sheet can go on showing them.
  EXPECT_EQ(f.cfg.loginKind(), "codex");
  EXPECT_EQ(f.cfg.loginCode(), "ABCD-EFGH");
}

TEST(LoginPoll, ACancelledWaitSendsNothingMore) {
  // Cancelled in the pause, with the sign-in still pending.
  {
    PollFixture f(0);
    f.start("codex");
    bool ended = false;
    auto task = f.cfg.pollCodexLogin([&] { ended = true; });
    f.pause(task);
    // One second into the second pause, so a timer is certainly set when the cancel comes. The
    // only listing counted below is the one from the first pause.
    f.loop.advance(1s);
    task->cancel();
    EXPECT_EQ(f.loop.active(), 0u);  // the pause is gone
    f.loop.advance(60s);
    f.loop.runUntil([] { return false; }, 100ms);
    EXPECT_EQ(f.lists(), 1u);
    // A cancel does not call the callback, although `finished` is true afterwards. Code that needs
    // to know about a cancel must not rely on the callback.
    EXPECT_FALSE(ended);
    EXPECT_TRUE(task->finished());
    EXPECT_EQ(f.cfg.loginKind(), "codex");
  }
  // Cancelled while a listing is on its way: its answer is applied, no pause follows.
  {
    PollFixture f(0);
    f.start("codex");
    auto task = f.cfg.pollCodexLogin();
    // Fires the timer and so sends the listing. The cancel follows before the loop runs again, so
    // the reply cannot have been applied yet.
    f.loop.advance(3s);
    task->cancel();
    // The store begins with no accounts, so one account proves that the late answer was applied in
    // spite of the cancel.
    ASSERT_TRUE(f.loop.runUntil([&] { return f.cfg.accounts().size() == 1; }));
    f.loop.advance(60s);
    f.loop.runUntil([] { return false; }, 100ms);
    EXPECT_EQ(f.lists(), 1u);
    EXPECT_EQ(f.loop.active(), 0u);
  }
  // The sheet's Cancel: the sign-in ends and the wait with it, at its next turn.
  {
    PollFixture f(0);
    f.start("codex");
    bool ended = false;
    auto task = f.cfg.pollCodexLogin([&] { ended = true; });
    f.pause(task);
    f.cfg.cancelLogin();
    f.loop.advance(60s);
    f.loop.runUntil([] { return false; }, 100ms);
    // One listing comes from the pause above. A second is tolerated because `cancelLogin` does not
    // cancel the task itself, which notices only when its timer fires; more than that would mean
    // the wait went on.
    EXPECT_LE(f.lists(), 2u);
    EXPECT_TRUE(task->finished());
  }
}

TEST(LoginPoll, TheSheetsWaitFollowsTheCode) {
  PollFixture f(0);
  LoginSheetPoll poll;
  poll.update(f.cfg);  // nothing pending: no wait
  EXPECT_FALSE(poll.task());
  f.start("codex");
  poll.update(f.cfg);
  auto first = poll.task();
  ASSERT_TRUE(first);
  poll.update(f.cfg);  // the same code: the same wait
  EXPECT_EQ(poll.task(), first);
  // Brings the first wait to one poll, the number it must still have after the second wait has
  // run.
  f.pause(first);

  // A new start with another code: the old wait ends at once, one runs for the new code.
  f.server.setAnswer([](const json::object& b) -> std::optional<std::string> {
    if (type(b) == "accountLoginStart")
      return R"([{"type":"accountLoginUrl","accountId":"codex","data":"https://auth.example/device","code":"WXYZ-0000"}])";
    return codexRow(false);
  });
  bool done = false;
  // The old code is dropped as soon as the start is called, before any answer. The next `update`
  // therefore sees no code, cancels the first wait and starts none.
  f.cfg.startLogin("codex", [&] { done = true; });
  poll.update(f.cfg);  // the code is absent while the start waits
  EXPECT_TRUE(first->cancelled());
  EXPECT_FALSE(poll.task());
  ASSERT_TRUE(f.loop.runUntil([&] { return done; }));
  poll.update(f.cfg);
  auto second = poll.task();
  ASSERT_TRUE(second);
  EXPECT_NE(second, first);
  EXPECT_EQ(f.loop.active(), 1u);  // one pause, the new wait's
  f.pause(second);
  // Still one after the second wait's pause, so the replaced wait took no part in it.
  EXPECT_EQ(first->polls(), 1);

  // The sheet closes: no wait is left and nothing more goes out.
  poll.stop();
  // The code is still pending here, so without the earlier `stop` this would keep or start a wait.
  // A stopped poll stays stopped, and a late redraw of a closing sheet cannot bring it back.
  poll.update(f.cfg);
  EXPECT_TRUE(second->cancelled());
  EXPECT_EQ(f.loop.active(), 0u);
  f.loop.advance(60s);
  f.loop.runUntil([] { return false; }, 100ms);
  // One listing from each of the two waits.
  EXPECT_EQ(f.lists(), 2u);
}

TEST(LoginCode, CleanCode) {
  const std::pair<std::string, std::string> cases[] = {
      {" abc#def https://x ", "abc#def"},
      {"\n\tgood#abc https://x.invalid/ \n", "good#abc"},
      {"https://x y", ""},
      {"http://x y", ""},
      {"code http://x https://y", "code"},
      {"one two#three four#five", "two#three"},
      {"one two", "one"},
      {"abc#def", "abc#def"},
      {"", ""},
      {"  \n ", ""},
      {"HTTPS://x y", "HTTPS://x"},  // the search is case-sensitive
      {"a\tb#c", "b#c"},
      // What an input method or a copied page leaves: Unicode blanks are blanks too.
      {"abc#def\u3000", "abc#def"},
      {"\u00a0abc#def\u00a0\u2003", "abc#def"},
      {"one\u3000two#three", "two#three"},
      {"\u3000\u00a0\u202f", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(AIConfigStore::cleanCode(in), want) << "[" << in << "]";
}

TEST(LoginSheet, FinishButtonAndAddresses) {
  // Only the start is answered. The submit below gets a closed connection, which counts as an
  // unreachable service and, unlike a refused code, leaves the sign-in pending.
  Fixture f([](const json::object& b) -> std::optional<std::string> {
    if (type(b) == "accountLoginStart") return kClaudeUrl;
    return std::nullopt;
  });
  f.start("claude");
  const std::pair<std::string, bool> codes[] = {
      {"", false}, {"  ", false}, {"\n\r\t", false}, {" x ", true}, {"https://x", true}, {"abc#d", true},
      {"\u3000", false}, {"\u00a0\u00a0", false}, {"\u3000\u2003\u205f", false}, {"x\u3000", true}};
  for (const auto& [code, enabled] : codes) EXPECT_EQ(LoginSheetModel::finishEnabled(f.cfg, code), enabled) << code;
  EXPECT_EQ(LoginSheetModel::openControls(f.cfg), LoginSheetModel::OpenControls::defaultBrowser);
  EXPECT_EQ(LoginSheetModel::openableURL(f.cfg), "https://claude.example/a");
  // While a submit waits, the finish button is off; the answer failing turns it on again.
  f.cfg.submitLogin("x");
  EXPECT_FALSE(LoginSheetModel::finishEnabled(f.cfg, "x"));
  EXPECT_TRUE(LoginSheetModel::showsWorking(f.cfg));
  ASSERT_TRUE(f.loop.runUntil([&] { return !f.cfg.busy(); }));
  EXPECT_TRUE(LoginSheetModel::finishEnabled(f.cfg, "x"));
  EXPECT_EQ(LoginSheetModel::errorText(f.cfg), pick("连不上服务,稍后再试", "Can't reach the service — try again"));

  const std::pair<std::string, bool> urls[] = {
      {"https://claude.ai/oauth/authorize?code=true&state=e2e", true},
      {"http://127.0.0.1:8080/x", true},
      {"HTTPS://Example.com", true},
      {"https://[::1]:443/", true},
      {"https://user@host/", true},
      {"https://", false},
      {"https:///path", false},
      {"https://:80/", false},
      {"https://user@/x", false},
      {"https://host:8x/", false},
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {"ftp://host/", false},
      {"mailto:a@b", false},
      {"claude.ai/oauth", false},
      {"https://host/a b", false},
      {"https://host/\n", false},
      {"", false},
  };
  for (const auto& [url, ok] : urls) EXPECT_EQ(LoginSheetModel::isWebAddress(url), ok) << url;
}

TEST(LoginSheet, TextsInBothLanguages) {
  // Each row holds the text as shown, the Chinese wording and the English one. A run compares only
  // the column of its own language, so a changed text needs both columns updated and both runs to
  // confirm it.
  const std::tuple<std::string, std::string, std::string> texts[] = {
      {LoginSheetModel::cancelText(), "取消", "Cancel"},
      {LoginSheetModel::startingText(), "正在发起登录…", "Starting sign-in…"},
      {LoginSheetModel::workingText(), "处理中…", "Working…"},
      {LoginSheetModel::deviceStep1(), "① 打开授权页,登录你的 ChatGPT 账号(需 Plus/Pro,且在 设置→安全 开启「设备代码授权」)。",
       "① Open the page and sign in to ChatGPT (Plus/Pro; enable Device Code Authorization under Settings → Security)."},
      {LoginSheetModel::deviceStep2(), "② 在页面里输入这个一次性码:", "② Enter this one-time code on the page:"},
      {LoginSheetModel::deviceStep3(), "③ 页面确认后这里会自动完成(码 15 分钟内有效)。",
       "③ It completes here automatically once the page confirms (code valid 15 min)."},
      {LoginSheetModel::waitingText(), "等待页面确认…", "Waiting for confirmation…"},
      {LoginSheetModel::copyText(), "复制", "Copy"},
      {LoginSheetModel::pasteStep1(), "① 打开授权页,用你要添加的 Claude 账号登录。",
       "① Open the page and sign in with the Claude account to add."},
      {LoginSheetModel::pasteStep2(), "② 授权后点页面上的「Copy code」整段复制,粘到这里:",
       "② After authorizing, click “Copy code” on the page and paste it here:"},
      {LoginSheetModel::codePlaceholder(), "粘贴授权码", "Paste the code"},
      {LoginSheetModel::pasteText(), "粘贴", "Paste"},
      {LoginSheetModel::finishText(), "完成登录", "Finish sign-in"},
      {LoginSheetModel::openPageText(), "打开授权页", "Open sign-in page"},
      {LoginSheetModel::separateWindowText(), "用隔离窗口打开授权页", "Open sign-in page in a separate window"},
      {LoginSheetModel::proxyNote(), "这个账号走代理。会用这台电脑上的 Chrome 一类浏览器单独开一个窗口,只走这个账号的代理。",
       "This account uses a proxy. A separate Chrome-type browser window opens that only uses this account's proxy."},
      {LoginSheetModel::defaultBrowserText(), "改用默认浏览器打开(走这台电脑自己的网络)",
       "Use the default browser instead (this computer's own network)"},
      {AddAccountMenu::label(), "添加账号", "Add account"},
  };
  for (const auto& [got, c, e] : texts) EXPECT_EQ(got, pick(c, e));
  // The order is checked as well as the content, since the entries are read by index. The `kind`
  // values are the same in both languages because `choose` hands them to `startLogin`; only the
  // texts are translated.
  const auto entries = AddAccountMenu::entries();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].kind, "claude");
  EXPECT_EQ(entries[0].text, pick("Claude 账号", "Claude account"));
  EXPECT_EQ(entries[1].kind, "codex");
  EXPECT_EQ(entries[1].text, pick("Codex 账号", "Codex account"));
}

}  // namespace
}  // namespace orvane
