// Local terminals through the built server: real shells (a /bin/sh script as SHELL) on
// real pseudo-terminals, test clients over the direct transport, a stop and a restart.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <boost/json.hpp>
#include <filesystem>
#include <thread>

#include "base/file.hpp"
#include "base/process.hpp"
#include "testing/run/free_port.hpp"
#include "testing/run/zvt_run.hpp"
#include "testing/testclient/test_client.hpp"
#include "zvt/ctlsock.hpp"
#include "zvt/e2e_fixture.hpp"

namespace zvt::cli {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace json = boost::json;
using e2e::str;

// Decodes base64 up to the first character outside the alphabet, which includes the = padding.
// bits is how far the next byte lies above the bottom of val, and is negative while too few bits
// are in. For "aGk=", a and G give 26 * 64 + 6 = 1670 with bits at 4, and 1670 >> 4 is 104, 'h'; k
// brings bits to 2 and yields 105, 'i'; then = ends the loop.
std::string unb64(const std::string& s) {
  static const std::string abc = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  int val = 0, bits = -8;
  for (char c : s) {
    auto p = abc.find(c);
    if (p == std::string::npos) break;
    val = (val << 6) + int(p);
    bits += 6;
    if (bits >= 0) {
      // Older bits stay in val above the byte, so the mask is needed to keep just the newest
      // eight.
      out += char((val >> bits) & 0xff);
      bits -= 8;
    }
  }
  return out;
}

// One temporary home per test, kept across server restarts, so whatever a server saved there is
// what the next one finds.
struct LocalTerms : ::testing::Test {
  testing::TempHome home;
  std::string h, shellPath, port;
  std::optional<base::Process> proc;
  base::Context ctx = base::Context::Background();
  base::CancelFunc cancel;

