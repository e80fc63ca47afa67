#include "server/executor/codex_rpc.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "base/json.hpp"
#include "base/process.hpp"
#include "base/strings.hpp"
#include "server/executor/engine_input.hpp"

namespace zvt::executor {

namespace json = boost::json;

std::string JsonText(const json::value& v) { return json::serialize(v); }

const json::value* JsonGet(const json::value& v, std::string_view key) {
  if (!v.is_object()) return nullptr;
  return v.as_object().if_contains(json::string_view(key.data(), key.size()));
}

std::string JsonStr(const json::value& v, std::string_view key) {
  const json::value* m = JsonGet(v, key);
  return m != nullptr && m->is_string() ? std::string(m->as_string()) : std::string();
}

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
  invocation.new_process_group = true;
  invocation.in = invocation.out = invocation.err = base::Stdio::Pipe;
  auto p = base::Process::start(invocation);
  if (!p) return base::Fail(p.error());
  return std::make_unique<RpcChild>(std::move(*p), with_version, settings);
}

RpcChild::RpcChild(base::Process proc, bool with_version, RpcSettings settings)
    : proc_(std::move(proc)), with_version_(with_version), settings_(settings), splitter_(settings.max_line) {
  pid_ = proc_.pid();
  base::set_nonblocking(proc_.stdin_fd());
  base::set_nonblocking(proc_.stdout_fd());
  base::set_nonblocking(proc_.stderr_fd());
  wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

RpcChild::~RpcChild() {
  stop();
  if (wake_ >= 0) ::close(wake_);
}

void RpcChild::stop(bool graceful) {
  if (stopped_) return;
  stopped_ = true;
  proc_.close_stdin();
  if (graceful && !proc_.try_wait()) {
    auto [wctx, cancel] = base::Context::Background().with_timeout(settings_.exit_wait);
    if (auto w = proc_.wait(wctx)) status_ = *w;
    cancel();
  }
  if (status_) {
  } else if (auto st = proc_.try_wait()) {
    status_ = *st;
  } else {
    ::kill(-pid_, SIGTERM);
    auto [wctx, cancel] = base::Context::Background().with_timeout(settings_.kill_grace);
    auto w = proc_.wait(wctx);
    cancel();
    if (w) {
      status_ = *w;
    } else {
      ::kill(-pid_, SIGKILL);
      auto k = proc_.wait(base::Context::Background());
      status_ = k ? *k : base::ExitStatus{-1, SIGKILL};
    }
  }
  // Nothing the engine started outlives the turn.
  ::kill(-pid_, SIGKILL);
}

std::string RpcChild::exitText() {
  if (!status_) {
    if (auto st = proc_.try_wait()) status_ = *st;
  }
  if (!status_) return "";
  if (status_->signal != 0) return fmt::format("ended by signal {}", status_->signal);
  return fmt::format("exited with code {}", status_->code);
}

std::string RpcChild::stderrTail() const { return ErrorTail(err_tail_); }

base::Status RpcChild::pump(int timeout_ms, std::string* data) {
  pollfd fds[4];
  int n = 0, i_out = -1, i_err = -1, i_in = -1;
  if (!out_eof_) fds[i_out = n++] = {proc_.stdout_fd(), POLLIN, 0};
  if (!err_eof_) fds[i_err = n++] = {proc_.stderr_fd(), POLLIN, 0};
  if (data != nullptr && !data->empty()) fds[i_in = n++] = {proc_.stdin_fd(), POLLOUT, 0};
  int i_wake = n;
  fds[n++] = {wake_, POLLIN, 0};
  int pr = ::poll(fds, nfds_t(n), timeout_ms);
  if (pr < 0) {
    if (errno == EINTR) return base::Ok();
    return base::Fail(base::ErrnoError("poll", errno));
  }
  if (fds[i_wake].revents & POLLIN) {
    uint64_t count;
    (void)!::read(wake_, &count, sizeof count);
  }
  if (i_out >= 0 && (fds[i_out].revents & (POLLIN | POLLHUP | POLLERR))) {
    auto ended = splitter_.drain(proc_.stdout_fd(), [this](std::string_view l) { lines_.emplace_back(l); });
    if (!ended) {
      out_eof_ = true;
      return base::Fail(ended.error());
    }
    out_eof_ = *ended;
  }
  if (i_err >= 0 && (fds[i_err].revents & (POLLIN | POLLHUP | POLLERR)))
    err_eof_ = DrainTail(proc_.stderr_fd(), err_tail_, settings_.stderr_tail);
  if (i_in >= 0 && (fds[i_in].revents & (POLLOUT | POLLERR | POLLHUP))) {
    ZVT_TRYV(WriteSome(proc_.stdin_fd(), *data));
  }
  return base::Ok();
}

base::Status RpcChild::write(std::string text) {
  if (stopped_) return base::Fail(ErrRpcClosed, "engine already stopped");
  while (!text.empty()) {
    ZVT_TRYV(pump(100, &text));
    // A child that has gone reads nothing more.
    if (!text.empty() && out_eof_ && proc_.try_wait()) return base::Fail(ErrRpcClosed, "engine exited");
  }
  return base::Ok();
}

base::Result<int64_t> RpcChild::request(std::string_view method, std::string_view params) {
  int64_t id = next_id_++;
  ZVT_TRYV(write(JsonLine([&](base::JsonWriter& w) {
    if (with_version_) w.field("jsonrpc", "2.0");
    w.field("id", id);
    w.field("method", method);
    w.key("params");
    w.raw(params.empty() ? std::string_view("{}") : params);
  })));
  return id;
}

base::Status RpcChild::notify(std::string_view method, std::string_view params) {
  return write(JsonLine([&](base::JsonWriter& w) {
    if (with_version_) w.field("jsonrpc", "2.0");
    w.field("method", method);
    if (!params.empty()) {
      w.key("params");
      w.raw(params);
    }
  }));
}

base::Status RpcChild::respond(const json::value& id, std::string_view result) {
  return write(JsonLine([&](base::JsonWriter& w) {
    if (with_version_) w.field("jsonrpc", "2.0");
    w.key("id");
    w.raw(json::serialize(id));
    w.key("result");
    w.raw(result.empty() ? std::string_view("{}") : result);
  }));
}

base::Status RpcChild::respondError(const json::value& id, int code, std::string_view message) {
  return write(JsonLine([&](base::JsonWriter& w) {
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

base::Status RpcChild::writeAndClose(std::string text) {
  ZVT_TRYV(write(std::move(text)));
  proc_.close_stdin();
  return base::Ok();
}

base::Result<std::string> RpcChild::nextLine(const base::Context& ctx) {
  int wake = wake_;
  auto on_cancel = ctx.on_done([wake] {
    uint64_t one = 1;
    (void)!::write(wake, &one, sizeof one);
  });
  for (;;) {
    if (ctx.done()) return base::Fail(ctx.err());
    if (!lines_.empty()) {
      std::string line = std::move(lines_.front());
      lines_.pop_front();
      return line;
    }
    if (out_eof_) {
      std::string msg = "the engine closed its output";
      // Give a dying child a moment so its exit status and last words are known.
      for (int i = 0; i < 20 && !proc_.try_wait(); ++i) ::usleep(10000);
      for (int i = 0; i < 20 && !err_eof_; ++i)
        if (!pump(50, nullptr)) break;
      if (std::string e = exitText(); !e.empty()) msg = "the engine " + e;
      if (std::string tail = stderrTail(); !tail.empty()) msg += ": " + tail;
      return base::Fail(ErrRpcClosed, msg);
    }
    ZVT_TRYV(pump(200, nullptr));
  }
}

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
    m.kind = (id != nullptr && !id->is_null()) ? RpcMessage::Request : RpcMessage::Notification;
    if (id != nullptr) m.id = *id;
    if (auto* p = o.if_contains("params")) m.params = *p;
    return m;
  }
  if (id == nullptr) return std::nullopt;
  m.kind = RpcMessage::Response;
  m.id = *id;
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
