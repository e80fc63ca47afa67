/*
 * Tests the bridge from the outside, mostly by feeding text to Serve through real pipes and
 * comparing the lines that come out. The Bridge tests put an in-memory FakeCtl behind it, so they
 * cover message handling alone. The SocketBridge tests use SocketCtl, mostly against
 * FakeCtlSocket, a listener on a real Unix socket with one canned reply. The Main test covers
 * start-up refusals. Many expectations are whole lines, so member order and spacing in the output
 * are fixed by them.
 */
#include "server/mcplead/mcplead.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <boost/json.hpp>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

namespace zvt::mcplead {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;

// A Ctl in memory: records what it was asked and answers as told.
class FakeCtl : public Ctl {
 public:
  // Set both handlers before serving starts. onCall runs on the bridge's tasks, possibly several
  // at once, so what it touches needs its own lock; onTools runs on the thread that reads the
  // input.
  std::function<base::Result<CallResult>(const std::string&, const std::string&)> onCall;
  std::function<base::Result<std::string>()> onTools;
  std::atomic<int> toolAsks{0};
  base::Result<CallResult> Call(const std::string& tool, const std::string& args) override {
    return onCall ? onCall(tool, args) : CallResult{tool + " " + args, false};
  }
  base::Result<std::string> Tools() override {
    ++toolAsks;
    return onTools ? onTools() : std::string(R"([{"name":"t"}])");
  }
};

// Owns both ends. A value of -1 marks an end as closed, so code that closes one by hand must set
// it, or the destructor would close the number a second time.
struct Pipe {
  int r = -1, w = -1;
  Pipe() {
    int p[2];
    EXPECT_EQ(::pipe(p), 0);
    r = p[0], w = p[1];
  }
  ~Pipe() {
    if (r >= 0) ::close(r);
    if (w >= 0) ::close(w);
  }
  void close_w() { ::close(w), w = -1; }
  // Closes the write end first: while this process holds it open, read would wait for more instead
  // of reporting the end.
  std::string drain() {
    close_w();
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(r, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    return out;
  }
};

std::vector<std::string> lines_of(const std::string& s) {
  std::vector<std::string> out;
  size_t start = 0;
  // Takes only text ended by a line feed. For "a\nb" it returns "a" and start stops at 2 of 3,
  // which the check below reports.
  for (size_t nl; (nl = s.find('\n', start)) != std::string::npos; start = nl + 1) out.push_back(s.substr(start, nl - start));
  EXPECT_EQ(start, s.size()) << "output ends inside a line";
  return out;
}

// Feeds `input` to Serve and returns the output lines.
// `output` is told the read end of the output pipe before serving starts.
std::vector<std::string> serve(const std::string& input, std::shared_ptr<Ctl> ctl, const std::string& locale = "en",
                               const std::string& version = "1.2.3", const std::function<void(int)>& output = {}) {
  Pipe in, out;
  if (output) output(out.r);
  // Feeds from a thread of its own because a pipe holds a limited amount: input larger than that
  // would block the writer until Serve reads. Closing the write end is what lets Serve finish.
  std::thread feed([&] {
    size_t off = 0;
    while (off < input.size()) {
      ssize_t n = ::write(in.w, input.data() + off, input.size() - off);
      if (n <= 0) break;
      off += static_cast<size_t>(n);
    }
    in.close_w();
  });
  // Serve waits for running calls, so once it returns the output is complete and can be drained.
  auto r = Serve(in.r, out.w, std::move(ctl), version, locale);
  feed.join();
  EXPECT_TRUE(r) << r.error().message();
  // The output is read only now, so all answers of one test must fit in the pipe's buffer; more
  // would block Serve in its write.
  return lines_of(out.drain());
}

TEST(Bridge, AnswersEachMessageKind) {
  struct Case {
    const char* in;
    const char* out;  // "" for no answer
  };
  // Some neighbours differ in one detail that matters. An id of null is answered with null, while
  // a missing id gets no answer. The id {"k": [1, 2]} keeps its inner spaces, which shows it is
  // copied as text. Version "1999" is answered with 2025-06-18, but the two listed versions come
  // back as asked.
  const Case cases[] = {
      {R"([{"jsonrpc":"2.0","id":1,"method":"ping"}])",
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"batch requests are not supported"}})"},
      {R"("x")", R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"parse error"}})"},
      {R"({"id":3,"method":5})", R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"parse error"}})"},
      {R"({"id":7})", R"({"jsonrpc":"2.0","id":7,"error":{"code":-32600,"message":"invalid request: no method"}})"},
      {R"({"id":7,"result":1})", ""},
      {R"({"id":7,"error":{}})", ""},
      {R"({"jsonrpc":"2.0","method":"tools/call","params":{"name":"x"}})", ""},
      {R"({"jsonrpc":"2.0","method":"bogus"})", ""},
      {R"({"id":"a-1","method":"ping"})", R"({"jsonrpc":"2.0","id":"a-1","result":{}})"},
      {R"({"id":null,"method":"ping"})", R"({"jsonrpc":"2.0","id":null,"result":{}})"},
      {R"({"id":{"k": [1, 2]},"method":"ping"})", R"({"jsonrpc":"2.0","id":{"k": [1, 2]},"result":{}})"},
      {R"({"id":2,"method":"bogus"})",
       R"({"jsonrpc":"2.0","id":2,"error":{"code":-32601,"message":"method not found: bogus"}})"},
      {R"({"id":1,"method":"initialize","params":{"protocolVersion":"2024-11-05"}})",
       R"({"jsonrpc":"2.0","id":1,"result":{"capabilities":{"tools":{}},"protocolVersion":"2024-11-05","serverInfo":{"name":"orvane","version":"1.2.3"}}})"},
      {R"({"id":1,"method":"initialize","params":{"protocolVersion":"2025-11-25"}})",
       R"({"jsonrpc":"2.0","id":1,"result":{"capabilities":{"tools":{}},"protocolVersion":"2025-11-25","serverInfo":{"name":"orvane","version":"1.2.3"}}})"},
      {R"({"id":1,"method":"initialize","params":{"protocolVersion":"1999"}})",
       R"({"jsonrpc":"2.0","id":1,"result":{"capabilities":{"tools":{}},"protocolVersion":"2025-06-18","serverInfo":{"name":"orvane","version":"1.2.3"}}})"},
      {R"({"id":1,"method":"initialize","params":"junk"})",
       R"({"jsonrpc":"2.0","id":1,"result":{"capabilities":{"tools":{}},"protocolVersion":"2025-06-18","serverInfo":{"name":"orvane","version":"1.2.3"}}})"},
      {R"({"id":4,"method":"tools/call","params":{"name":""}})",
       R"({"jsonrpc":"2.0","id":4,"error":{"code":-32602,"message":"invalid params: tools/call needs a tool name"}})"},
      {R"({"id":4,"method":"tools/call"})",
       R"({"jsonrpc":"2.0","id":4,"error":{"code":-32602,"message":"invalid params: tools/call needs a tool name"}})"},
      {R"({"id":4,"method":"tools/call","params":[1]})",
       R"({"jsonrpc":"2.0","id":4,"error":{"code":-32602,"message":"invalid params: tools/call needs a tool name"}})"},
      {R"({"id":4,"method":"tools/call","params":{"name":3}})",
       R"({"jsonrpc":"2.0","id":4,"error":{"code":-32602,"message":"invalid params: tools/call needs a tool name"}})"},
      // The fake echoes the tool and the arguments it was handed.
      {R"({"id":5,"method":"tools/call","params":{"name":"t","arguments":{"a":[1,{"b":"}"}]}}})",
       R"({"jsonrpc":"2.0","id":5,"result":{"content":[{"text":"t {\"a\":[1,{\"b\":\"}\"}]}","type":"text"}],"isError":false}})"},
      {R"({"id":6,"method":"tools/list"})", R"({"jsonrpc":"2.0","id":6,"result":{"tools":[{"name":"t"}]}})"},
  };
  for (const auto& c : cases) {
    // A new bridge and a new fake for each case, so no stored tool list carries over.
    auto out = serve(std::string(c.in) + "\n", std::make_shared<FakeCtl>());
    // No answer means no line at all, not an empty one.
    if (std::string(c.out).empty()) {
      EXPECT_TRUE(out.empty()) << c.in << " answered " << (out.empty() ? "" : out[0]);
    } else {
      ASSERT_EQ(out.size(), 1u) << c.in;
      EXPECT_EQ(out[0], c.out) << c.in;
    }
  }
}

