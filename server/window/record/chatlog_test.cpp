// The server's chat log for engines without a transcript of their own: what reaches the
// file, what is read back into a window, and how opening a window and the run loop use it.
#include "server/window/record/chatlog.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <thread>

#include <boost/json.hpp>

#include "base/file.hpp"
#include "server/executor/executor.hpp"
#include "server/window/core/testutil.hpp"
#include "server/window/core/tuning.hpp"
#include "server/window/lifecycle/close.hpp"
#include "server/window/lifecycle/replace.hpp"
#include "server/window/record/events.hpp"
#include "server/window/record/msglog.hpp"
#include "server/window/turn/intake.hpp"
#include "server/window/turn/runloop.hpp"

namespace zvt::window {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using protocol::Event;
using protocol::Outbound;
using testutil::TempDir;

// Streams one reply per turn: the prompt echoed back. Gated, a turn streams its first
// half and waits for release() before the second.
class EchoEngine : public Executor {
 public:
  // Without the gate Run never blocks; with it each turn stops between its two chunks until
  // release() has been called once.
  explicit EchoEngine(bool gated = false) : gated_(gated) {}
  executor::RunResult Run(const base::Context&, const executor::Request& req, const executor::OutputFunc& out) override {
    out("re: ");
    // The first chunk is already out when the turn stops here, so a test that returns from
    // waitStarted() knows that the window has received "re: " and nothing more.
    if (gated_) {
      std::unique_lock l(mu_);
      started_ = true;
      cv_.notify_all();
      // The wait tests a flag, so a release() that comes before the turn gets here is not lost.
      // The flag is never cleared, and later turns of the same engine pass straight through.
      cv_.wait(l, [&] { return released_; });
    }
    out(req.Prompt);
    executor::RunResult r;
    r.result.SessionID = "sess-1";
    r.result.Summary = "sum";
    return r;
  }
  // Use it on a gated engine only: started_ is set inside the gated branch, so on an ungated one
  // this would wait forever.
  void waitStarted() {
    std::unique_lock l(mu_);
    cv_.wait(l, [&] { return started_; });
  }
  void release() {
    std::lock_guard l(mu_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  bool gated_;
  std::mutex mu_;
  std::condition_variable cv_;
  // Both flags are guarded by mu_ and share cv_, which is why the notifications wake all waiters
  // and each waiter checks its own flag.
  bool started_ = false, released_ = false;
};

// Collects the frames that a subscription delivers. They can arrive from a run loop while the test
// thread waits, so the list is touched only under mu.
struct Frames {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Outbound> all;
  // The returned function keeps a pointer to this object, so the subscription has to end before
  // the Frames does; ~Server sees to that.
  SendFn fn() {
    return [this](const Outbound& f) {
      std::lock_guard l(mu);
      all.push_back(f);
      cv.notify_all();
    };
  }
  // The count runs over all frames since the subscription began, not since the last call: after
  // one turn, waiting for the second turnDone needs n = 2. A timeout after 20 seconds fails the
  // test but lets it go on.
  void waitFor(const std::string& type, size_t n) {
    std::unique_lock l(mu);
    bool ok = cv.wait_for(l, 20s, [&] {
      size_t c = 0;
      for (const auto& f : all) c += f.type == type;
      return c >= n;
    });
    EXPECT_TRUE(ok) << "waiting for " << n << " " << type;
  }
};

// A store folder with windows "g" (gemini), "k" (grok instance), "c" (claude) and "x"
// (codex); managers made on it share the files, as a server and its restart do.
struct Store {
  TempDir dir;
  Store() {
    testutil::writeText(dir.file("windows.json"),
                        R"([{"id":"g","dir":"/tmp","title":"G","engine":"gemini"},)"
                        R"({"id":"k","dir":"/tmp","title":"K","engine":"grok-fast"},)"
                        R"({"id":"c","dir":"/tmp","title":"C"},)"
                        R"({"id":"x","dir":"/tmp","title":"X","engine":"codex"}])");
  }
  // Spells the path out instead of asking chatLogPath, so that the tests also check where the file
  // lands.
  std::string logOf(const std::string& id) const { return dir.file("chatlogs/" + id + ".jsonl"); }
};

// One running server over a store. Two of them on one Store share the files but neither buffers
// nor log marks, which is how the tests play a restart. The reply function and the subscription
// both point into this object, so it must stay where it was built.
struct Server {
  std::unique_ptr<Manager> m;
  Frames frames;
  Subscription sub;
  std::vector<Outbound> replies;
  ReplyFn reply = [this](const Outbound& f) { replies.push_back(f); };
  std::shared_ptr<EchoEngine> engine;
  explicit Server(const Store& s, bool gated = false) : engine(std::make_shared<EchoEngine>(gated)) {
    m = NewManager(engine, "", s.dir.path(), s.dir.file("windows.json"), base::Context::Background());
    sub = m->Subscribe(frames.fn());
  }
  // The run loops finish first because they may still send frames; only then is it sound to end
  // the subscription and let the members go. A gated turn must have been released by now, or its
  // loop would not finish.
  ~Server() {
    waitRunLoops(*m);
    sub.unsubscribe();
  }
  std::shared_ptr<Window> win(const std::string& id) { return m->get(id); }
  // Returns while the turn may still be running. Tests that look at the log afterwards wait for
  // turnDone and then for the run loops.
  void send(const std::string& id, const std::string& text, const std::string& cmd) {
    CommandRequest r;
    r.windowId = id;
    r.text = text;
    r.cmdID = cmd;
    CommandOpts(*m, reply, r);
  }
  // Earlier replies are cleared first, so the front one belongs to this open. The function returns
  // a value and so cannot use a fatal ASSERT; with no reply it records a failure and hands back an
  // empty frame.
  Outbound open(const std::string& id) {
    replies.clear();
    OpenWindowWith(*m, reply, id, {});
    EXPECT_FALSE(replies.empty());
    return replies.empty() ? Outbound{} : replies.front();
  }
};

Event ev(std::string kind, std::string text, int64_t ts) {
  Event e;
  e.kind = std::move(kind);
  e.text = std::move(text);
  e.ts = ts;
  return e;
}

// Builds a log line without appendChatLog, so that the tests of reading do not depend on the
// writer.
std::string line(const std::string& kind, const std::string& text, int64_t ts) {
  std::string out;
  base::JsonWriter w(out);
  w.begin_object();
  w.field("k", kind);
  w.field("t", text);
  w.field("ts", ts);
  w.end_object();
  return out + "\n";
}

// Raw lines, bad ones included. A missing file gives none, and a last line without a break still
// counts: "a\nb" gives two lines, and so does "a\nb\n".
std::vector<std::string> linesOf(const std::string& path) {
  std::vector<std::string> out;
  std::string text = base::read_file(path).value_or("");
  size_t at = 0;
  while (at < text.size()) {
    size_t nl = text.find('\n', at);
    if (nl == std::string::npos) nl = text.size();
    out.push_back(text.substr(at, nl - at));
    at = nl + 1;
  }
  return out;
}

// "kind:text" of each event, for compact comparisons.
std::vector<std::string> shapes(const std::vector<Event>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(e.kind + ":" + e.text);
  return out;
}

// Goes through readChatLog, so lines that it skips do not show here; use linesOf to see those.
std::vector<std::string> loggedShapes(const std::string& path) { return shapes(readChatLog(path).events); }

// Takes the window's lock itself, so the caller must not be holding it.
int64_t loggedTs(Window& w) {
  base::MutexLock l(w.mu);
  return chatLogMarksLocked(w).loggedTs;
}

// An instance name counts by the engine name before its dash: "grok-fast" is logged as grok is,
// "codex-b" is not, and "geminix" is no gemini because no dash follows the name.
TEST(ChatLog, OnlyACPEnginesKeepOne) {
  struct Case {
    std::string engine;
    bool logged;
  } cases[] = {
      {"gemini", true}, {"grok", true},    {"copilot", true}, {"grok-fast", true}, {"gemini-2", true},
      {"", false},      {"claude", false}, {"codex", false},  {"codex-b", false},  {"geminix", false},
  };
  for (const auto& c : cases) EXPECT_EQ(chatLogged(c.engine), c.logged) << c.engine;
}

TEST(ChatLog, UnusableWindowIdsHaveNoLog) {
  Store s;
  Server srv(s);
  // The id becomes a file name, so a slash, a leading dot, a space, an empty id and more than 64
  // characters are all refused. The checks after the loop hold the other side of the limit: 64
  // characters pass.
  for (std::string id : {std::string("a/b"), std::string(65, 'a'), std::string(".hidden"), std::string(".."),
                         std::string("a b"), std::string()}) {
    EXPECT_EQ(chatLogPath(*srv.m, id), "") << id;
    // These windows are built by hand because the store has none with such ids. The gemini engine
    // makes them otherwise eligible, so the id alone is what keeps the log away.
    Window w(id, "/tmp", "");
    w.engine = "gemini";
    addEvent(w, "status", "note");
    logChatTurn(*srv.m, w);
    EXPECT_TRUE(chatLogTail(*srv.m, w).events.empty()) << id;
    EXPECT_TRUE(chatLogPage(*srv.m, w).events.empty()) << id;
  }
  EXPECT_FALSE(fs::exists(s.dir.file("chatlogs"))) << "nothing may be written for an unusable id";
  EXPECT_EQ(chatLogPath(*srv.m, std::string(64, 'a')), s.logOf(std::string(64, 'a')));
  EXPECT_EQ(chatLogPath(*srv.m, "_a.b-1"), s.logOf("_a.b-1"));

  // Without a store path nothing has a log.
  auto bare = NewManager(std::make_shared<EchoEngine>(), "", s.dir.path(), "", base::Context::Background());
  EXPECT_EQ(chatLogPath(*bare, "g"), "");
}

TEST(ChatLog, ReadSkipsBadLinesOneByOne) {
  TempDir d;
  std::string p = d.file("log.jsonl");
  // Six of the lines must be dropped: two that are not JSON, a blank one, an empty kind, and a
  // time given as a string or as a fraction. A line with a kind alone is kept, as an output event
  // with empty text.
  testutil::writeText(p, line("command", "one", 1) + "not json\n" + "\n" + "x\n" + R"({"k":"","t":"empty kind"})" +
                             "\n" + R"({"k":"status","t":"bad ts","ts":"7"})" + "\n" +
                             R"({"k":"status","t":"float ts","ts":1.5})" + "\n" + R"({"k":"output"})" + "\n" +
                             R"({"k":"output","t":"last, no newline","ts":3,"uid":"u"})");
  auto r = readChatLog(p);
  EXPECT_FALSE(r.truncated);
  EXPECT_EQ(shapes(r.events), (std::vector<std::string>{"command:one", "output:", "output:last, no newline"}));
  ASSERT_EQ(r.events.size(), 3u);
  EXPECT_EQ(r.events[0].ts, 1);
  EXPECT_EQ(r.events[2].ts, 3);
  EXPECT_EQ(r.events[2].uid, "") << "only kind, text and time are read back";

  EXPECT_TRUE(readChatLog(d.file("missing.jsonl")).events.empty());
  EXPECT_TRUE(readChatLog("").events.empty());
}

// A log whose last write was cut short still takes the next events whole.
TEST(ChatLog, AppendAfterACutLineKeepsBothSides) {
  // The before list is what must survive of the old content. A fragment ends up as an unreadable
  // line of its own and is skipped, while a record that lacks only its line break still reads as
  // an event.
  const struct {
    const char* name;
    std::string file;
    std::vector<std::string> before;
  } cases[] = {
      {"cut mid-line", line("command", "one", 1) + R"({"k":"output","t":"hal)", {"command:one"}},
      {"whole line without its break", line("command", "one", 1) + R"({"k":"output","t":"two","ts":2})",
       {"command:one", "output:two"}},
      {"empty", "", {}},
  };
  for (const auto& c : cases) {
    TempDir d;
    std::string p = d.file("log.jsonl");
    testutil::writeText(p, c.file);
    // Were the new line glued to the fragment, the two would form a single bad line and the new
    // event would be lost with the old one.
    appendChatLog(p, {ev("output", "next", 5)});
    auto want = c.before;
    want.push_back("output:next");
    EXPECT_EQ(loggedShapes(p), want) << c.name;
  }
}

// A sparse file: only the pieces are on disk, at their offsets; the holes read as NUL bytes.
bool writeSparse(const std::string& p, const std::vector<std::pair<off_t, std::string>>& pieces) {
  int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  bool ok = fd >= 0;
  // Once one step has failed, ok stays false and no further write is tried, so a file that could
  // not be opened is never written to.
  for (const auto& [at, text] : pieces)
    ok = ok && ::pwrite(fd, text.data(), text.size(), at) == static_cast<ssize_t>(text.size());
  if (fd >= 0) ::close(fd);
  return ok;
}

TEST(ChatLog, HugeLogReadsOnlyItsTail) {
  TempDir d;
  std::string p = d.file("log.jsonl");
  const off_t size = 40 << 20;
  // With the 32 MiB read limit the read begins 8 MiB into this 40 MiB file.
  const off_t start = size - static_cast<off_t>(tuning::kChatLogReadMax);
  std::string head = line("command", "from the first bytes", 1);
  std::string cut = line("status", "a line the read begins inside of", 2);
  // Written 10 bytes ahead of the read's start, so the reader sees only its rest, which is not
  // JSON by itself and must not become an event.
  std::string tail = "\n" + line("command", "q", 3) + line("output", "a", 4);
  // The tail piece opens with a line break because the hole before it reads as NUL bytes; without
  // the break they would run into the "q" line and spoil it. The hole itself becomes one bad line
  // and is skipped.
  ASSERT_TRUE(writeSparse(p, {{0, head}, {start - 10, cut}, {size - static_cast<off_t>(tail.size()), tail}}));

  auto r = readChatLog(p);
  EXPECT_TRUE(r.truncated);
  EXPECT_EQ(shapes(r.events), (std::vector<std::string>{"command:q", "output:a"}));

  // A window with that log says there is more.
  Store s;
  Server srv(s);
  fs::create_directories(s.dir.file("chatlogs"));
  fs::rename(p, s.logOf("g"));
  auto t = chatLogTail(*srv.m, *srv.win("g"));
  EXPECT_EQ(shapes(t.events), (std::vector<std::string>{"command:q", "output:a"}));
  // Two short events are far below the tail's share, so more can come only from the read having
  // been truncated.
  EXPECT_TRUE(t.more);
}

// A line that begins exactly where the read tail does is read whole, not taken for the cut one.
TEST(ChatLog, ALineBeginningAtTheTailIsKept) {
  TempDir d;
  std::string p = d.file("log.jsonl");
  const off_t size = 40 << 20;
  const off_t start = size - static_cast<off_t>(tuning::kChatLogReadMax);
  // The line break goes one byte before the read's start, so the first byte read is already the
  // opening brace. A reader that always dropped its first line would lose this event.
  std::string first = "\n" + line("command", "begins at the tail", 1);
  std::string tail = "\n" + line("output", "a", 2);
  ASSERT_TRUE(writeSparse(p, {{start - 1, first}, {size - static_cast<off_t>(tail.size()), tail}}));

  auto r = readChatLog(p);
  EXPECT_TRUE(r.truncated);
  EXPECT_EQ(shapes(r.events), (std::vector<std::string>{"command:begins at the tail", "output:a"}));
}

TEST(ChatLog, TailKeepsTheNewestWithinItsShare) {
  struct Case {
    std::string name;
    std::vector<std::string> texts;  // oldest first
    size_t kept;
    bool more;
  };
  std::vector<std::string> many;
  for (int i = 0; i < 700; ++i) many.push_back("m" + std::to_string(i));
  std::vector<std::string> bigLast(5, "small");
  bigLast.push_back(std::string(1000000, 'x'));
  // The byte budget is 600 KiB, or 614400 bytes. "new" takes 3 and the long text 614397, which
  // uses it up exactly, so "old" no longer fits. The next case has the same two texts and nothing
  // older, and there more is false.
  std::vector<std::string> bigBefore = {"old", std::string(614400 - 3, 'y'), "new"};
  std::vector<std::string> justFits = {std::string(614400 - 3, 'y'), "new"};
  Case cases[] = {
      {"few", {"a", "b", "c"}, 3, false},
      {"700 short", many, 600, true},
      {"newest 1 MB", bigLast, 1, true},
      {"budget used up exactly", bigBefore, 2, true},
      {"everything fits", justFits, 2, false},
  };
  for (const auto& c : cases) {
    Store s;
    Server srv(s);
    std::string text;
    for (size_t i = 0; i < c.texts.size(); ++i) text += line("output", c.texts[i], static_cast<int64_t>(100 + i));
    fs::create_directories(s.dir.file("chatlogs"));
    testutil::writeText(s.logOf("g"), text, 0600);
    auto w = srv.win("g");
    auto t = chatLogTail(*srv.m, *w);
    ASSERT_EQ(t.events.size(), c.kept) << c.name;
    EXPECT_EQ(t.more, c.more) << c.name;
    EXPECT_EQ(t.events.back().text, c.texts.back()) << c.name;
    EXPECT_EQ(t.events.front().text, c.texts[c.texts.size() - c.kept]) << c.name;
    // Line i has the time 100 + i, so with 700 lines the mark must stand at 799. Without it the
    // next write would append again what was just read.
    EXPECT_EQ(loggedTs(*w), static_cast<int64_t>(100 + c.texts.size() - 1)) << c.name << ": read means logged";
  }
}

TEST(ChatLog, PageHoldsTheLast1500WithTrimmedPreviews) {
  Store s;
  Server srv(s);
  std::string text;
  // Together with the long line below this makes 1601 lines. The page takes 1500, so the 101
  // events e0 to e100 fall away and e101 comes first.
  for (int i = 0; i < 1600; ++i) text += line("output", "e" + std::to_string(i), i + 1);
  // Three blanks and then 130 two-byte letters. The first 120 code points are the 3 blanks and 117
  // letters, and trimming leaves the 117; counting bytes would leave about half as many.
  std::string longText = "  \t";
  for (int i = 0; i < 130; ++i) longText += "é";
  text += line("output", longText, 5000);
  fs::create_directories(s.dir.file("chatlogs"));
  testutil::writeText(s.logOf("g"), text, 0600);
  auto p = chatLogPage(*srv.m, *srv.win("g"));
  ASSERT_EQ(p.events.size(), 1500u);
  ASSERT_EQ(p.previews.size(), 1500u);
  EXPECT_EQ(p.events.front().text, "e101");
  EXPECT_EQ(p.previews.front(), "e101");
  std::string want;
  for (int i = 0; i < 117; ++i) want += "é";
  EXPECT_EQ(p.previews.back(), want) << "first 120 characters, then trimmed";
  // Only the preview is shortened; the event in the page keeps its full text.
  EXPECT_EQ(p.events.back().text, longText);

  EXPECT_TRUE(chatLogPage(*srv.m, *srv.win("c")).events.empty()) << "claude windows have no chat log";
}

TEST(ChatLog, TimeZeroAndPinsNeverReachTheFile) {
  Store s;
  Server srv(s);
  auto w = srv.win("g");
  // A seeded event without a time, then ordinary ones and pins.
  ASSERT_TRUE(seedEvents(*w, {ev("status", "untimed", 0)}));
  addCommandEvent(*w, "hello", "");
  addTaggedPin(*w, "status", "✅ first end", std::string(kTurnEndTag));
  // The pin before it is not an output event, so this chunk opens a new one, and the next chunk
  // joins it. The log must hold the joined text as one line.
  addOutput(*w, "par");
  addOutput(*w, "tial");
  addPinnedEvent(*w, "status", "a kept note");
  logChatTurn(*srv.m, *w);
  EXPECT_EQ(loggedShapes(s.logOf("g")), (std::vector<std::string>{"command:hello", "output:partial"}));
  EXPECT_EQ(testutil::fileMode(s.dir.file("chatlogs")), 0700u);
  EXPECT_EQ(testutil::fileMode(s.logOf("g")), 0600u);
  for (const auto& l : linesOf(s.logOf("g"))) EXPECT_TRUE(l.starts_with(R"({"k":")")) << l;

  // The turn-end pin is replaced, so it is no longer a pin; its event stays in the buffer
  // and must still stay out of the log. The next write holds only what is new.
  {
    // The lock is held for this block only, since the add functions below take it themselves.
    base::MutexLock l(w->mu);
    // Only the time goes back; the noted pins stay. So the old events are appended a second time,
    // and what keeps "first end" out now is the note taken when it was pinned.
    chatLogMarksLocked(*w).loggedTs = 0;  // as if every event were new again
  }
  addTaggedPin(*w, "status", "✅ second end", std::string(kTurnEndTag));
  addEvent(*w, "error", "later");
  logChatTurn(*srv.m, *w);
  EXPECT_EQ(loggedShapes(s.logOf("g")), (std::vector<std::string>{"command:hello", "output:partial", "command:hello",
                                                                  "output:partial", "error:later"}));
  logChatTurn(*srv.m, *w);
  EXPECT_EQ(loggedShapes(s.logOf("g")).size(), 5u) << "nothing new, nothing written";
}

// Comparing times alone cannot get this right: taking only later ones would lose "b", and taking
// equal ones would write "a" twice. The identities kept for the last logged millisecond decide.
TEST(ChatLog, AnEventOfTheLastLoggedMillisecondIsStillWrittenOnce) {
  Store s;
  Server srv(s);
  auto w = srv.win("g");
  ASSERT_TRUE(seedEvents(*w, {ev("command", "a", 50)}));
  logChatTurn(*srv.m, *w);
  addEventWith(*w, ev("output", "b", 50));  // the same millisecond as the line just written
  logChatTurn(*srv.m, *w);
  logChatTurn(*srv.m, *w);
  EXPECT_EQ(loggedShapes(s.logOf("g")), (std::vector<std::string>{"command:a", "output:b"}));

  // What a read of the log brought back counts as written, also at its last millisecond.
  Server again(s);
  auto w2 = again.win("g");
  // The marks of this second server start empty; reading the tail fills in time 50 with both of
  // its events, so that only "c" counts as new.
  ASSERT_TRUE(seedEvents(*w2, chatLogTail(*again.m, *w2).events));
  addEventWith(*w2, ev("status", "c", 50));
  logChatTurn(*again.m, *w2);
  EXPECT_EQ(loggedShapes(s.logOf("g")), (std::vector<std::string>{"command:a", "output:b", "status:c"}));
}

TEST(ChatLog, NotedPinsArePrunedToThoseStillInTheBuffer) {
  Store s;
  Server srv(s);
  auto w = srv.win("g");
  // Filling up to the limit must not prune yet, although far fewer pins than that are kept for
  // placing; the next pin goes over it.
  for (size_t i = 0; i < tuning::kChatPinnedPrune; ++i) addPinnedEvent(*w, "status", "pin " + std::to_string(i));
  {
    base::MutexLock l(w->mu);
    EXPECT_EQ(chatLogMarksLocked(*w).pinned.size(), tuning::kChatPinnedPrune);
  }
  ASSERT_TRUE(seedEvents(*w, {}));  // the buffer now holds only the 32 pins kept
  addPinnedEvent(*w, "status", "one more");
  base::MutexLock l(w->mu);
  // The 32 pins that seeding put back and the one just added. A new pin is in the buffer before it
  // is noted, so the pruning that it sets off does not drop it.
  EXPECT_EQ(chatLogMarksLocked(*w).pinned.size(), kMaxPins + 1);
  for (const auto& e : w->events) EXPECT_TRUE(chatLogMarksLocked(*w).pinned.contains(pinIdentity(e))) << e.text;

  // A claude window notes nothing.
  auto c = srv.win("c");
  addPinnedEvent(*c, "status", "note");
  base::MutexLock lc(c->mu);
  EXPECT_TRUE(chatLogMarksLocked(*c).pinned.empty());
}

TEST(ChatLog, WriteFailuresAreLogged) {
  struct Case {
    std::string name;
    std::function<void(const Store&)> spoil;
    std::string logLine;
  } cases[] = {
      {"folder", [](const Store& s) { testutil::writeText(s.dir.file("chatlogs"), "a file"); },
       "chat log: cannot prepare " },
      {"file", [](const Store& s) { fs::create_directories(s.logOf("g")); }, "chat log: cannot open "},
  };
  for (const auto& c : cases) {
    Store s;
    Server srv(s);
    c.spoil(s);
    testutil::LogCapture log;
    auto w = srv.win("g");
    addEvent(*w, "status", "note");
    logChatTurn(*srv.m, *w);
    EXPECT_NE(log.text().find(c.logLine), std::string::npos) << c.name << ": " << log.text();
    // The logged time moves on even though nothing reached the disk, so the events of a failed
    // write are left out of the log for good.
    EXPECT_GT(loggedTs(*w), 0) << c.name << ": a failed write is not retried";
  }
}

TEST(ChatLog, ConcurrentAppendsNeverInterleave) {
  TempDir d;
  // The logs folder does not exist yet, so the first appends also race to create it.
  std::string p = d.file("logs/w.jsonl");
  constexpr int kThreads = 6, kRounds = 60;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int r = 0; r < kRounds; ++r) {
        // Lines larger than the write buffer take several writes each.
        std::string big(3000 + 700 * r % 5000, static_cast<char>('a' + t));
        // The product is taken before the remainder, so the texts run from 3000 to 7900 bytes;
        // round 7 gives 4900 on top of 3000.
        appendChatLog(p, {ev("output", big, r + 1), ev("status", std::to_string(t), r + 1)});
      }
    });
  }
  for (auto& th : threads) th.join();
  auto lines = linesOf(p);
  ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kRounds * 2));
  // Each append wrote an output line and then a status line, so the file must fall into such
  // pairs, whatever the order of the threads.
  for (size_t i = 0; i < lines.size(); i += 2) {
    boost::system::error_code ec;
    auto out = boost::json::parse(lines[i], ec);
    ASSERT_FALSE(ec) << "line " << i;
    auto st = boost::json::parse(lines[i + 1], ec);
    ASSERT_FALSE(ec) << "line " << i + 1;
    // One append's two lines stay together.
    std::string text(out.at("t").as_string());
    std::string who(st.at("t").as_string());
    // Thread 3 writes the letter 'd' and the status "3", so the letter must match the number in
    // the line that follows. A mismatch would mean that another append came in between.
    EXPECT_EQ(text.front(), 'a' + std::stoi(who)) << "line " << i;
    EXPECT_EQ(text.find_first_not_of(text.front()), std::string::npos);
  }
}

