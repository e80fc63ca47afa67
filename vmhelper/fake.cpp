#include "vmhelper/fake.hpp"

#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include "base/file.hpp"

namespace zvt::vmhelper {

namespace asio = boost::asio;
namespace json = boost::json;

namespace {

struct Script {
  bool start_ok = true;
  std::string start_error = "the fake machine failed to start";
  std::string stop = "honour";
  int64_t stop_ms = 100;
  int64_t power_off_ms = -1;
  int64_t die_ms = -1;
  std::string error = "the fake machine broke";
  std::vector<std::string> console;
};

Script read_script(const std::string& config_path) {
  Script s;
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
  if (auto v = o.if_contains("consoleChunks"); v && v->is_array())
    for (const auto& e : v->as_array())
      if (e.is_int64()) s.console.emplace_back(size_t(e.as_int64()), 'x');
  return s;
}

class FakeMachine : public Machine {
 public:
  FakeMachine(asio::io_context& io, Script s, int console) : io_(io), s_(std::move(s)), console_(console) {}

  void set_events(Events e) override { events_ = std::move(e); }

  void start(std::function<void(std::optional<std::string>)> done) override {
    asio::post(io_, [this, done = std::move(done)] {
      if (!s_.start_ok) return done(s_.start_error);
      running_ = true;
      done(std::nullopt);
      write_console(0);
      if (s_.power_off_ms >= 0) after(s_.power_off_ms, [this] { events_.guest_stopped(); });
      if (s_.die_ms >= 0) after(s_.die_ms, [this] { events_.stopped_with_error(s_.error); });
    });
  }

  bool can_request_stop() const override { return running_ && s_.stop != "refuse"; }

  base::Status request_stop() override {
    if (s_.stop == "honour") after(s_.stop_ms, [this] { events_.guest_stopped(); });
    return {};
  }

  void stop(std::function<void()> done) override { after(10, std::move(done)); }

 private:
  // One chunk per write, a little apart, so the copier reads them one by one.
  void write_console(size_t i) {
    if (i >= s_.console.size()) return;
    (void)base::write_all(console_, s_.console[i]);
    after(50, [this, i] { write_console(i + 1); });
  }

  void after(int64_t ms, std::function<void()> fn) {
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
};

}  // namespace

Limits FakeBackend::limits() { return {1, 64, 1 << 20, uint64_t{1} << 40}; }

base::Status FakeBackend::create_efi_vars(const std::string& path) {
  return base::write_file_atomic(path, "fake efi vars\n", 0600);
}

base::Result<std::unique_ptr<Machine>> FakeBackend::create(const MachineSpec& spec, asio::io_context& io) {
  return std::unique_ptr<Machine>(new FakeMachine(io, read_script(spec.config_path), spec.console_fd));
}

}  // namespace zvt::vmhelper