// Arguments nested past the decoder's depth still get their answer under the request's id,
// so the agent is not left waiting; an id that cannot be read stays null.
TEST(Bridge, DeeplyNestedRequestsAreAnsweredUnderTheirId) {
  // 40 nested arrays exceed the limit of 32 by themselves, wherever they stand in the message.
  const std::string deep = std::string(40, '[') + std::string(40, ']');
  const std::string tooDeep = R"("error":{"code":-32700,"message":"parse error: nested more than 32 levels deep"}})";
  struct Case {
    std::string in, id;
  };
  // The id is tried before and after the deep part's method, in upper case, missing, followed by
  // broken text, and as the deep part itself. The last has an id that cannot be parsed, so it is
  // answered with null like the missing one.
  const Case cases[] = {
      {R"({"jsonrpc":"2.0","id":9,"method":"tools/call","params":{"name":"t","arguments":{"a":)" + deep + "}}}", "9"},
      {R"({"method":"tools/call","ID":"k-2","params":{"arguments":)" + deep + R"(,"name":"t"}})", R"("k-2")"},
      {R"({"method":"tools/call","params":{"name":"t","arguments":)" + deep + "}}", "null"},
      // Text that breaks off after the deep part still yields the id read before it.
      {R"({"id":3,"a":)" + deep + R"(,"b)", "3"},
      {R"({"id":)" + deep + R"(,"method":"ping"})", "null"},
  };
  for (const auto& c : cases) {
    auto out = serve(c.in + "\n", std::make_shared<FakeCtl>());
    ASSERT_EQ(out.size(), 1u) << c.in;
    EXPECT_EQ(out[0], R"({"jsonrpc":"2.0","id":)" + c.id + "," + tooDeep) << c.in;
  }
  // Just inside the depth the call goes through.
  const std::string fits = std::string(28, '[') + std::string(28, ']');
  // The 28 arrays sit inside the message object and the params object, which makes 30 levels,
  // under the limit of 32.
  auto out = serve(R"({"id":1,"method":"tools/call","params":{"name":"t","arguments":)" + fits + "}}\n",
                   std::make_shared<FakeCtl>());
  ASSERT_EQ(out.size(), 1u);
  EXPECT_NE(out[0].find(R"("id":1,"result")"), std::string::npos) << out[0];
}

