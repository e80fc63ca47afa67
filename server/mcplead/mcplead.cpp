/*
 * Relays newline-delimited JSON-RPC from one descriptor to a Unix control socket and writes the
 * answers to another. Main checks the environment and runs Serve, which cuts the input into lines
 * and passes them to Server::handle on the reading thread. A tool call moves to a task of its own,
 * so later lines are answered while it runs and answers can come back in another order. The reader
 * and the tasks share one State, whose locks keep output lines whole and whose counter lets the
 * end of input wait for running calls. Failures split into those marked ErrNotSent, reported as
 * nothing done, and the rest, reported as outcome unknown.
 */
#include "server/mcplead/mcplead.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <boost/json.hpp>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "base/json.hpp"
#include "base/strings.hpp"
#include "base/workers.hpp"

namespace zvt::mcplead {

namespace json = boost::json;
using Clock = std::chrono::steady_clock;

namespace {

// Bounds the wait for a connection alone. The time for sending and reading starts after it, so
// with the defaults a request can last about 3 s + 70 s.
constexpr auto kConnectLimit = std::chrono::seconds(3);
constexpr auto kDefaultTimeout = std::chrono::seconds(70);
constexpr size_t kFirstBuffer = 64 * 1024;
// Caps both directions: an unfinished input line in Serve and an unfinished reply in roundTrip.
constexpr size_t kMaxLine = 16 * 1024 * 1024;
constexpr const char* kDefaultProtocol = "2025-06-18";
// A version from this list is echoed back at initialize; any other request gets kDefaultProtocol,
// which therefore has to be in the list itself.
constexpr const char* kProtocols[] = {"2024-11-05", "2025-03-26", "2025-06-18", "2025-11-25"};

// The two pairs of texts give different advice. These go with ErrNotSent and invite a retry; the
// kNoAnswer texts go with all other errors and ask for a look first, because the request may have
// been carried out.
const char* const kNotSentZh =
    "连不上这台电脑上的 Orvane(它可能正在重启),这次什么都没做。过一会儿再试;一直不行就改用在汇报里写 @名字 派活。";
const char* const kNotSentEn =
    "Can't reach Orvane on this computer (it may be restarting), so nothing was done. Try again in a moment; if it "
    "keeps failing, assign work by writing @name in your report instead.";
const char* const kNoAnswerZh =
    "这台电脑上的 Orvane 没有及时回话,不知道这次做成没有。重做之前先用 group_info / member_peek 看一眼,别重复建成员、重复派活。";
const char* const kNoAnswerEn =
    "Orvane on this computer didn't answer in time, so it's unknown whether this went through. Before retrying, check "
    "with group_info / member_peek so you don't create the same member or assign the same work twice.";

bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The raw text of every top-level member of a JSON object, keyed by the lower-cased name (the
// last of a name wins, as when decoding). Meant for text known to parse; on any other text it
// stops where the text stops making sense.
std::map<std::string, std::string> raw_members(std::string_view s) {
  // Raw text is kept so that ids and arguments travel on exactly as they were written, spacing and
  // number forms included. Lower-casing puts "ID" and "id" in one entry.
  std::map<std::string, std::string> out;
  size_t i = 0;
  auto ws = [&] {
    while (i < s.size() && is_ws(s[i])) ++i;
  };
  // Starts on the opening quote and ends past the closing one. A backslash takes the next
  // character with it, so \" does not end the string. In text that breaks off after a backslash
  // the step of two overshoots, and the min brings i back to the end, which the later substr calls
  // rely on.
  auto skip_string = [&] {
    ++i;
    while (i < s.size() && s[i] != '"') i += s[i] == '\\' ? 2 : 1;
    i = std::min(i + 1, s.size());
  };
  // Moves i past one value. Both kinds of bracket share one counter, and strings are skipped
  // whole: in {"b":"}"} the quoted brace is not counted, and the last brace takes depth from 1 to
  // 0 and ends the value.
  auto skip_value = [&] {
    int depth = 0;
    while (i < s.size()) {
      char c = s[i];
      if (c == '"') {
        skip_string();
        if (depth == 0) return;
        continue;
      }
      if (c == '{' || c == '[') ++depth;
      else if (c == '}' || c == ']') {
        // A closing bracket at depth 0 belongs to the enclosing object and ends a scalar: in
        // {"id":7} the value is 7 and i stays on the brace.
        if (depth == 0) return;
        if (--depth == 0) {
          ++i;
          return;
        }
      } else if (depth == 0 && (c == ',' || is_ws(c))) {
        return;
      }
      ++i;
    }
  };
  ws();
  if (i >= s.size() || s[i] != '{') return out;
  ++i;
  for (;;) {
    ws();
    if (i >= s.size() || s[i] != '"') return out;
    size_t k0 = i;
    skip_string();
    std::string key;
    boost::system::error_code ec;
    auto kv = json::parse(s.substr(k0, i - k0), ec);
    if (!ec && kv.is_string()) key = base::ascii_lower(std::string_view(kv.get_string()));
    ws();
    if (i >= s.size() || s[i] != ':') return out;
    ++i;
    ws();
    size_t v0 = i;
    skip_value();
    out[key] = std::string(s.substr(v0, i - v0));
    ws();
    // The normal end also leaves here: after the last member comes a closing brace, not a comma.
    if (i >= s.size() || s[i] != ',') return out;
    ++i;
  }
}

// The counterpart of raw_members for a parsed object. The loop runs to the end so that the last
// spelling of a name wins here too; otherwise the two lookups could pick different members of one
// message. The name passed in must already be lower-case, and the pointer is valid only while the
// object lives.
const json::value* member(const json::object& o, std::string_view lowered) {
  const json::value* found = nullptr;
  for (const auto& kv : o)
    if (base::ascii_lower(std::string_view(kv.key())) == lowered) found = &kv.value();
  return found;
}

std::string quote80(std::string_view s) { return base::quote(base::truncate_runes(s, 80)); }

// Loops because one write may take only part of the data. A failure other than an interrupted call
// ends the loop unreported, so a return does not prove delivery.
void write_all(int fd, std::string_view data) {
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    off += static_cast<size_t>(n);
  }
}

std::string error_text(const base::Error& e) { return e.message(); }

}  // namespace

// The id lets State::call recognise the error with is(); the name in front makes the message read
// "the request never reached Orvane: " and then the cause.
base::Error notSentErr(std::string_view cause) {
  return base::Error(ErrNotSent, std::string(ErrNotSent.name) + ": " + std::string(cause));
}

bool zhLocale(std::string_view locale) {
  std::string l = base::ascii_lower(locale);
  return l.empty() || l.rfind("zh", 0) == 0;
}

// ---- the socket side ----

base::Result<std::string> SocketCtl::roundTrip(const std::vector<std::string>& lines) {
  // The kind of error follows the progress made. Until the last byte is handed to the socket,
  // failures go through notSentErr; after that they are plain errors, since the server may already
  // have acted. Keep this split when adding a return.
  sockaddr_un a{};
  // The >= leaves room for the terminating zero, which comes from the zeroed struct because memcpy
  // copies the path without it.
  if (Path.size() >= sizeof a.sun_path) return base::Fail(notSentErr("dial unix " + Path + ": path too long"));
  a.sun_family = AF_UNIX;
  std::memcpy(a.sun_path, Path.c_str(), Path.size());
  // Non-blocking, so that waiting happens in poll, where it can be limited.
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return base::Fail(notSentErr(base::ErrnoError("dial unix " + Path, errno).message()));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    int e = errno;
    if (e != EINPROGRESS && e != EAGAIN) return base::Fail(notSentErr(base::ErrnoError("dial unix " + Path, e).message()));
    // The connection is still being made. The socket also becomes writable when connecting fails,
    // so a successful poll is not enough and SO_ERROR is read for the real outcome.
    pollfd p{fd, POLLOUT, 0};
    int rc = ::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(kConnectLimit).count()));
    int soerr = 0;
    socklen_t len = sizeof soerr;
    if (rc <= 0) return base::Fail(notSentErr("dial unix " + Path + ": i/o timeout"));
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &len);
    if (soerr != 0) return base::Fail(notSentErr(base::ErrnoError("dial unix " + Path, soerr).message()));
  }
  // One deadline covers sending and reading together, so a peer that trickles bytes cannot extend
  // it. A Timeout of 0 gives 70 s, one of 200 ms gives 200 ms.
  const auto deadline = Clock::now() + (Timeout.count() > 0 ? Timeout : std::chrono::milliseconds(kDefaultTimeout));
  // Clamped at 0 because poll takes a negative time-out as waiting without limit.
  auto left_ms = [&] {
    return static_cast<int>(
        std::max<long long>(0, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count()));
  };

  std::string data;
  for (const auto& l : lines) data += l + "\n";
  size_t off = 0;
  while (off < data.size()) {
    // MSG_NOSIGNAL turns a closed peer into an EPIPE error; without it SIGPIPE would by default
    // end the whole process.
    ssize_t n = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
    if (n > 0) {
      off += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && (errno == EINTR)) continue;
    // The socket's buffer is full: wait for room within the deadline, then go on from off.
    if (n < 0 && errno == EAGAIN) {
      int ms = left_ms();
      pollfd p{fd, POLLOUT, 0};
      if (ms > 0 && ::poll(&p, 1, ms) > 0) continue;
      return base::Fail(notSentErr("write unix " + Path + ": i/o timeout"));
    }
    return base::Fail(notSentErr(base::ErrnoError("write unix " + Path, errno).message()));
  }

  std::string buf;
  for (;;) {
    // Looked for before waiting, so a line that is already complete returns at once. Anything
    // after its line feed is discarded with the connection.
    if (size_t nl = buf.find('\n'); nl != std::string::npos)
      return std::string(base::trim_space(std::string_view(buf).substr(0, nl)));
    int ms = left_ms();
    if (ms <= 0) return base::Failf("no answer from Orvane: read unix {}: i/o timeout", Path);
    pollfd p{fd, POLLIN, 0};
    int rc = ::poll(&p, 1, ms);
    if (rc < 0 && errno == EINTR) continue;
    // A poll that timed out goes round again, and the check of left_ms above returns the error.
    if (rc <= 0) continue;
    char chunk[4096];
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n < 0) return base::Fail(base::ErrnoError("read unix " + Path, errno).wrap("no answer from Orvane"));
    // "EOF" means the peer closed without sending a byte, "unexpected EOF" that it closed inside a
    // line.
    if (n == 0) return base::Failf("no answer from Orvane: {}", buf.empty() ? "EOF" : "unexpected EOF");
    buf.append(chunk, static_cast<size_t>(n));
    if (buf.size() > kMaxLine) return base::Failf("no answer from Orvane: reply too long");
  }
}

