/*
 * Serves and calls a Unix stream socket that takes one request per connection and answers with a
 * line of text. serveCtl accepts on a detached thread and hands each connection to a task;
 * serveCtlConn reads the first line, picks a branch by its leading word and writes the reply
 * within a time limit. The work behind several words comes from handlers that the setCtl functions
 * put into one shared, mutex-guarded set; until then the reply says the program is starting or,
 * for status, not ready. ctlRequest is the client end and uses the same line reader. The status
 * encoder and decoder must agree on member names.
 */
#include "zvt/ctlsock.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <boost/json.hpp>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "base/file.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "base/strings.hpp"
#include "server/rtc/module.hpp"
#include "server/window/update/selfupdate.hpp"
#include "zvt/main.hpp"
#include "zvt/version.hpp"
#include "base/workers.hpp"

namespace zvt::cli {

// Connections read these limits without a lock, so change them before a client connects.
CtlTimeouts g_ctlTimeouts;

namespace {

using Clock = std::chrono::steady_clock;

// An empty function means "not registered yet". Each user copies its handler under mu and calls
// the copy after unlocking, so a slow handler holds up neither registration nor other connections.
// A copy can therefore still be running after its slot was replaced.
struct Slots {
  std::mutex mu;
  StatusFiller status;
  OverviewFunc overview;
  CallFunc call;
  LeadCallFunc lead_call;
  LeadListFunc lead_list;
};
Slots& slots() {
  static Slots* s = new Slots();  // used by connection tasks until the process ends
  return *s;
}

const char* const kStarting =
    "Orvane on this computer is still starting up, so nothing was done; try again in a moment.";
// Counts all bytes of a connection, not of one line: the two lines of an mcp request share it.
constexpr size_t kReadLimit = 8 * 1024 * 1024;

// Reads lines from one connection within a deadline and a limit on all bytes read.
class LineReader {
 public:
  LineReader(int fd, Clock::time_point deadline) : fd_(fd), deadline_(deadline) {}
  void set_deadline(Clock::time_point d) { deadline_ = d; }

  // Up to and including the first "\n"; on end of data, the deadline or the limit, what came.
  std::string read_line() {
    // The buffer is searched before the socket is touched. If "mcp tok\n{...}\n" arrives in one
    // read, the first call returns "mcp tok\n" and the second finds its line already here, without
    // a poll that might wait for data that never comes.
    for (;;) {
      size_t nl = buf_.find('\n');
      if (nl != std::string::npos) {
        std::string line = buf_.substr(0, nl + 1);
        buf_.erase(0, nl + 1);
        return line;
      }
      // Tested after the search, so lines already buffered are still handed out after end of data
      // or at the limit.
      if (done_ || total_ >= kReadLimit) break;
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - Clock::now()).count();
      if (left <= 0) break;
      pollfd p{fd_, POLLIN, 0};
      // Waits at most a second per round, which keeps the cast to int in range; the loop then
      // checks the deadline again.
      int rc = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 1000)));
      if (rc < 0 && errno != EINTR) break;
      if (rc <= 0) continue;
      char chunk[4096];
      // Shrinks the last read so that total_ can reach the limit but not pass it; this also keeps
      // the subtraction from wrapping.
      size_t want = std::min(sizeof chunk, kReadLimit - total_);
      ssize_t n = ::read(fd_, chunk, want);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) {
        done_ = true;
        break;
      }
      total_ += static_cast<size_t>(n);
      buf_.append(chunk, static_cast<size_t>(n));
    }
    std::string rest = std::move(buf_);
    // A moved-from string has unspecified contents; clearing it keeps old bytes out of the next
    // call.
    buf_.clear();
    return rest;
  }

 private:
  int fd_;
  Clock::time_point deadline_;
  std::string buf_;
  size_t total_ = 0;
  bool done_ = false;
};

// Sends the line and its newline, going on after partial sends. Failure is not reported: once the
// deadline has passed or the peer is gone, the rest is dropped. The time is checked before the
// first byte, so a late reply is not sent at all.
void write_reply(int fd, const std::string& line, Clock::time_point deadline) {
  std::string data = line + "\n";
  size_t off = 0;
  while (off < data.size()) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return;
    pollfd p{fd, POLLOUT, 0};
    if (::poll(&p, 1, static_cast<int>(std::min<long long>(left, 1000))) <= 0) continue;
    // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error; without it SIGPIPE could
    // end the whole process.
    ssize_t n = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return;
    off += static_cast<size_t>(n);
  }
}

