#include "testing/rtcpeer/rtc_peer.hpp"

#include <net/if.h>
#include <openssl/evp.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

namespace zvt::testing {

namespace {
constexpr const char* kPython = "/usr/bin/python3";
}

base::Status isolateNetwork() {
  if (unshare(CLONE_NEWNET) != 0 && unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0)
    return base::Failf("cannot make a network namespace: {}", std::strerror(errno));
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::Failf("socket: {}", std::strerror(errno));
  ifreq r{};
  std::strncpy(r.ifr_name, "lo", IFNAMSIZ - 1);
  bool ok = ioctl(fd, SIOCGIFFLAGS, &r) == 0;
  r.ifr_flags |= IFF_UP;
  ok = ok && ioctl(fd, SIOCSIFFLAGS, &r) == 0;
  close(fd);
  if (!ok) return base::Failf("cannot bring loopback up: {}", std::strerror(errno));
  return base::Ok();
}

std::string clientUnavailable() {
  base::ProcessSpec plan;
  plan.argv = {kPython, "-c", "import aiortc"};
  plan.out = base::Stdio::Null;
  plan.err = base::Stdio::Null;
  auto r = base::run_process(base::Context::Background(), plan);
  if (!r || !r->status.ok()) return "python3-aiortc is not installed";
  return "";
}

std::string b64(std::string_view s) {
  std::string out(4 * ((s.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), reinterpret_cast<const unsigned char*>(s.data()),
                          static_cast<int>(s.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

std::string unb64(std::string_view s) {
  std::string out(3 * (s.size() / 4) + 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()), reinterpret_cast<const unsigned char*>(s.data()),
                          static_cast<int>(s.size()));
  if (n < 0) return "";
  size_t pad = 0;
  if (!s.empty() && s.back() == '=') ++pad;
  if (s.size() > 1 && s[s.size() - 2] == '=') ++pad;
  out.resize(static_cast<size_t>(n) - pad);
  return out;
}

base::Result<std::unique_ptr<PyPeer>> PyPeer::Start(const base::Context& ctx) {
  std::unique_ptr<PyPeer> p(new PyPeer());
  base::ProcessSpec plan;
  plan.argv = {kPython, ZVT_PEER_DRIVER};
  plan.in = base::Stdio::Pipe;
  plan.out = base::Stdio::Pipe;
  plan.err = base::Stdio::Pipe;
  plan.new_process_group = true;
  p->proc_ = ZVT_TRY(base::Process::start(plan));
  p->reader_ = std::thread([raw = p.get()] { raw->readLoop(); });
  ZVT_TRY(p->Next(ctx, "ready"));
  return p;
}

PyPeer::~PyPeer() {
  proc_.close_stdin();
  auto [ctx, cancel] = base::Context::Background().with_timeout(std::chrono::seconds(5));
  if (!proc_.wait(ctx)) {
    proc_.kill_group(SIGKILL);
    (void)proc_.wait(base::Context::Background());
  }
  cancel();
  if (reader_.joinable()) reader_.join();
}

void PyPeer::readLoop() {
  std::string buf;
  char chunk[65536];
  for (;;) {
    ssize_t n = read(proc_.stdout_fd(), chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    buf.append(chunk, static_cast<size_t>(n));
    size_t nl;
    while ((nl = buf.find('\n')) != std::string::npos) {
      std::string line = buf.substr(0, nl);
      buf.erase(0, nl + 1);
      boost::system::error_code ec;
      auto v = boost::json::parse(line, ec);
      if (ec || !v.is_object()) continue;
      auto o = v.as_object();
      std::lock_guard lk(mu_);
      std::string ev(o["ev"].as_string());
      if (ev == "msg") {
        msgs_[std::string(o["label"].as_string())].emplace_back(unb64(o["b64"].as_string()), o["binary"].as_bool());
      } else if (ev == "error") {
        error_ = std::string(o["message"].as_string());
      } else {
        events_.push_back(std::move(o));
      }
      cv_.notify_all();
    }
  }
  std::lock_guard lk(mu_);
  eof_ = true;
  cv_.notify_all();
}

std::string PyPeer::stderrText() {
  std::string out;
  char chunk[4096];
  base::set_nonblocking(proc_.stderr_fd());
  for (;;) {
    ssize_t n = read(proc_.stderr_fd(), chunk, sizeof chunk);
    if (n <= 0) break;
    out.append(chunk, static_cast<size_t>(n));
  }
  return out;
}

base::Status PyPeer::Command(const boost::json::object& cmd) {
  std::string line = boost::json::serialize(cmd) + "\n";
  std::lock_guard lk(writeMu_);
  size_t off = 0;
  while (off < line.size()) {
    ssize_t n = write(proc_.stdin_fd(), line.data() + off, line.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return base::Failf("write to client: {}", std::strerror(errno));
    off += static_cast<size_t>(n);
  }
  return base::Ok();
}

base::Result<boost::json::object> PyPeer::Next(const base::Context& ctx, const std::string& ev) {
  std::unique_lock lk(mu_);
  for (;;) {
    if (!error_.empty()) return base::Failf("client: {}", error_);
    for (auto it = events_.begin(); it != events_.end(); ++it) {
      if ((*it)["ev"].as_string() == ev) {
        auto o = std::move(*it);
        events_.erase(it);
        return o;
      }
    }
    if (eof_) return base::Failf("client ended before {}", ev);
    if (ctx.done()) return base::Failf("no {} event: {}", ev, ctx.err().message());
    cv_.wait_for(lk, std::chrono::milliseconds(50));
  }
}

base::Result<std::pair<std::string, bool>> PyPeer::NextMsg(const base::Context& ctx, const std::string& label) {
  std::unique_lock lk(mu_);
  cv_.wait(lk, ctx.stop_token(), [&] { return eof_ || !error_.empty() || !msgs_[label].empty(); });
  auto& q = msgs_[label];
  if (!q.empty()) {
    auto m = std::move(q.front());
    q.pop_front();
    return m;
  }
  if (!error_.empty()) return base::Failf("client: {}", error_);
  if (eof_) return base::Failf("client ended");
  return base::Fail(ctx.err());
}

base::Status PyPeer::SendOn(const std::string& label, std::string_view data, bool binary) {
  return Command({{"op", "send"}, {"label", label}, {"b64", b64(data)}, {"binary", binary}});
}

namespace {

class pyChannel final : public transport::msgChannel {
 public:
  pyChannel(PyPeer* p, std::string label) : p_(p), label_(std::move(label)) {}
  base::Status CloseMsg() override { return p_->Command({{"op", "closechannel"}, {"label", label_}}); }
  base::Status PingMsg(const base::Context&) override { return base::Ok(); }
  base::Result<std::string> ReadMsg(const base::Context& ctx) override {
    auto m = ZVT_TRY(p_->NextMsg(ctx, label_));
    return m.first;
  }
  base::Status WriteMsg(const base::Context&, std::string_view msg) override { return p_->SendOn(label_, msg); }

 private:
  PyPeer* p_;
  std::string label_;
};

}  // namespace

std::shared_ptr<transport::msgChannel> PyPeer::Channel(const std::string& label) {
  return std::make_shared<pyChannel>(this, label);
}

}  // namespace zvt::testing