base::Result<std::string> SocketCtl::Tools() {
  auto r = roundTrip({"mcp-tools " + Token});
  if (!r) return base::Fail(r.error());
  const std::string& reply = *r;
  boost::system::error_code ec;
  auto v = json::parse(reply, ec);
  // Returns the reply's own text, not a rewritten v, since the caller pastes it into its answer.
  // It must start as an array and also parse: "[broken" falls through to the error at the end.
  if (!reply.empty() && reply[0] == '[' && !ec) return reply;
  if (!ec && v.is_object()) {
    if (const json::value* e = member(v.get_object(), "error"); e && e->is_string() && !e->get_string().empty())
      return base::Fail(base::Error(std::string(e->get_string())));
  }
  return base::Failf("unexpected reply from Orvane: {}", quote80(reply));
}

base::Result<CallResult> SocketCtl::Call(const std::string& tool, const std::string& args) {
  // Blank arguments become {}. Others are checked by parsing because they are copied into the body
  // as they stand, where a broken piece would spoil the whole request. They must hold no raw line
  // feed, as the body is one line; arguments from Serve are cut from a single input line and have
  // none.
  std::string_view a = base::trim_space(args);
  std::string body;
  {
    boost::system::error_code ec;
    if (!a.empty()) json::parse(a, ec);
    if (ec) return base::Fail(notSentErr("json: error calling MarshalJSON: " + ec.message()));
    base::JsonWriter w(body);
    w.begin_object();
    w.field("tool", tool);
    w.key("args");
    w.raw(a.empty() ? std::string_view("{}") : a);
    w.end_object();
  }
  auto r = roundTrip({"mcp " + Token, body});
  if (!r) return base::Fail(r.error());
  const std::string& reply = *r;
  boost::system::error_code ec;
  auto v = json::parse(reply, ec);
  if (!ec && v.is_object()) {
    // Both members must be there with the right types; a half-formed reply counts as unexpected
    // instead of being filled with defaults.
    const json::value* text = member(v.get_object(), "text");
    const json::value* err = member(v.get_object(), "iserror");
    if (text && text->is_string() && err && err->is_bool())
      return CallResult{std::string(text->get_string()), err->get_bool()};
  }
  // The peer did not recognise the command, so this counts as not sent although a reply came back.
  if (reply == "unknown") return base::Fail(notSentErr("this Orvane doesn't know the lead tools"));
  return base::Failf("unexpected reply from Orvane: {}", quote80(reply));
}