std::string frames_json(const std::vector<protocol::Outbound>& frames) {
  std::string out = "[";
  for (size_t i = 0; i < frames.size(); ++i) {
    if (i) out += ',';
    protocol::append_json(out, frames[i]);
  }
  out += "]";
  return out;
}

std::string handle_call(const std::string& text) {
  CallFunc call;
  {
    std::lock_guard lk(slots().mu);
    call = slots().call;
  }
  // Checked before the text is parsed, so even a malformed call gets "starting" until a handler is
  // registered.
  if (!call) return "starting";
  auto in = protocol::from_json<protocol::Inbound>(text);
  // An object without a type, such as {}, is turned down here and does not reach the handler. The
  // error goes out as an array of one frame, the same shape as a normal answer.
  if (!in || in->type.empty()) {
    // The desktop app shows the key as it is.
    protocol::Outbound e;
    e.type = "error";
    e.MsgKey = "请求格式不对";
    e.message = "请求格式不对";
    return frames_json({e});
  }
  return frames_json(call(*in));
}

std::string lead_reply_json(const LeadReply& r) {
  std::string out;
  base::JsonWriter w(out);
  w.begin_object();
  w.field("text", r.text);
  w.field("isError", r.isError);
  w.end_object();
  return out;
}

std::string error_object(const std::string& text) {
  std::string out;
  base::JsonWriter w(out);
  w.begin_object();
  w.field("error", text);
  w.end_object();
  return out;
}

// The raw text of the top-level member `name` of a JSON object (already known to parse).
std::string raw_member(std::string_view s, std::string_view name) {
  size_t i = 0;
  auto ws = [&] {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) ++i;
  };
  // A backslash skips two characters, so an escaped quote does not end the string.
  auto skip_string = [&] {
    ++i;  // opening quote
    while (i < s.size() && s[i] != '"') i += s[i] == '\\' ? 2 : 1;
    ++i;
  };
  // Moves i past one value. In [1, "}"] the depth goes to 1 at the bracket, the string is skipped
  // whole so its brace is not counted, and the closing bracket brings the depth back to 0. A
  // number or literal ends at a comma or closing bracket at depth 0, which is left for the outer
  // loop.
  auto skip_value = [&] {
    if (s[i] == '"') return skip_string();
    int depth = 0;
    while (i < s.size()) {
      char c = s[i];
      if (c == '"') {
        skip_string();
        continue;
      }
      if (c == '{' || c == '[') ++depth;
      if (c == '}' || c == ']') {
        if (depth == 0) return;
        --depth;
        ++i;
        if (depth == 0) return;
        continue;
      }
      if (c == ',' && depth == 0) return;
      ++i;
    }
  };
  ws();
  if (i >= s.size() || s[i] != '{') return "";
  ++i;
  std::string found;  // the last member of that name wins, as in decoding
  for (;;) {
    ws();
    if (i >= s.size() || s[i] != '"') return found;
    size_t k0 = i;
    skip_string();
    std::string key;
    boost::system::error_code ec;
    auto kv = boost::json::parse(s.substr(k0, i - k0), ec);
    if (!ec && kv.is_string()) key = std::string(kv.get_string());
    ws();
    ++i;  // colon
    ws();
    size_t v0 = i;
    skip_value();
    // A number or literal is scanned up to the comma or brace, so blanks before that would
    // otherwise stay in the result.
    std::string_view raw = base::trim_space(s.substr(v0, i - v0));
    if (base::ascii_lower(key) == name) found = std::string(raw);
    ws();
    if (i >= s.size() || s[i] != ',') return found;
    ++i;
  }
}