  void SetUp() override {
    // Symlinks are resolved first, because shellPath is later compared as text with the shell id
    // the server reports.
    h = fs::canonical(home.path()).string();
    fs::create_directories(home.state_dir());
    shellPath = h + "/test-shell";
    // The empty prompts keep the screen down to echoed input and program output, and exec leaves a
    // single shell process. The mode must include the execute bits for the script to run as a
    // shell.
    ASSERT_TRUE(base::write_file_atomic(shellPath, "#!/bin/sh\nPS1= PS2= exec /bin/sh\n", 0755));
    // One deadline for the whole test: every dial, send and wait through ctx shares these 120 s.
    std::tie(ctx, cancel) = base::Context::Background().with_timeout(120s);
    startServer();
  }
  void TearDown() override {
    if (proc) {
      // A test that ended its server itself has reset proc, so nothing is signalled twice.
      proc->kill_group(SIGKILL);
      (void)proc->wait(base::Context::Background());
    }
  }
  // Each start takes a new free port but the same home, so clients of an earlier server must dial
  // again.
  void startServer() {
    port = testing::FreePort();
    base::ProcessSpec invocation;
    invocation.argv = {testing::ZvtBinary(), "-addr", "127.0.0.1:" + port, "-relay-url", "off"};
    invocation.env = testing::ZvtEnviron(home, {"ZVT_PUBLIC_IP_URLS=http://127.0.0.1:1", "PATH=/usr/bin:/bin",
                                               "SHELL=" + shellPath});
    invocation.out = base::Stdio::Null;
    invocation.err = base::Stdio::Null;
    // With a group of its own, the server can be signalled through kill_group without the signal
    // reaching the test program.
    invocation.new_process_group = true;
    auto p = base::Process::start(invocation);
    ASSERT_TRUE(p);
    proc = std::move(*p);
    ASSERT_TRUE(e2e::waitReady(home));
  }
  std::unique_ptr<testing::TestClient> dial() { return e2e::dialServer(ctx, home.state_dir(), port); }
  // A failed ASSERT leaves only this helper; the calling test goes on and fails at its own next
  // check.
  void send(testing::TestClient& c, const json::object& o) { ASSERT_TRUE(c.Send(ctx, json::serialize(o))); }
  std::optional<json::object> next(testing::TestClient& c, const std::function<bool(const json::object&)>& pred,
                                   std::vector<json::object>* seen = nullptr) {
    return e2e::nextFrame(c, ctx, pred, seen);
  }
  // The predicate has a side effect: each data or snapshot frame of the terminal is decoded and
  // appended to acc, because the text may be split over several frames. acc is kept as a pointer,
  // so the string must outlive the predicate, and text from earlier waits still counts unless it
  // is cleared.
  static std::function<bool(const json::object&)> screenHas(const std::string& id, const std::string& text,
                                                              std::string* acc) {
    return [=](const json::object& o) {
      if (str(o, "termId") != id || (str(o, "type") != "ltData" && str(o, "type") != "ltSnapshot")) return false;
      *acc += unb64(str(o, "data"));
      return acc->find(text) != std::string::npos;
    };
  }
  // The result points into f and is valid only as long as f is; null means no list in the frame or
  // no such terminal.
  static const json::object* termIn(const json::object& f, const std::string& id) {
    auto* terms = f.if_contains("terms");
    if (!terms || !terms->is_array()) return nullptr;
    for (const auto& t : terms->as_array())
      if (t.is_object() && str(t.as_object(), "id") == id) return &t.as_object();
    return nullptr;
  }
};

// Follows one terminal through its whole life: opened, used, busy, saved by an orderly stop,
// listed again by a new server and restarted.
TEST_F(LocalTerms, ShellsOutputBusyStateAndARestartOfTheServer) {
  auto a = dial(), b = dial(), c = dial();
  ASSERT_TRUE(a && b && c);

  send(*a, {{"type", "ltList"}, {"reqId", "l1"}});
  auto list = next(*a, e2e::ofType("ltTerms"));
  ASSERT_TRUE(list);
  EXPECT_EQ(str(*list, "reqId"), "l1");
  EXPECT_TRUE(list->at("terms").as_array().empty());
  const auto& shells = list->at("shells").as_array();
  ASSERT_FALSE(shells.empty());
  EXPECT_EQ(str(shells[0].as_object(), "id"), shellPath);
  EXPECT_TRUE(shells[0].as_object().at("default").as_bool());
  // Asking for the list is what makes b a terminal user here; c never asks, and so must not be
  // sent the updates.
  send(*b, {{"type", "ltList"}, {"reqId", "l2"}});
  ASSERT_TRUE(next(*b, e2e::ofType("ltTerms")));

  // Opened: the asker gets ltOpened, both terminal users the new list, the third client none.
  send(*a, {{"type", "ltOpen"}, {"reqId", "o1"}, {"cols", 80}, {"rows", 24}});
  auto opened = next(*a, e2e::ofType("ltOpened"));
  ASSERT_TRUE(opened);
  EXPECT_EQ(str(*opened, "reqId"), "o1");
  const std::string id = str(*opened, "termId");
  ASSERT_TRUE(next(*a, [&](const json::object& o) { return str(o, "type") == "ltTerms" && termIn(o, id); }));
  ASSERT_TRUE(next(*b, [&](const json::object& o) { return str(o, "type") == "ltTerms" && termIn(o, id); }));
  // The pong serves as a fence: a and b already have the new list, so one sent to c as well should
  // turn up among the frames before it.
  send(*c, {{"type", "ping"}});
  std::vector<json::object> cSeen;
  ASSERT_TRUE(next(*c, e2e::ofType("pong"), &cSeen));
  for (const auto& f : cSeen) EXPECT_NE(str(f, "type"), "ltTerms");

  send(*a, {{"type", "ltAttach"}, {"reqId", "a1"}, {"termId", id}});
  auto snap = next(*a, e2e::ofType("ltSnapshot"));
  ASSERT_TRUE(snap);
  EXPECT_EQ(e2e::num(*snap, "seq"), 1);
  EXPECT_EQ(str(*snap, "data"), "G1swbQ==");
  send(*a, {{"type", "ltInput"}, {"termId", id}, {"payload", "printf 'h%s\\n' i\n"}});
  std::string screen;
  std::vector<json::object> seen;
  // The command is echoed with %s in it, so "hi" can only come from printf having run. The
  // terminal turns its newline into \r\n.
  ASSERT_TRUE(next(*a, screenHas(id, "hi\r\n", &screen), &seen));
  // The snapshot was number 1, so the data frames must follow as 2, 3 and so on, without a gap or
  // a repeat.
  int64_t seq = 1;
  for (const auto& f : seen)
    if (str(f, "type") == "ltData") {
      EXPECT_EQ(e2e::num(f, "seq"), ++seq);
    }

  // A foreground program shows in the list and keeps updates waiting.
  send(*a, {{"type", "ltInput"}, {"termId", id}, {"payload", "trap '' HUP; printf '\\033[?1049hED%sIT' ' '; sleep 30\n"}});
  // b never attached to the terminal, so the busy state has to reach it through the list. The
  // sleep of 30 s must still be running here and at the status request below.
  auto busy = next(*b, [&](const json::object& o) {
    auto* t = str(o, "type") == "ltTerms" ? termIn(o, id) : nullptr;
    return t && t->at("busy").as_bool() && str(*t, "fg") == "sleep";
  });
  ASSERT_TRUE(busy);
  auto [status, ok] = ctlRequest(home.state_dir() + "/ctl.sock", "status");
  ASSERT_TRUE(ok);
  EXPECT_NE(status.find("\"updateBlockedBy\":\"a local terminal is in use\""), std::string::npos) << status;
  screen.clear();
  // As above, the echo shows ED%sIT, so the text with the space is the program's own output.
  ASSERT_TRUE(next(*a, screenHas(id, "ED IT", &screen)));

  // Stopped with a shell that ignores the hang-up: the server still ends soon, and saves.
  (void)a->Close(), (void)b->Close(), (void)c->Close();
  proc->kill_group(SIGTERM);
  // A deadline of its own, since the one in ctx would let a slow stop pass.
  auto [wctx, wcancel] = base::Context::Background().with_timeout(5s);
  auto st = proc->wait(wctx);
  wcancel();
  ASSERT_TRUE(st.has_value()) << "the server did not exit within 5 s";
  // The process has been waited for; clearing it keeps TearDown from signalling a group that is
  // gone if a check below fails.
  proc.reset();
  const std::string file = home.state_dir() + "/localterms.json";
  auto text = base::read_file(file);
  ASSERT_TRUE(text.has_value());
  // rfind with position 0 looks at the start only, so this is a test for the prefix.
  EXPECT_EQ(text->rfind(R"({"version":1,"terms":[{"id":")" + id + "\"", 0), 0u) << *text;
  EXPECT_EQ(text->find('\n'), std::string::npos);
  struct stat fst{};
  ASSERT_EQ(::stat(file.c_str(), &fst), 0);
  // The mask drops the file type bits; what is left must be read and write for the owner alone.
  EXPECT_EQ(fst.st_mode & 0777, 0600u);