TEST(ChatLog, OpeningAnIdleWindowLogsThenSeedsFromTheTail) {
  Store s;
  {
    Server srv(s);
    auto w = srv.win("g");
    addCommandEvent(*w, "before", "");
    addOutput(*w, "answer");
    // The log does not store uids, so giving the answer one here lets the test see below whether
    // the buffer was rebuilt from the file.
    sealOutput(*w, "engine-uid");
    addTaggedPin(*w, "status", "✅ done", std::string(kTurnEndTag));
    auto h = srv.open("g");
    EXPECT_EQ(h.type, "history");
    // A reply without the flag fails as well, because the absent value is read as true.
    EXPECT_FALSE(h.hasMore.value_or(true));
    EXPECT_EQ(loggedShapes(s.logOf("g")), (std::vector<std::string>{"command:before", "output:answer"}));
    // The turn-end line is not in the file; seeding puts it back from the window's pins.
    EXPECT_EQ(shapes(h.events), (std::vector<std::string>{"command:before", "output:answer", "status:✅ done"}));
    auto seeded = history(*w);
    ASSERT_EQ(seeded.size(), 3u);
    EXPECT_EQ(seeded[1].uid, "") << "the buffer was rebuilt from the log";

    srv.open("g");
    EXPECT_EQ(loggedShapes(s.logOf("g")).size(), 2u) << "a second open writes nothing again";

    // A turn afterwards adds only its own events.
    srv.send("g", "next", "c1");
    srv.frames.waitFor("turnDone", 1);
    // The loop has to finish as well, so that the write made after the turn is on disk before the
    // file is read.
    waitRunLoops(*srv.m);
    EXPECT_EQ(loggedShapes(s.logOf("g")),
              (std::vector<std::string>{"command:before", "output:answer", "command:next", "output:re: next"}));
  }
  // After a restart the window starts empty; opening it brings the log back and the next
  // turn writes only what is newer than the log's last line.
  Server srv(s);
  auto w = srv.win("g");
  // Shows that the events below come from opening the window and not from starting the server.
  EXPECT_TRUE(history(*w).empty());
  auto h = srv.open("g");
  // The turn-end line is back after the restart too, although the log has only the first four
  // events.
  EXPECT_EQ(shapes(h.events), (std::vector<std::string>{"command:before", "output:answer", "command:next",
                                                        "output:re: next", "status:✅ 完成"}));
  srv.send("g", "third", "c2");
  srv.frames.waitFor("turnDone", 1);
  waitRunLoops(*srv.m);
  EXPECT_EQ(loggedShapes(s.logOf("g")),
            (std::vector<std::string>{"command:before", "output:answer", "command:next", "output:re: next",
                                      "command:third", "output:re: third"}));
}