std::string handle_mcp(const std::string& token, const std::string& line) {
  LeadCallFunc call;
  {
    std::lock_guard lk(slots().mu);
    call = slots().lead_call;
  }
  if (!call) return lead_reply_json({kStarting, true});
  boost::system::error_code ec;
  auto v = boost::json::parse(line, ec);
  std::string tool, args;
  if (!ec && v.is_object()) {
    // Goes through all members because the key may be in any letter case. A null tool counts as
    // absent, and a value of another type sets ec, which rejects the whole request below.
    for (const auto& kv : v.get_object()) {
      std::string k = base::ascii_lower(kv.key());
      if (k == "tool" && kv.value().is_string()) tool = std::string(kv.value().get_string());
      else if (k == "tool" && !kv.value().is_null()) ec = boost::json::error::not_string;
    }
  }
  if (ec || !v.is_object() || tool.empty()) {
    return lead_reply_json(
        {"bad request: the line after \"mcp <token>\" must be {\"tool\":...,\"args\":{...}}", true});
  }
  // The arguments go on exactly as the client wrote them.
  args = raw_member(line, "args");
  return lead_reply_json(call(token, tool, args));
}

std::string handle_mcp_tools(const std::string& token) {
  LeadListFunc list;
  {
    std::lock_guard lk(slots().mu);
    list = slots().lead_list;
  }
  if (!list) return error_object(kStarting);
  auto r = list(token);
  if (!r) return error_object(r.error().message());
  // Passed on unchanged, so the handler must return its JSON on one line: ctlRequest stops at the
  // first newline.
  return *r;
}

std::string handle_overview() {
  OverviewFunc f;
  {
    std::lock_guard lk(slots().mu);
    f = slots().overview;
  }
  if (!f) return "starting";
  return f();
}

}  // namespace

// Owns fd and closes it at the end of each branch. The limits bound reading and writing, not the
// handler: a call that works for 91 s against a limit of 90 s still finishes, but its reply is
// dropped.
void serveCtlConn(int fd, const std::function<void()>& cancel) {
  auto start = Clock::now();
  LineReader r(fd, start + g_ctlTimeouts.first);
  // Trimming comes before the prefix tests, so "call " with nothing behind it becomes "call",
  // matches no prefix and is answered "unknown".
  std::string line(base::trim_space(r.read_line()));
  auto now = Clock::now();
  auto after = [&](std::string_view prefix) { return line.rfind(prefix, 0) == 0; };
  if (after("call ")) {
    auto d = now + g_ctlTimeouts.call;
    write_reply(fd, handle_call(line.substr(5)), d);
  } else if (after("mcp ")) {
    auto d = now + g_ctlTimeouts.lead;
    // Without the new deadline the second line would have to arrive in what is left of the first
    // line's limit.
    r.set_deadline(d);
    std::string second = r.read_line();
    write_reply(fd, handle_mcp(std::string(base::trim_space(line.substr(4))), second), d);
  } else if (after("mcp-tools ")) {
    write_reply(fd, handle_mcp_tools(std::string(base::trim_space(line.substr(10)))), now + g_ctlTimeouts.lead);
  } else {
    // These words share one limit for request and reply, counted from the start. With 5 s, a line
    // completed after 4.9 s leaves 0.1 s for the answer.
    auto d = start + g_ctlTimeouts.first;
    if (line == "ping") {
      write_reply(fd, "zvt " + Version() + " pid=" + std::to_string(::getpid()), d);
    } else if (line == "status") {
      write_reply(fd, encodeDaemonStatus(currentDaemonStatus()), d);
    } else if (line == "overview") {
      write_reply(fd, handle_overview(), d);
    } else if (line == "shutdown") {
      // The reply goes out before cancel, so the client gets its answer before the shutdown
      // begins.
      write_reply(fd, "ok", d);
      if (cancel) cancel();
    } else if (line == "update-ack") {
      // Clears the flag that the status reply reports as updateRequested.
      window::updateRequested().store(false);
      write_reply(fd, "ok", d);
    } else {
      write_reply(fd, "unknown", d);
    }
  }
  ::close(fd);
}

// Registering a filler also makes the status ready: currentDaemonStatus sets that flag when this
// slot is filled.
void setCtlStatus(StatusFiller f) {
  std::lock_guard lk(slots().mu);
  slots().status = std::move(f);
}
void setCtlOverview(OverviewFunc f) {
  std::lock_guard lk(slots().mu);
  slots().overview = std::move(f);
}
void setCtlCall(CallFunc f) {
  std::lock_guard lk(slots().mu);
  slots().call = std::move(f);
}
void setCtlLead(LeadCallFunc call, LeadListFunc list) {
  std::lock_guard lk(slots().mu);
  slots().lead_call = std::move(call);
  slots().lead_list = std::move(list);
}