  // Started again: the terminal is back, exited, with its screen.
  startServer();
  auto d = dial();
  ASSERT_TRUE(d);
  send(*d, {{"type", "ltList"}, {"reqId", "l3"}});
  auto back = next(*d, e2e::ofType("ltTerms"));
  ASSERT_TRUE(back);
  auto* t = termIn(*back, id);
  ASSERT_TRUE(t);
  EXPECT_EQ(str(*t, "state"), "exited");
  EXPECT_TRUE(t->at("restored").as_bool());
  EXPECT_EQ(e2e::num(*t, "exitCode"), 0);
  send(*d, {{"type", "ltAttach"}, {"reqId", "a2"}, {"termId", id}});
  auto snap2 = next(*d, e2e::ofType("ltSnapshot"));
  ASSERT_TRUE(snap2);
  // Numbering goes on from the saved state instead of starting again at 1, so it is at least the
  // last number counted above.
  EXPECT_GE(e2e::num(*snap2, "seq"), seq);
  // The saved screen keeps the raw escape that entered the alternate screen, which is why the
  // restart below has to leave it.
  EXPECT_NE(unb64(str(*snap2, "data")).find("\x1b[?1049hED IT"), std::string::npos);
  send(*d, {{"type", "ltRestart"}, {"reqId", "r1"}, {"termId", id}, {"cols", 80}, {"rows", 24}});
  std::string after;
  std::string sep;
  // 79 line characters, one fewer than the 80 columns asked for in the restart.
  for (int i = 0; i < 79; ++i) sep += "\u2500";
  // ltOpened is sent on its own, the screen through the terminal's data queue: either may come first.
  bool reopened = false;
  // These sequences leave the alternate screen and show the cursor again, undoing what the program
  // before the stop had left behind.
  auto restarted = screenHas(id, "\x1b[?1049l\x1b[?25h", &after);
  // Runs once per frame, so reopened has to remember an ltOpened seen earlier, and restarted is
  // called only to fill after. The wait ends with whichever frame completes the three conditions.
  ASSERT_TRUE(next(*d, [&](const json::object& o) {
    reopened = reopened || (str(o, "type") == "ltOpened" && str(o, "reqId") == "r1");
    (void)restarted(o);
    return reopened && after.find("\x1b[?1049l\x1b[?25h") != std::string::npos && after.find(sep) != std::string::npos;
  })) << after;
  // An id that names no terminal is refused, with the terminal named.
  send(*d, {{"type", "ltRename"}, {"reqId", "n1"}, {"termId", "nope"}, {"payload", "x"}});
  auto refused = next(*d, e2e::ofType("error"));
  ASSERT_TRUE(refused);
  EXPECT_EQ(str(*refused, "reqId"), "n1");
  EXPECT_EQ(str(*refused, "termId"), "nope");
  EXPECT_EQ(str(*refused, "message"), "这个终端已经不在了");
  (void)d->Close();
}