TEST(Bridge, LinesAreTrimmedAndTheLastNeedsNoLineFeed) {
  // The first two lines are blank once trimmed and give no answer. The third has spaces around it
  // and ends in \r\n, and the fourth ends with the input instead of a line feed, so two answers
  // are expected from four pieces.
  auto out = serve("\r\n  \n {\"id\":1,\"method\":\"ping\"} \r\n{\"id\":2,\"method\":\"ping\"}", std::make_shared<FakeCtl>(),
                   "en", "");
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0], R"({"jsonrpc":"2.0","id":1,"result":{}})");
  EXPECT_EQ(out[1], R"({"jsonrpc":"2.0","id":2,"result":{}})");
  // The empty version passed to serve is reported as "dev".
  auto init = serve(R"({"id":1,"method":"initialize"})", std::make_shared<FakeCtl>(), "en", "");
  ASSERT_EQ(init.size(), 1u);
  EXPECT_NE(init[0].find(R"("version":"dev")"), std::string::npos) << init[0];
}

TEST(Bridge, CallsRunAtOnceAndTheEndOfInputWaitsForThem) {
  auto ctl = std::make_shared<FakeCtl>();
  std::mutex mu;
  std::condition_variable cv;
  bool secondDone = false;
  int outR = -1;
  // The slow call is sent first but waits for the fast one. If calls ran one after another, it
  // would wait for ever and the test would hang instead of failing.
  ctl->onCall = [&](const std::string& tool, const std::string& args) -> base::Result<CallResult> {
    if (tool == "slow") {
      // Finishes only after the second call has answered: its result is back and its line is
      // in the output (looked at without reading it).
      std::unique_lock l(mu);
      cv.wait(l, [&] { return secondDone; });
      // The flag is set inside Call, before the bridge writes that answer, so it does not prove
      // the line is out. Polling the pipe's read end for up to 10 s does, and leaves the data
      // there for serve to collect.
      pollfd p{outR, POLLIN, 0};
      EXPECT_EQ(::poll(&p, 1, 10'000), 1) << "the second call's answer was not written";
    } else {
      std::lock_guard l(mu);
      secondDone = true;
      cv.notify_all();
    }
    // The fast call reports isError true, so the test also sees the flag passed through from the
    // result.
    return CallResult{tool + ":" + args, tool == "fast"};
  };
  // The callback stores the read end before serving starts, so outR is set by the time a call
  // looks at it.
  auto out = serve(R"({"id":1,"method":"tools/call","params":{"name":"slow"}})"
                   "\n"
                   R"({"id":2,"method":"tools/call","params":{"name":"fast","arguments":null}})"
                   "\n",
                   ctl, "en", "1.2.3", [&](int fd) { outR = fd; });
  ASSERT_EQ(out.size(), 2u);
  // The fast answer comes first although it was asked second. "fast:null" shows that null
  // arguments are passed on as null, while "slow:" shows that missing ones arrive as an empty
  // string.
  EXPECT_EQ(out[0], R"({"jsonrpc":"2.0","id":2,"result":{"content":[{"text":"fast:null","type":"text"}],"isError":true}})");
  // The slow answer is there at all because Serve waits for running calls after the input has
  // ended.
  EXPECT_EQ(out[1], R"({"jsonrpc":"2.0","id":1,"result":{"content":[{"text":"slow:","type":"text"}],"isError":false}})");
}

TEST(Bridge, ToolListIsAskedOnceAndAgainAfterAFailure) {
  auto ctl = std::make_shared<FakeCtl>();
  // Needs no lock: the three requests are handled one after another on the reading thread, and
  // this test's thread is the one that runs Serve.
  bool fail = true;
  ctl->onTools = [&]() -> base::Result<std::string> {
    if (fail) {
      fail = false;
      return base::Fail(base::Error("lead tools are not available for this conversation"));
    }
    return std::string("[]");
  };
  const std::string ask = R"({"id":1,"method":"tools/list"})"
                          "\n";
  // The first request fails, the second asks again and succeeds, and the third is answered from
  // the stored list: three answers from two questions.
  auto out = serve(ask + ask + ask, ctl);
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0],
            R"({"jsonrpc":"2.0","id":1,"error":{"code":-32603,"message":"can't get the tool list from Orvane on this computer: lead tools are not available for this conversation"}})");
  // An empty list is a success and is kept like any other.
  EXPECT_EQ(out[1], R"({"jsonrpc":"2.0","id":1,"result":{"tools":[]}})");
  EXPECT_EQ(out[2], out[1]);
  EXPECT_EQ(ctl->toolAsks.load(), 2);
}

TEST(Bridge, OverlongLineEndsServingWithAnError) {
  ::signal(SIGPIPE, SIG_IGN);  // the feeder writes on after the reader has gone
  Pipe in, out;
  std::thread feed([&] {
    // One MiB over the limit and without a line feed, so Serve has to give up by length, not at
    // the end of a line.
    std::string big(17 * 1024 * 1024, 'x');
    size_t off = 0;
    while (off < big.size()) {
      ssize_t n = ::write(in.w, big.data() + off, big.size() - off);
      if (n <= 0) break;
      off += static_cast<size_t>(n);
    }
    in.close_w();
  });
  // Serve stops at 16 MiB with about 1 MiB unread, more than a pipe holds by default. The feeder
  // therefore stays blocked until the read end is closed, and joining it before that would hang.
  auto r = Serve(in.r, out.w, std::make_shared<FakeCtl>(), "", "en");
  ::close(in.r), in.r = -1;  // the feeder may still be blocked on a full pipe
  feed.join();
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("16 MiB"), std::string::npos);
}