// Writes members in a fixed order. Empty strings and a false updateRequested are left out, which
// loses nothing because the decoder keeps the defaults for missing members; numbers and the other
// flags are written even when zero or false.
std::string encodeDaemonStatus(const daemonStatus& s) {
  std::string out;
  base::JsonWriter w(out);
  w.begin_object();
  w.field("version", s.version);
  w.field("pid", s.pid);
  w.field("startedAt", s.startedAt);
  w.field("ready", s.ready);
  if (!s.mode.empty()) w.field("mode", s.mode);
  if (!s.addr.empty()) w.field("addr", s.addr);
  if (!s.lanAddr.empty()) w.field("lanAddr", s.lanAddr);
  if (!s.relay.empty()) w.field("relay", s.relay);
  w.field("clients", s.clients);
  w.field("windows", s.windows);
  w.field("running", s.running);
  w.field("bgWindows", s.bgWindows);
  w.field("updateIdle", s.updateIdle);
  if (!s.updateBlockedBy.empty()) w.field("updateBlockedBy", s.updateBlockedBy);
  if (!s.webrtcOff.empty()) w.field("webrtcOff", s.webrtcOff);
  w.field("keepAwake", s.keepAwake);
  if (!s.awake.empty()) w.field("awake", s.awake);
  w.field("appManaged", s.appManaged);
  if (s.updateRequested) w.field("updateRequested", true);
  if (!s.screenRecording.empty()) w.field("screenRecording", s.screenRecording);
  if (!s.accessibility.empty()) w.field("accessibility", s.accessibility);
  w.end_object();
  return out;
}

// Ignores unknown members and letter case in names, and keeps the default for a missing or null
// member. A wrong type rejects the whole record: {"pid":null} gives pid 0, {"pid":"7"} gives
// nullopt. The names compared below must be all lower case, since k is lowered.
std::optional<daemonStatus> decodeDaemonStatus(const std::string& text) {
  boost::system::error_code ec;
  auto v = boost::json::parse(text, ec);
  if (ec || !v.is_object()) return std::nullopt;
  daemonStatus s;
  for (const auto& kv : v.get_object()) {
    const std::string k = base::ascii_lower(kv.key());
    const auto& val = kv.value();
    auto str = [&](std::string& into) {
      if (val.is_string()) into = std::string(val.get_string());
      return val.is_string() || val.is_null();
    };
    // Boost.JSON stores an integer as uint64 when it is too large for int64. A number with a
    // fraction, even 3.0, is a double and is refused.
    auto num = [&](int64_t& into) {
      if (val.is_int64()) into = val.get_int64();
      else if (val.is_uint64()) into = static_cast<int64_t>(val.get_uint64());
      else if (!val.is_null()) return false;
      return true;
    };
    auto flag = [&](bool& into) {
      if (val.is_bool()) into = val.get_bool();
      return val.is_bool() || val.is_null();
    };
    bool ok = true;
    if (k == "version") ok = str(s.version);
    else if (k == "pid") ok = num(s.pid);
    else if (k == "startedat") ok = num(s.startedAt);
    else if (k == "ready") ok = flag(s.ready);
    else if (k == "mode") ok = str(s.mode);
    else if (k == "addr") ok = str(s.addr);
    else if (k == "lanaddr") ok = str(s.lanAddr);
    else if (k == "relay") ok = str(s.relay);
    else if (k == "clients") ok = num(s.clients);
    else if (k == "windows") ok = num(s.windows);
    else if (k == "running") ok = num(s.running);
    else if (k == "bgwindows") ok = num(s.bgWindows);
    else if (k == "updateidle") ok = flag(s.updateIdle);
    else if (k == "updateblockedby") ok = str(s.updateBlockedBy);
    else if (k == "webrtcoff") ok = str(s.webrtcOff);
    else if (k == "keepawake") ok = flag(s.keepAwake);
    else if (k == "awake") ok = str(s.awake);
    else if (k == "appmanaged") ok = flag(s.appManaged);
    else if (k == "updaterequested") ok = flag(s.updateRequested);
    else if (k == "screenrecording") ok = str(s.screenRecording);
    else if (k == "accessibility") ok = str(s.accessibility);
    if (!ok) return std::nullopt;
  }
  return s;
}