// A line once appended is not changed later, so a reply logged while it streams would stay in the
// file as the half "re: ". Opening must therefore leave the file alone during a turn.
TEST(ChatLog, OpeningARunningWindowWritesNothingUntilTheTurnEnds) {
  Store s;
  Server srv(s, true);
  srv.send("g", "slow", "c1");
  srv.engine->waitStarted();
  auto h = srv.open("g");
  EXPECT_EQ(h.type, "history");
  EXPECT_FALSE(fs::exists(s.logOf("g"))) << "half a reply must not be logged";
  // Needed before the end of the test too, because the destructor waits for the run loop.
  srv.engine->release();
  srv.frames.waitFor("turnDone", 1);
  waitRunLoops(*srv.m);
  EXPECT_EQ(loggedShapes(s.logOf("g")), (std::vector<std::string>{"command:slow", "output:re: slow"}));
}

TEST(ChatLog, OnlyACPWindowsWriteAfterATurn) {
  struct Case {
    std::string id;
    // "k" has the instance name grok-fast, so this also covers the engine check in the run loop
    // for a name that is not a plain engine name.
    bool logged;
  } cases[] = {{"k", true}, {"c", false}, {"x", false}};
  for (const auto& c : cases) {
    Store s;
    Server srv(s);
    srv.send(c.id, "hi", "c1");
    srv.frames.waitFor("turnDone", 1);
    waitRunLoops(*srv.m);
    if (c.logged) {
      EXPECT_EQ(loggedShapes(s.logOf(c.id)), (std::vector<std::string>{"command:hi", "output:re: hi"})) << c.id;
    } else {
      EXPECT_FALSE(fs::exists(s.dir.file("chatlogs"))) << c.id;
    }
    srv.open(c.id);
    if (!c.logged) {
      EXPECT_FALSE(fs::exists(s.dir.file("chatlogs"))) << c.id << ": opening writes nothing either";
    }
  }
}

}  // namespace
}  // namespace zvt::window