// A stand-in for the server's control socket: records the lines of each connection and
// answers with `reply` (nothing when it is empty, holding the connection open).
class FakeCtlSocket {
 public:
  // Binding and listening are done before the thread starts, so a client can connect as soon as
  // the constructor returns, even if accept has not been reached yet.
  explicit FakeCtlSocket(std::string reply) : reply_(std::move(reply)) {
    char tmpl[] = "/tmp/mcplead-test-XXXXXX";
    // A fresh directory for each instance, so sockets of different tests cannot collide; the
    // destructor removes it.
    dir_ = ::mkdtemp(tmpl);
    path_ = dir_ + "/ctl.sock";
    fd_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::memcpy(a.sun_path, path_.c_str(), path_.size());
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(fd_, 8), 0);
    // Serves one connection at a time until accept fails, which the destructor brings about by
    // shutting the socket down.
    thread_ = std::thread([this] {
      for (;;) {
        int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        std::string got;
        char buf[4096];
        // The bridge sends its request in one write; read until the lines are complete.
        while (true) {
          ssize_t n = ::read(c, buf, sizeof buf);
          if (n <= 0) break;
          got.append(buf, static_cast<size_t>(n));
          // A tool list request is one line; a call is two, the token line and the body.
          size_t need = got.rfind("mcp-tools ", 0) == 0 ? 1 : 2;
          if (static_cast<size_t>(std::count(got.begin(), got.end(), '\n')) >= need) break;
        }
        {
          // Recorded before the reply is sent, so a client that has its answer can rely on seen()
          // holding the request.
          std::lock_guard l(mu_);
          seen_.push_back(got);
        }
        if (!reply_.empty()) {
          std::string line = reply_ + "\n";
          (void)!::write(c, line.data(), line.size());
          ::close(c);
        } else {
          // Closing here would give the client an end of file; keeping the descriptor makes it run
          // into its time-out.
          held_.push_back(c);
        }
      }
    });
  }
  ~FakeCtlSocket() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    // The thread is joined before held_ is read, so no lock is needed for it, and before the
    // directory is removed.
    thread_.join();
    for (int c : held_) ::close(c);
    std::filesystem::remove_all(dir_);
  }
  const std::string& path() const { return path_; }
  // Returns a copy made under the lock, since the thread may add to the list at the same time.
  std::vector<std::string> seen() {
    std::lock_guard l(mu_);
    return seen_;
  }

 private:
  std::string reply_, dir_, path_;
  int fd_ = -1;
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::string> seen_;
  std::vector<int> held_;
};