daemonStatus currentDaemonStatus() {
  daemonStatus s;
  s.version = Version();
  s.pid = ::getpid();
  s.startedAt = ProcessStartUnixMillis();
  const char* am = std::getenv("ZVT_APP_MANAGED");
  s.appManaged = am != nullptr && std::string(am) == "1";
  s.updateRequested = window::updateRequested().load();
  s.webrtcOff = rtc::WebRTCOffReason();
  StatusFiller f;
  {
    std::lock_guard lk(slots().mu);
    f = slots().status;
  }
  if (f) {
    // Set before the filler runs, so the filler can still change it, as it can the members filled
    // in above. It runs without the lock held.
    s.ready = true;
    f(s);
  }
  return s;
}

// The socket sits beside the state file: /x/state.json gives /x/ctl.sock. An empty state path
// gives a name relative to the working directory.
std::string ctlSocketPath(const Config& c) {
  std::string dir = c.StatePath.empty() ? "." : base::dir_name(c.StatePath);
  if (c.StatePath.empty()) return "ctl.sock";
  return base::path_join(dir, "ctl.sock");
}

base::Result<int> listenCtl(const std::string& path) {
  sockaddr_un a{};
  // Equal length is refused too, because the zeroed array must keep one byte for the terminator:
  // with 108 bytes, 107 characters fit.
  if (path.size() >= sizeof a.sun_path) return base::Failf("listen unix {}: path too long", path);
  a.sun_family = AF_UNIX;
  std::memcpy(a.sun_path, path.c_str(), path.size());
  ::unlink(path.c_str());
  // The unlink has to precede bind, which fails with EADDRINUSE while any file has that name, even
  // one left by a dead process.
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::Fail(base::ErrnoError("socket", errno));
  // Owner-only from the first moment the file exists.
  mode_t old = ::umask(0177);
  int rc = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  // Kept at once because later calls may overwrite errno; if bind worked and listen failed, it is
  // taken again below.
  int e = errno;
  ::umask(old);
  if (rc != 0 || ::listen(fd, 64) != 0) {
    if (rc == 0) e = errno;
    ::close(fd);
    return base::Fail(base::ErrnoError("listen unix " + path, e));
  }
  ::chmod(path.c_str(), 0600);
  return fd;
}

// The thread is detached and each connection holds a copy of `cancel`, so whatever that refers to
// must outlive both.
void serveCtl(int listen_fd, std::function<void()> cancel) {
  std::thread([listen_fd, cancel = std::move(cancel)] {
    for (;;) {
      int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        // Neither error concerns the listener: a signal interrupted the wait, or a client left
        // before it was accepted.
        if (errno == EINTR || errno == ECONNABORTED) continue;
        return;  // the listener was closed
      }
      // No thread to be had: this connection is refused, the server goes on.
      if (!base::try_go([fd, cancel] { serveCtlConn(fd, cancel); })) ::close(fd);
    }
  }).detach();
}

// `line` may contain a newline, which is how an mcp request sends its second line. False does not
// prove that nothing was done: the server may have acted on a request whose reply did not arrive
// in time.
std::pair<std::string, bool> ctlRequest(const std::string& path, const std::string& line) {
  sockaddr_un a{};
  if (path.size() >= sizeof a.sun_path) return {"", false};
  a.sun_family = AF_UNIX;
  std::memcpy(a.sun_path, path.c_str(), path.size());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return {"", false};
  // A Unix socket connects at once or fails; the 2 s limit matters only for a full backlog.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return {"", false};
  }
  // Enforced by the reader below; the send loop does not look at it.
  auto deadline = Clock::now() + std::chrono::seconds(5);
  std::string data = line + "\n";
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
    if (n <= 0) {
      ::close(fd);
      return {"", false};
    }
    off += static_cast<size_t>(n);
  }
  LineReader r(fd, deadline);
  std::string reply = r.read_line();
  ::close(fd);
  // Empty means that not even a newline came. A blank reply line still counts as an answer and
  // returns an empty string with true.
  if (reply.empty()) return {"", false};
  return {std::string(base::trim_space(reply)), true};
}

// False also stands for "no server answered" and "the reply could not be decoded"; callers cannot
// tell these apart.
bool appManagedDaemon(const Config& c) {
  auto [reply, ok] = ctlRequest(ctlSocketPath(c), "status");
  if (!ok) return false;
  auto s = decodeDaemonStatus(reply);
  return s && s->appManaged;
}

}  // namespace zvt::cli
