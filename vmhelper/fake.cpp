/*
 * Plays a virtual machine on an asio loop, following a script read from beside the config.
 * FakeBackend::create reads the script and builds a FakeMachine, whose constructor makes a socket
 * pair: one end goes to the PortsDevice, the other is the guest's side and later passes to the
 * channel agent. Once started, the machine acts through timers, some of which report back through
 * the Events, so set_events has to come before they fire. The handlers hold a bare `this`, so the
 * machine must outlive whatever is still pending while the loop runs.
 */
#include "vmhelper/fake.hpp"

#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include <sys/socket.h>

#include "base/file.hpp"
#include "vmhelper/channel/agent.hpp"
#include "vmhelper/ports_device.hpp"

namespace zvt::vmhelper {

namespace asio = boost::asio;
namespace json = boost::json;

namespace {

struct Script {
  bool start_ok = true;
  std::string start_error = "the fake machine failed to start";
  std::string stop = "honour";
  int64_t stop_ms = 100;
  // A negative time means the event never comes, for this field and the next; 0 means as soon as
  // the loop gets to it.
  int64_t power_off_ms = -1;
  int64_t die_ms = -1;
  std::string error = "the fake machine broke";
  std::vector<std::string> console;
  // The guest's services: guest port to the loopback port that stands in for it.
  std::map<uint32_t, int> services;
  std::vector<vmchannel::AgentOptions::Listen> listens;
  std::string garbage;       // written on the port before the agent starts
  int64_t agent_ms = 0;      // the agent starts this long after the machine
  bool agent = true;
  std::string dir;
};

// Only keys present with the right type replace a default. With no file, or one that is not a JSON
// object, the result is a machine that starts, runs an agent and honours a stop after 100 ms.
Script read_script(const std::string& config_path) {
  Script s;
  s.dir = base::dir_name(config_path);
  auto text = base::read_placed(base::path_join(base::dir_name(config_path), "fake-guest.json"), 1 << 20);
  if (!text) return s;
  boost::system::error_code ec;
  auto doc = json::parse(*text, ec);
  if (ec || !doc.is_object()) return s;
  const auto& o = doc.as_object();
  auto str = [&](const char* k, std::string& out) {
    if (auto v = o.if_contains(k); v && v->is_string()) out = std::string(v->as_string());
  };
  auto num = [&](const char* k, int64_t& out) {
    if (auto v = o.if_contains(k); v && v->is_int64()) out = v->as_int64();
  };
  std::string start;
  str("start", start);
  // Any text but "fail" starts the machine, as does the empty one left when the key is absent.
  s.start_ok = start != "fail";
  str("startError", s.start_error);
  str("stop", s.stop);
  num("stopMs", s.stop_ms);
  num("powerOffMs", s.power_off_ms);
  num("dieMs", s.die_ms);
  str("error", s.error);
  if (auto v = o.if_contains("console"); v && v->is_array())
    for (const auto& e : v->as_array())
      if (e.is_string()) s.console.emplace_back(e.as_string());
  // JSON keys are text, so the guest port is parsed out of the key: {"7280": 41000} maps 7280 to
  // 41000.
  if (auto v = o.if_contains("services"); v && v->is_object())
    for (const auto& [k, p] : v->as_object())
      if (p.is_int64()) s.services[uint32_t(std::stoul(std::string(k)))] = int(p.as_int64());
  if (auto v = o.if_contains("listens"); v && v->is_array())
    for (const auto& e : v->as_array())
      if (e.is_object()) {
        auto port = e.as_object().if_contains("port"), host = e.as_object().if_contains("hostPort");
        if (port && host && port->is_int64() && host->is_int64())
          s.listens.push_back({int(port->as_int64()), uint32_t(host->as_int64())});
      }
  str("garbage", s.garbage);
  num("agentMs", s.agent_ms);
  if (auto v = o.if_contains("agent"); v && v->is_bool()) s.agent = v->as_bool();
  // Read after "console", so these chunks follow its texts whatever the order in the file. [200]
  // adds one chunk of 200 times 'x'.
  if (auto v = o.if_contains("consoleChunks"); v && v->is_array())
    for (const auto& e : v->as_array())
      if (e.is_int64()) s.console.emplace_back(size_t(e.as_int64()), 'x');
  return s;
}

class FakeMachine : public Machine {
 public:
  FakeMachine(asio::io_context& io, Script s, int console) : io_(io), s_(std::move(s)), console_(console) {
    int sv[2];
    // On failure device_ stays null, and so does what socket_device returns.
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return;
    guest_end_ = base::Fd(sv[1]);
    device_ = std::make_unique<PortsDevice>(io_, base::Fd(sv[0]));
    device_->start();
  }