// ---- the MCP side ----

struct Server::State {
  // The constructor sets ctl, version, zh and out, and they are only read afterwards, so they need
  // no lock. Tasks use ctl at the same time, so a Ctl must allow parallel Call; SocketCtl does it
  // with a connection per request.
  std::shared_ptr<Ctl> ctl;
  std::string version;
  bool zh = true;
  int out = -1;
  // Held while a finished line is written, so that answers from two tasks cannot mix.
  std::mutex outMu;
  std::mutex toolsMu;
  std::optional<std::string> tools;
  std::mutex wgMu;
  std::condition_variable wgCv;
  // Tool calls accepted but not yet answered, guarded by wgMu. Whoever brings it to 0 notifies
  // wgCv.
  int running = 0;

  // One response line; `id` is raw JSON ("" for null).
  void write(std::string_view id, std::optional<std::string_view> result, int code = 0, std::string_view message = {}) {
    // With a result the line carries it, otherwise the code and message. Both id and result are
    // pasted in raw, so they must be valid JSON on one line.
    std::string line;
    base::JsonWriter w(line);
    w.begin_object();
    w.field("jsonrpc", "2.0");
    w.key("id");
    if (id.empty()) w.null();
    else w.raw(id);
    if (result) {
      w.key("result");
      w.raw(*result);
    } else {
      w.key("error");
      w.begin_object();
      w.field("code", code);
      w.field("message", message);
      w.end_object();
    }
    w.end_object();
    line += '\n';
    std::lock_guard l(outMu);
    write_all(out, line);
  }
  void fail(std::string_view id, int code, std::string_view message) { write(id, std::nullopt, code, message); }