// What a client was told is on disk already: a kill -9 right after the answer to an opening
// or a rename loses neither.
TEST_F(LocalTerms, AnAnsweredOpeningOrRenameOutlivesAKill) {
  // SIGKILL leaves the server no chance to save on its way out, so only what it wrote earlier can
  // come back. The wait makes sure the old process has ended before a new one opens the same home.
  auto killAndStart = [&] {
    proc->kill_group(SIGKILL);
    (void)proc->wait(base::Context::Background());
    proc.reset();
    startServer();
  };
  // Dials afresh on each call, because the port changes with each start. It returns a copy, since
  // the frame that termIn points into ends with this function; nullopt covers a failed dial as
  // well as a missing terminal.
  auto listed = [&](const std::string& id) -> std::optional<json::object> {
    auto c = dial();
    if (!c) return std::nullopt;
    send(*c, {{"type", "ltList"}, {"reqId", "l"}});
    auto list = next(*c, e2e::ofType("ltTerms"));
    (void)c->Close();
    if (!list) return std::nullopt;
    auto* t = termIn(*list, id);
    if (!t) return std::nullopt;
    return *t;
  };

  auto a = dial();
  ASSERT_TRUE(a);
  send(*a, {{"type", "ltOpen"}, {"reqId", "o1"}, {"cols", 80}, {"rows", 24}});
  auto opened = next(*a, e2e::ofType("ltOpened"));
  ASSERT_TRUE(opened);
  const std::string id = str(*opened, "termId");
  // Follows the answer directly: a pause here would let a late save pass unnoticed.
  killAndStart();
  auto t = listed(id);
  ASSERT_TRUE(t) << "the opened terminal was lost";
  EXPECT_EQ(str(*t, "state"), "exited");

  // A new client is needed, as a was connected to the server just killed.
  auto b = dial();
  ASSERT_TRUE(b);
  send(*b, {{"type", "ltList"}, {"reqId", "l1"}});
  ASSERT_TRUE(next(*b, e2e::ofType("ltTerms")));
  send(*b, {{"type", "ltRename"}, {"reqId", "n1"}, {"termId", id}, {"payload", "kept name"}});
  // Checks the title as well, because a list without the new name must not end the wait.
  ASSERT_TRUE(next(*b, [&](const json::object& o) {
    auto* x = str(o, "type") == "ltTerms" ? termIn(o, id) : nullptr;
    return x && str(*x, "title") == "kept name";
  }));
  killAndStart();
  t = listed(id);
  ASSERT_TRUE(t);
  EXPECT_EQ(str(*t, "title"), "kept name") << "the rename was lost";
}

}  // namespace
}  // namespace zvt::cli