  SocketDevice* socket_device() override { return device_.get(); }

  void set_events(Events e) override { events_ = std::move(e); }

  void start(std::function<void(std::optional<std::string>)> done) override {
    // Posted, so `done` never runs inside the call to start.
    asio::post(io_, [this, done = std::move(done)] {
      if (!s_.start_ok) return done(s_.start_error);
      running_ = true;
      done(std::nullopt);
      // This has to come before the agent, which takes guest_end_ away. Even with agentMs 0 the
      // agent starts in a later handler.
      if (!s_.garbage.empty()) (void)base::write_all(guest_end_.get(), s_.garbage);
      if (s_.agent) after(s_.agent_ms, [this] { start_agent(); });
      write_console(0);
      if (s_.power_off_ms >= 0) after(s_.power_off_ms, [this] { events_.guest_stopped(); });
      if (s_.die_ms >= 0) after(s_.die_ms, [this] { events_.stopped_with_error(s_.error); });
    });
  }

  // False until a start has succeeded; with "refuse" it stays false after that too.
  bool can_request_stop() const override { return running_ && s_.stop != "refuse"; }

  base::Status request_stop() override {
    // With "ignore" the request succeeds but no event follows, so the caller needs a time limit of
    // its own.
    if (s_.stop == "honour") after(s_.stop_ms, [this] { events_.guest_stopped(); });
    return {};
  }

  // Completion is told through `done` alone; guest_stopped is not raised here.
  void stop(std::function<void()> done) override { after(10, std::move(done)); }

 private:
  // The guest's agent, the same code as in a real guest, with the scripted services.
  void start_agent() {
    vmchannel::AgentOptions o;
    auto services = s_.services;
    // Works on its own copy of the services and answers 0 for a port that has none.
    o.target = [services](uint32_t port) {
      auto it = services.find(port);
      return it == services.end() ? 0 : it->second;
    };
    o.listens = s_.listens;
    o.hello_every_ms = 200;
    agent_ = std::make_unique<vmchannel::Agent>(std::move(guest_end_), o);
    if (auto st = agent_->start(); !st) std::printf("fake guest: %s\n", st.error().message().c_str());
  }

  // One chunk per write, a little apart, so the copier reads them one by one.
  void write_console(size_t i) {
    if (i >= s_.console.size()) return;
    (void)base::write_all(console_, s_.console[i]);
    after(50, [this, i] { write_console(i + 1); });
  }

  void after(int64_t ms, std::function<void()> fn) {
    // The handler holds the timer's shared pointer. Without it the timer would be destroyed on
    // return from here, which cancels the wait.
    auto t = std::make_shared<asio::steady_timer>(io_, std::chrono::milliseconds(ms));
    t->async_wait([t, fn = std::move(fn)](auto ec) {
      if (!ec) fn();
    });
  }

  asio::io_context& io_;
  Script s_;
  int console_;
  Events events_;
  bool running_ = false;
  base::Fd guest_end_;
  std::unique_ptr<PortsDevice> device_;
  // Declared after device_, so it is destroyed before it.
  std::unique_ptr<vmchannel::Agent> agent_;
};

}  // namespace

Limits FakeBackend::limits() { return {1, 64, 1 << 20, uint64_t{1} << 40}; }

// Reads the file anew on each call, so a test can move the clock while the helper runs. No path
// yet, no file or no number all mean no skew.
double FakeBackend::clock_skew() {
  if (skew_file_.empty()) return 0;
  auto t = base::read_placed(skew_file_, 64);
  if (!t) return 0;
  // stod throws on text that does not start with a number and on one too large for a double.
  try {
    return std::stod(*t);
  } catch (...) {
    return 0;
  }
}

base::Status FakeBackend::create_efi_vars(const std::string& path) {
  return base::write_file_atomic(path, "fake efi vars\n", 0600);
}

base::Result<std::unique_ptr<Machine>> FakeBackend::create(const MachineSpec& spec, asio::io_context& io) {
  // clock_skew gives 0 until this path is set.
  skew_file_ = base::path_join(base::dir_name(spec.config_path), "fake-clock");
  return std::unique_ptr<Machine>(new FakeMachine(io, read_script(spec.config_path), spec.console_fd));
}

}  // namespace zvt::vmhelper