  // Stores only a successful list: after a failure tools stays empty and the next request asks
  // again. The lock is held during the request, so a second caller would wait for the first answer
  // instead of asking too.
  base::Result<std::string> toolList() {
    std::lock_guard l(toolsMu);
    if (tools) return *tools;
    auto r = ctl->Tools();
    if (!r) return base::Fail(r.error());
    tools = *r;
    return *r;
  }

  // Runs on a task. A failed relay is still written as a normal result with isError set, so the
  // advice in the text takes the place of a JSON-RPC error.
  void call(const std::string& id, const std::string& name, const std::string& args) {
    auto r = ctl->Call(name, args);
    CallResult res;
    if (r) {
      res = *r;
    } else {
      res.isError = true;
      if (r.error().is(ErrNotSent)) res.text = zh ? kNotSentZh : kNotSentEn;
      else res.text = zh ? kNoAnswerZh : kNoAnswerEn;
    }
    // This local hides the descriptor of the same name; write() uses the member.
    std::string out;
    base::JsonWriter w(out);
    w.begin_object();
    w.key("content");
    w.begin_array();
    w.begin_object();
    w.field("text", res.text);
    w.field("type", "text");
    w.end_object();
    w.end_array();
    w.field("isError", res.isError);
    w.end_object();
    write(id, out);
  }
};

Server::Server(std::shared_ptr<Ctl> ctl, std::string version, bool zh, int out_fd) : s_(std::make_shared<State>()) {
  s_->ctl = std::move(ctl);
  s_->version = version.empty() ? "dev" : std::move(version);
  s_->zh = zh;
  s_->out = out_fd;
}

// Waits so that no task still writes to the descriptor once the owner goes on to close it.
Server::~Server() { wait(); }

void Server::wait() {
  std::unique_lock l(s_->wgMu);
  s_->wgCv.wait(l, [&] { return s_->running == 0; });
}

