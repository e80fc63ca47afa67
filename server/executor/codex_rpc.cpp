/*
 * Exchanges JSON-RPC messages with an engine's child process, one JSON object per line.
 * LineChild's callbacks put incoming lines and the reason for the end into a shared Inbox, and
 * RpcChild::next() takes them out and has ParseRpcLine sort them into requests, notifications and
 * responses. Outgoing messages are built by RpcWriter and written straight to the child. Nothing
 * here pairs a response with its request: the caller does that with the id request() returned.
 */
#include "server/executor/codex_rpc.hpp"

#include <future>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "base/json.hpp"
#include "base/process.hpp"
#include "base/strings.hpp"
#include "server/executor/engine_input.hpp"

namespace zvt::executor {

namespace json = boost::json;

std::string JsonText(const json::value& v) { return json::serialize(v); }

// Null means either that v is no object or that the key is absent. The pointer leads into v and is
// valid only while v lives unchanged.
const json::value* JsonGet(const json::value& v, std::string_view key) {
  if (!v.is_object()) return nullptr;
  return v.as_object().if_contains(json::string_view(key.data(), key.size()));
}

std::string JsonStr(const json::value& v, std::string_view key) {
  const json::value* m = JsonGet(v, key);
  return m != nullptr && m->is_string() ? std::string(m->as_string()) : std::string();
}

// A missing or non-numeric member gives 0, the same as a real 0. Unsigned values too large for
// int64_t are capped, so 9223372036854775808 becomes INT64_MAX instead of turning negative.
int64_t JsonInt(const json::value& v, std::string_view key) {
  const json::value* m = JsonGet(v, key);
  if (m == nullptr) return 0;
  if (m->is_int64()) return m->as_int64();
  if (m->is_uint64()) return m->as_uint64() > uint64_t(INT64_MAX) ? INT64_MAX : int64_t(m->as_uint64());
  if (m->is_double()) return base::whole_number(m->as_double());
  return 0;
}

base::Result<std::unique_ptr<RpcChild>> StartRpcChild(base::ProcessSpec invocation, bool with_version,
                                                     const RpcSettings& settings) {
  // The callbacks share ownership of the inbox, so one that runs late still finds it alive.
  auto inbox = std::make_shared<RpcChild::Inbox>();
  auto end = [inbox](base::Error e) {
    std::lock_guard lock(inbox->mu);
    // A failed write and the close can both be reported; the first error is kept as the cause.
    if (!inbox->closed) inbox->closed = std::move(e);
    inbox->cv.notify_all();
  };
  LineChild::Events ev;
  ev.line = [inbox](std::string_view l) {
    std::lock_guard lock(inbox->mu);
    inbox->lines.emplace_back(l);
    inbox->cv.notify_all();
  };
  ev.closed = end;
  ev.write_failed = end;
  auto c = LineChild::start(std::move(invocation), settings, std::move(ev));
  if (!c) return base::Fail(c.error());
  return std::make_unique<RpcChild>(std::move(*c), std::move(inbox), with_version);
}

RpcChild::~RpcChild() { stop(); }

// Blocks until LineChild reports the end. Only the first call has an effect, so an explicit stop()
// settles whether it is graceful and the destructor's call then does nothing.
void RpcChild::stop(bool graceful) {
  if (stopped_) return;
  stopped_ = true;
  auto ended = std::make_shared<std::promise<void>>();
  auto got = ended->get_future();
  child_->stop(graceful, [ended] { ended->set_value(); });
  got.wait();
}

// The id is used up even if the write fails. Params go in unchecked, so they must be valid JSON;
// empty ones become {}, whereas notify() leaves the member out.
base::Result<int64_t> RpcWriter::request(std::string_view method, std::string_view params) {
  int64_t id = next_id_++;
  ZVT_TRYV(child_->write(JsonLine([&](base::JsonWriter& w) {
    if (with_version_) w.field("jsonrpc", "2.0");
    w.field("id", id);
    w.field("method", method);
    w.key("params");
    w.raw(params.empty() ? std::string_view("{}") : params);
  })));
  return id;
}

base::Status RpcWriter::notify(std::string_view method, std::string_view params) {
  return child_->write(JsonLine([&](base::JsonWriter& w) {
    if (with_version_) w.field("jsonrpc", "2.0");
    w.field("method", method);
    if (!params.empty()) {
      w.key("params");
      w.raw(params);
    }
  }));
}

base::Status RpcWriter::respond(const json::value& id, std::string_view result) {
  return child_->write(JsonLine([&](base::JsonWriter& w) {
    if (with_version_) w.field("jsonrpc", "2.0");
    w.key("id");
    // The id is echoed as the engine sent it, number or string, so that the engine can match the
    // answer.
    w.raw(json::serialize(id));
    w.key("result");
    w.raw(result.empty() ? std::string_view("{}") : result);
  }));
}

base::Status RpcWriter::respondError(const json::value& id, int code, std::string_view message) {
  return child_->write(JsonLine([&](base::JsonWriter& w) {
    if (with_version_) w.field("jsonrpc", "2.0");
    w.key("id");
    w.raw(json::serialize(id));
    w.key("error");
    w.begin_object();
    w.field("code", code);
    w.field("message", message);
    w.end_object();
  }));
}

base::Result<std::string> RpcChild::nextLine(const base::Context& ctx) {
  auto inbox = inbox_;
  // Taking the mutex keeps a cancel from falling between the ctx.done() check and the wait, where
  // its wake-up would be lost. The registration is made before the lock is taken and, being
  // declared first, is released after it.
  auto on_cancel = ctx.on_done([inbox] {
    std::lock_guard lock(inbox->mu);
    inbox->cv.notify_all();
  });
  std::unique_lock lock(inbox->mu);
  for (;;) {
    // The order of the checks matters: cancelling wins over waiting lines, and waiting lines win
    // over the close, so what the child wrote before it ended is still delivered.
    if (ctx.done()) return base::Fail(ctx.err());
    if (!inbox->lines.empty()) {
      std::string line = std::move(inbox->lines.front());
      inbox->lines.pop_front();
      return line;
    }
    if (inbox->closed) return base::Fail(*inbox->closed);
    inbox->cv.wait(lock);
  }
}

// Gives nullopt for lines to skip: those that don't start with "{", and objects with neither a
// method string nor an id. Broken JSON after a "{" is an error.
base::Result<std::optional<RpcMessage>> ParseRpcLine(std::string_view line) {
  std::string_view t = base::trim_space(line);
  if (!t.starts_with("{")) return std::nullopt;
  json::error_code ec;
  json::value v = json::parse(json::string_view(t.data(), t.size()), ec);
  if (ec || !v.is_object()) return base::Failf("engine wrote an unreadable line: {}", ec.message());
  const json::object& o = v.as_object();
  RpcMessage m;
  const json::value* id = o.if_contains("id");
  const json::value* method = o.if_contains("method");
  if (method != nullptr && method->is_string()) {
    m.method = method->as_string();
    // {"id":3,"method":"x"} is a request that expects an answer; without the id, or with a null
    // one, it is a notification.
    m.kind = (id != nullptr && !id->is_null()) ? RpcMessage::Request : RpcMessage::Notification;
    if (id != nullptr) m.id = *id;
    if (auto* p = o.if_contains("params")) m.params = *p;
    return m;
  }
  if (id == nullptr) return std::nullopt;
  m.kind = RpcMessage::Response;
  m.id = *id;
  // An "error" of null counts as success, so the result is still read.
  if (auto* e = o.if_contains("error"); e != nullptr && !e->is_null()) {
    m.is_error = true;
    m.error_code = JsonInt(*e, "code");
    m.error_message = JsonStr(*e, "message");
    if (m.error_message.empty()) m.error_message = "engine error";
  } else if (auto* r = o.if_contains("result")) {
    m.result = *r;
  }
  return m;
}

base::Result<RpcMessage> RpcChild::next(const base::Context& ctx) {
  for (;;) {
    auto got = nextLine(ctx);
    if (!got) return base::Fail(got.error());
    auto m = ZVT_TRY(ParseRpcLine(*got));
    if (m) return std::move(*m);
  }
}

}  // namespace zvt::executor