// Sends one call through the whole bridge and returns the text the agent would see. It is meant
// for calls that fail, as it expects isError to be true. A time-out of 0 selects SocketCtl's
// default of 70 s.
std::string callText(const std::string& socketPath, const std::string& locale, std::chrono::milliseconds timeout = 0ms) {
  auto ctl = std::make_shared<SocketCtl>();
  ctl->Path = socketPath;
  ctl->Token = "tok";
  ctl->Timeout = timeout;
  auto out = serve(R"({"id":9,"method":"tools/call","params":{"name":"zz"}})"
                   "\n",
                   ctl, locale);
  EXPECT_EQ(out.size(), 1u);
  if (out.empty()) return "";
  auto v = json::parse(out[0]);
  EXPECT_TRUE(v.at("result").at("isError").as_bool());
  return std::string(v.at("result").at("content").at(0).at("text").as_string());
}

TEST(SocketBridge, SendsTheTokenAndBodyAndTakesTheReply) {
  FakeCtlSocket srv(R"({"text":"done","isError":false})");
  SocketCtl c;
  c.Path = srv.path();
  c.Token = "abc";
  // Blank arguments must go out as an empty object, which the first expected request below shows.
  auto r = c.Call("zz", "  ");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->text, "done");
  EXPECT_FALSE(r->isError);
  // A line feed in the tool name has to be escaped, since the body is a single line. The one in
  // the arguments is already an escape in the JSON text and passes through unchanged.
  auto r2 = c.Call("x\ny", R"({"k":"v\n"})");
  ASSERT_TRUE(r2);
  auto seen = srv.seen();
  // Two calls, two recorded connections: each request opens its own and repeats the token line.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0], "mcp abc\n{\"tool\":\"zz\",\"args\":{}}\n");
  EXPECT_EQ(seen[1], "mcp abc\n{\"tool\":\"x\\ny\",\"args\":{\"k\":\"v\\n\"}}\n");
}