void Server::handle(std::string_view line) {
  State& s = *s_;
  // Looks at the first character only, which is why the line has to arrive trimmed. No id can be
  // named for a batch, so the answer carries null.
  if (!line.empty() && line[0] == '[') return s.fail("", -32600, "batch requests are not supported");
  boost::system::error_code ec;
  json::value v = json::parse(line, ec);
  if (ec == json::error::too_deep) {
    // Arguments nested past the decoder's depth: the id is still readable at the top, and a
    // reply under it ends the agent's wait at once instead of at its time-out.
    std::string idText;
    // raw_members counts brackets instead of recursing, so depth does not stop it. The id is
    // parsed by itself because one that is too deep or cut off cannot be written back; it becomes
    // null.
    if (auto raws = raw_members(line); raws.contains("id")) {
      boost::system::error_code iec;
      json::value id = json::parse(raws["id"], iec);
      if (!iec) idText = raws["id"];
    }
    return s.fail(idText, -32700, "parse error: nested more than 32 levels deep");
  }
  if (ec || !v.is_object()) return s.fail("", -32700, "parse error");
  const json::object& o = v.get_object();
  std::string method;
  // A method of another type, such as 5, is a parse error; a null one counts as missing and is
  // handled below.
  if (const json::value* m = member(o, "method")) {
    if (m->is_string()) method = std::string(m->get_string());
    else if (!m->is_null()) return s.fail("", -32700, "parse error");
  }
  // The parsed value serves for types, the raw members for text to be passed on: an id written 1.0
  // goes back as 1.0.
  auto raws = raw_members(line);
  auto raw = [&](const char* k) -> std::optional<std::string> {
    auto it = raws.find(k);
    if (it == raws.end()) return std::nullopt;
    return it->second;
  };
  const std::optional<std::string> id = raw("id");
  // An id of JSON null is present; it is written back as null.
  const std::string idText = id ? *id : "";

  // Without an id, or with a result or error, the message calls for no answer. {"id":7} alone is
  // answered as invalid.
  if (method.empty()) {
    if (!id || raw("result") || raw("error")) return;
    return s.fail(idText, -32600, "invalid request: no method");
  }
  // Stands before the method checks, so a tools/call without an id is not run at all.
  if (!id) return;  // a notification

  const json::value* params = member(o, "params");
  if (method == "ping") return s.write(idText, std::string_view("{}"));
  if (method == "initialize") {
    std::string asked;
    if (params && params->is_object())
      if (const json::value* pv = member(params->get_object(), "protocolversion"); pv && pv->is_string())
        asked = std::string(pv->get_string());
    // An unknown or missing version is no error: "1999" is answered with the default.
    std::string chosen = kDefaultProtocol;
    for (const char* p : kProtocols)
      if (asked == p) chosen = p;
    std::string out;
    base::JsonWriter w(out);
    w.begin_object();
    w.key("capabilities");
    w.begin_object();
    w.key("tools");
    w.begin_object();
    w.end_object();
    w.end_object();
    w.field("protocolVersion", chosen);
    w.key("serverInfo");
    w.begin_object();
    w.field("name", "orvane");
    w.field("version", s.version);
    w.end_object();
    w.end_object();
    return s.write(idText, out);
  }
  if (method == "tools/list") {
    // Runs on the reading thread, so the lines behind it wait until the list is there.
    auto r = s.toolList();
    if (!r) return s.fail(idText, -32603, "can't get the tool list from Orvane on this computer: " + error_text(r.error()));
    std::string out = "{\"tools\":" + *r + "}";
    return s.write(idText, out);
  }
  if (method == "tools/call") {
    std::string name;
    // Null params pass this test but leave the name empty, so they are refused below as well.
    bool ok = params != nullptr && (params->is_object() || params->is_null());
    std::string args;
    if (ok && params->is_object()) {
      if (const json::value* n = member(params->get_object(), "name")) {
        if (n->is_string()) name = std::string(n->get_string());
        else if (!n->is_null()) ok = false;
      }
      // Taken from the raw text of params so the arguments go out as written. Missing arguments
      // stay an empty string, which SocketCtl::Call sends as {}.
      auto pr = raws.find("params");
      if (pr != raws.end()) {
        auto inner = raw_members(pr->second);
        if (auto a = inner.find("arguments"); a != inner.end()) args = a->second;
      }
    }
    if (!ok || name.empty()) return s.fail(idText, -32602, "invalid params: tools/call needs a tool name");
    {
      // Counted before the task starts; counting inside it would let wait() see 0 and return while
      // a call is about to begin.
      std::lock_guard l(s.wgMu);
      ++s.running;
    }
    // The task copies all it uses, because the line and these locals may be gone when it runs. It
    // counts down after writing, so a count of 0 means the answers have been written.
    if (!base::try_go([st = s_, idText, name, args] {
          st->call(idText, name, args);
          std::lock_guard l(st->wgMu);
          if (--st->running == 0) st->wgCv.notify_all();
        })) {
      // No thread to be had: this call is refused, the bridge goes on.
      {
        // No task will count this call down, so it is taken back here; otherwise wait() would
        // block for ever.
        std::lock_guard l(s.wgMu);
        if (--s.running == 0) s.wgCv.notify_all();
      }
      return s.fail(idText, -32603, "internal error: no thread for the call");
    }
    return;
  }
  s.fail(idText, -32601, "method not found: " + method);
}

base::Result<void> Serve(int in_fd, int out_fd, std::shared_ptr<Ctl> ctl, const std::string& version,
                         const std::string& locale) {
  Server srv(std::move(ctl), version, zhLocale(locale), out_fd);
  std::string buf;
  buf.reserve(kFirstBuffer);
  std::optional<base::Error> failed;
  auto take = [&](std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = base::trim_space(line);
    if (!line.empty()) srv.handle(line);
  };
  // The bytes before this offset hold no line feed, so a long line that arrives in pieces is not
  // searched again from its start.
  size_t scanned = 0;
  for (;;) {
    size_t nl = buf.find('\n', scanned);
    if (nl != std::string::npos) {
      // The view points into buf, so the line must be handled before the erase.
      take(std::string_view(buf).substr(0, nl));
      buf.erase(0, nl + 1);
      scanned = 0;
      continue;
    }
    scanned = buf.size();
    // Checked before reading, and the read is capped at the room left. So buf never grows past 16
    // MiB, and read is never asked for 0 bytes, whose result would look like the end of input.
    if (buf.size() >= kMaxLine) {
      failed = base::Error("reading standard input: line longer than 16 MiB");
      break;
    }
    char chunk[65536];
    ssize_t n = ::read(in_fd, chunk, std::min(sizeof chunk, kMaxLine - buf.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      failed = base::ErrnoError("reading standard input", errno);
      break;
    }
    if (n == 0) {
      // A last line without a line feed is still handled.
      take(buf);
      break;
    }
    buf.append(chunk, static_cast<size_t>(n));
  }
  // Reached after a failure too, so calls already accepted get their answers out before the caller
  // closes out_fd.
  srv.wait();
  if (failed) return base::Fail(*failed);
  return {};
}

int Main(const std::string& version, int in_fd, int out_fd, int err_fd, const EnvLookup& env) {
  // Trimmed first, so a blank value counts as unset.
  const std::string token(base::trim_space(env("ORVANE_LEAD_TOKEN")));
  const std::string path(base::trim_space(env("ORVANE_CTL")));
  if (token.empty() || path.empty()) {
    write_all(err_fd,
              "zvt mcp-lead: ORVANE_LEAD_TOKEN and ORVANE_CTL are not set. This is the MCP server Orvane starts for the "
              "lead of a group chat; it is not meant to be run by hand.\n");
    return 2;
  }
  // The token is sent after a space on a line ended by a line feed, so whitespace inside it would
  // break up that line.
  if (token.find_first_of(" \t\r\n") != std::string::npos) {
    write_all(err_fd, "zvt mcp-lead: ORVANE_LEAD_TOKEN is malformed\n");
    return 2;
  }
  auto ctl = std::make_shared<SocketCtl>();
  ctl->Path = path;
  ctl->Token = token;
  auto r = Serve(in_fd, out_fd, ctl, version, env("ORVANE_LEAD_LOCALE"));
  if (!r) {
    // Messages go to err_fd because out_fd carries protocol lines.
    write_all(err_fd, "zvt mcp-lead: " + r.error().message() + "\n");
    return 1;
  }
  return 0;
}

}  // namespace zvt::mcplead