TEST(SocketBridge, ToolListReplies) {
  struct Case {
    const char* reply;
    const char* want;  // the list, or the error text
    bool ok;
  };
  // An array that parses is returned as its own text, and a non-empty error is passed on word for
  // word. The other replies are quoted in a general message, among them "[broken", which starts
  // like a list but does not parse, and an empty error, which tells nothing.
  const Case cases[] = {
      {R"([{"name":"a"}])", R"([{"name":"a"}])", true},
      {R"({"error":"lead tools are not available for this conversation"})",
       "lead tools are not available for this conversation", false},
      {"unknown", R"(unexpected reply from Orvane: "unknown")", false},
      {"[broken", R"(unexpected reply from Orvane: "[broken")", false},
      {R"({"error":""})", R"(unexpected reply from Orvane: "{\"error\":\"\"}")", false},
  };
  for (const auto& c : cases) {
    FakeCtlSocket srv(c.reply);
    SocketCtl ctl;
    ctl.Path = srv.path();
    ctl.Token = "t";
    auto r = ctl.Tools();
    EXPECT_EQ(r.has_value(), c.ok) << c.reply;
    EXPECT_EQ(r ? *r : r.error().message(), c.want);
    if (!r) {
      // A reply did come, so none of these count as not sent. That includes "unknown", which only
      // Call treats that way.
      EXPECT_FALSE(r.error().is(ErrNotSent)) << c.reply;
    }
    // Exactly one request was seen: a bad reply is not followed by a retry.
    ASSERT_EQ(srv.seen().size(), 1u);
    EXPECT_EQ(srv.seen()[0], "mcp-tools t\n");
  }
}

TEST(SocketBridge, FailuresTellNotSentFromUnknown) {
  // Both texts are spelled out because the constants are private to mcplead.cpp, so a change of
  // wording has to be made in both places.
  const std::string notSentEn =
      "Can't reach Orvane on this computer (it may be restarting), so nothing was done. Try again in a moment; if it "
      "keeps failing, assign work by writing @name in your report instead.";
  const std::string unknownEn =
      "Orvane on this computer didn't answer in time, so it's unknown whether this went through. Before retrying, check "
      "with group_info / member_peek so you don't create the same member or assign the same work twice.";
  {
    // "unknown" means the command was not recognised, so the agent is told that nothing was done.
    FakeCtlSocket old("unknown");
    EXPECT_EQ(callText(old.path(), "en"), notSentEn);
  }
  {
    // Any other odd reply leaves the outcome open. The locale "ja" shows that a language other
    // than Chinese gets the English text.
    FakeCtlSocket odd("what?");
    EXPECT_EQ(callText(odd.path(), "ja"), unknownEn);
  }
  {
    // An empty reply makes the fake hold the connection. The 200 ms limit spares the test the
    // default of 70 s.
    FakeCtlSocket silent("");
    EXPECT_EQ(callText(silent.path(), "en", 200ms), unknownEn);
  }
  // The directory does not exist, so connecting fails before anything is sent.
  const std::string missing = "/tmp/mcplead-no-such-dir/ctl.sock";
  EXPECT_EQ(callText(missing, "en"), notSentEn);
  // Covers an empty locale, a longer tag and upper case. Only the opening of the text is compared.
  for (const char* zh : {"", "zh-Hans", "ZH"}) EXPECT_EQ(callText(missing, zh).rfind("连不上这台电脑上的 Orvane", 0), 0u) << zh;

  SocketCtl c;
  // The same failure without the bridge around it: the error must carry the ErrNotSent id, which
  // picks the agent's text, and its name in front of the cause.
  c.Path = missing;
  auto r = c.Call("x", "{}");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(ErrNotSent));
  EXPECT_EQ(r.error().message().rfind("the request never reached Orvane: ", 0), 0u) << r.error().message();
}

TEST(Main, RefusesAMissingOrMalformedEnvironment) {
  struct Case {
    std::map<std::string, std::string> env;
    std::string err;
  };
  const std::string unset =
      "zvt mcp-lead: ORVANE_LEAD_TOKEN and ORVANE_CTL are not set. This is the MCP server Orvane starts for the lead of "
      "a group chat; it is not meant to be run by hand.\n";
  // Values that are blank after trimming count as unset, so " \n" gives the first message.
  // Whitespace inside the token survives the trimming and is malformed, whether a space or a tab.
  const Case cases[] = {
      {{}, unset},
      {{{"ORVANE_LEAD_TOKEN", "t"}, {"ORVANE_CTL", "  "}}, unset},
      {{{"ORVANE_LEAD_TOKEN", " \n"}, {"ORVANE_CTL", "/x"}}, unset},
      {{{"ORVANE_LEAD_TOKEN", "a b"}, {"ORVANE_CTL", "/x"}}, "zvt mcp-lead: ORVANE_LEAD_TOKEN is malformed\n"},
      {{{"ORVANE_LEAD_TOKEN", "a\tb"}, {"ORVANE_CTL", "/x"}}, "zvt mcp-lead: ORVANE_LEAD_TOKEN is malformed\n"},
  };
  for (const auto& c : cases) {
    // Nothing is written to in and its write end stays open, so Main has to refuse before it
    // reads; otherwise the test would block.
    Pipe in, out, err;
    auto env = [&](const char* k) {
      // An absent variable is given as an empty string, which Main treats like a blank one.
      auto it = c.env.find(k);
      return it == c.env.end() ? std::string() : it->second;
    };
    EXPECT_EQ(Main("1", in.r, out.w, err.w, env), 2);
    EXPECT_EQ(err.drain(), c.err);
    // Output must stay empty even when Main refuses, since that stream carries protocol lines.
    EXPECT_EQ(out.drain(), "");
  }
}

}  // namespace
}  // namespace zvt::mcplead
