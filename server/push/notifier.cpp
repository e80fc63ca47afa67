#include "server/push/notifier.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include <algorithm>
#include <cmath>
#include <optional>
#include <thread>

#include "base/file.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "base/strings.hpp"
#include "base/timer.hpp"
#include "base/workers.hpp"

namespace zvt::push {

namespace json = boost::json;
using namespace std::chrono_literals;
using Clock = std::chrono::system_clock;

namespace {

constexpr auto kRateWindow = 60s;
constexpr size_t kRateLimit = 6;
constexpr auto kStale = std::chrono::hours(24 * 30);
constexpr int kStaleDays = 30;
constexpr auto kOffPause = 10min;

enum class Class { None, Done, Approval };

Class classOf(const std::string& kind) {
  if (kind == "done" || kind == "replied" || kind == "error" || kind == "supervisor" || kind == "quota")
    return Class::Done;
  if (kind == "approval" || kind == "question" || kind == "plan") return Class::Approval;
  return Class::None;
}

bool wants(const Device& d, Class c) { return c == Class::Approval ? d.Approval : d.Done; }

// Client ids reach logs only as their first 8 characters.
std::string short_id(const std::string& id) { return std::string(base::truncate_runes(id, 8)); }

int64_t unix_seconds(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

// Decoding by the state files' rules: keys ignore ASCII case, unknown keys are skipped,
// null leaves the zero value, a value of the wrong kind fails the whole file.
bool readDevice(const json::object& o, Device& d) {
  for (const auto& kv : o) {
    const std::string_view k(kv.key().data(), kv.key().size());
    const json::value& v = kv.value();
    if (v.is_null()) continue;
    auto str = [&](std::string& out) {
      if (!v.is_string()) return false;
      out = base::to_valid_utf8(std::string_view(v.get_string().data(), v.get_string().size()));
      return true;
    };
    auto flag = [&](bool& out) {
      if (!v.is_bool()) return false;
      out = v.get_bool();
      return true;
    };
    bool ok = true;
    if (base::iequals_ascii(k, "clientId")) ok = str(d.ClientID);
    else if (base::iequals_ascii(k, "token")) ok = str(d.Token);
    else if (base::iequals_ascii(k, "sandbox")) ok = flag(d.Sandbox);
    else if (base::iequals_ascii(k, "locale")) ok = str(d.Locale);
    else if (base::iequals_ascii(k, "serverId")) ok = str(d.ServerID);
    else if (base::iequals_ascii(k, "done")) ok = flag(d.Done);
    else if (base::iequals_ascii(k, "approval")) ok = flag(d.Approval);
    else if (base::iequals_ascii(k, "at")) {
      if (v.is_int64()) d.At = v.get_int64();
      else if (v.is_uint64() && v.get_uint64() <= uint64_t(INT64_MAX)) d.At = int64_t(v.get_uint64());
      else if (v.is_double() && std::trunc(v.get_double()) == v.get_double() && std::abs(v.get_double()) < 9.2e18)
        d.At = int64_t(v.get_double());
      else ok = false;
    }
    if (!ok) return false;
  }
  return true;
}

std::string encodeDevices(const std::vector<Device>& list) {
  std::string out;
  base::JsonWriter w(out, "  ");
  w.begin_object();
  w.key("devices");
  w.begin_array();
  for (const auto& d : list) {
    w.begin_object();
    w.field("clientId", d.ClientID);
    w.field("token", d.Token);
    if (d.Sandbox) w.field("sandbox", true);
    if (!d.Locale.empty()) w.field("locale", d.Locale);
    if (!d.ServerID.empty()) w.field("serverId", d.ServerID);
    w.field("done", d.Done);
    w.field("approval", d.Approval);
    w.field("at", d.At);
    w.end_object();
  }
  w.end_array();
  w.end_object();
  return out;
}

}  // namespace

std::string DevicesPath(const std::string& storePath) {
  if (storePath.empty()) return {};
  return base::path_join(base::dir_name(storePath), "push-devices.json");
}

Notifier::Notifier(std::string path, Options opts) : path_(std::move(path)), opts_(std::move(opts)) {
  if (!opts_.now) opts_.now = [] { return Clock::now(); };
  if (!opts_.after)
    // Sending waits for the relay: on a thread of its own, not the timers' one.
    opts_.after = [](std::chrono::milliseconds d, std::function<void()> fn) {
      base::after_func(d, [fn = std::move(fn)] { base::go(fn); });
    };
  if (!opts_.logf) opts_.logf = [](const std::string& line) { base::log_line(line); };
  load();
}

void Notifier::log(const std::string& line) const { opts_.logf(line); }

void Notifier::SetSender(Sender s) {
  std::lock_guard l(mu_);
  send_ = std::move(s);
}

void Notifier::SetOnline(OnlineTest t) {
  std::lock_guard l(mu_);
  online_ = std::move(t);
}

void Notifier::Register(const std::string& clientID, const std::string& token, bool sandbox,
                        const std::string& locale, const std::string& serverID, bool done, bool approval) {
  if (clientID.empty() || clientID.size() > kMaxClientID) return;
  if (token.empty()) {
    Unregister(clientID);
    return;
  }
  std::lock_guard l(mu_);
  devices_[clientID] = Device{clientID, token, sandbox, locale, serverID, done, approval, unix_seconds(opts_.now())};
  saveLocked();
}

void Notifier::Unregister(const std::string& clientID) {
  std::lock_guard l(mu_);
  if (devices_.erase(clientID) == 0) return;
  sentAt_.erase(clientID);
  saveLocked();
}

std::vector<Device> Notifier::Devices() const {
  std::lock_guard l(mu_);
  return listLocked();
}

std::vector<Device> Notifier::listLocked() const {
  std::vector<Device> out;
  out.reserve(devices_.size());
  for (const auto& [id, d] : devices_) out.push_back(d);  // the map keeps client ids in order
  return out;
}

void Notifier::Notify(Event ev) {
  const Class c = classOf(ev.Kind);
  if (c == Class::None) return;
  std::vector<Device> list;
  OnlineTest online;
  {
    std::lock_guard l(mu_);
    list = listLocked();
    online = online_;
  }
  std::vector<std::string> ids;
  for (const auto& d : list) {
    if (!wants(d, c)) continue;
    if (online && online(d.ClientID)) continue;
    ids.push_back(d.ClientID);
  }
  if (ids.empty()) return;
  opts_.after(opts_.delay, [this, ev = std::move(ev), ids = std::move(ids)] { fire(ev, ids); });
}

void Notifier::fire(const Event& ev, const std::vector<std::string>& clientIDs) {
  if (ev.StillValid && !ev.StillValid()) return;
  const Class c = classOf(ev.Kind);
  for (const auto& id : clientIDs) {
    Device d;
    Sender send;
    OnlineTest online;
    Clock::time_point now;
    bool skip = false, stale = false;
    {
      std::lock_guard l(mu_);
      auto it = devices_.find(id);
      if (it == devices_.end()) continue;
      d = it->second;
      now = opts_.now();
      send = send_;
      online = online_;
      stale = now - Clock::time_point(std::chrono::seconds(d.At)) > kStale;
      skip = !wants(d, c) || !send || now < offUntil_;
    }
    if (stale) {
      log(fmt::format("push: 设备 {} 已经 {} 天没连上来了,不再给它推,登记清掉", short_id(id), kStaleDays));
      Unregister(id);
      continue;
    }
    if (skip) continue;
    if (online && online(id)) continue;  // the user came back during the delay

    Request req;
    bool limited;
    {
      std::lock_guard l(mu_);
      auto& times = sentAt_[id];
      std::erase_if(times, [&](Clock::time_point t) { return now - t > kRateWindow; });
      ++seq_;
      req.ID = fmt::format("p{}-{}", std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count(),
                           seq_);
      req.Token = d.Token;
      req.Sandbox = d.Sandbox;
      req.Kind = ev.Kind;
      req.Lang = d.Locale;
      req.Window = ev.Window;
      req.Server = d.ServerID;
      req.Collapse = ev.Collapse;
      limited = times.size() >= kRateLimit;
      // Pending before it is handed over: the relay may answer before send returns.
      if (!limited) pending_[req.ID] = pendingPush{id, now};
    }
    if (limited) {
      log(fmt::format("push: 设备 {} 一分钟内已经推了 {} 条,这条({})不发了", short_id(id), kRateLimit, ev.Kind));
      continue;
    }
    if (auto st = send(req); !st) {
      {
        std::lock_guard l(mu_);
        pending_.erase(req.ID);
      }
      log(fmt::format("push: {} 没交出去({}),放弃这一条", ev.Kind, st.error().message()));
      continue;
    }
    std::lock_guard l(mu_);
    sentAt_[id].push_back(now);
    std::erase_if(pending_, [&](const auto& kv) { return now - kv.second.at > kRateWindow; });
  }
}

void Notifier::Result(const std::string& pushID, const std::string& status, const std::string& detail) {
  std::optional<pendingPush> p;
  {
    std::lock_guard l(mu_);
    if (auto it = pending_.find(pushID); it != pending_.end()) {
      p = it->second;
      pending_.erase(it);
    }
    if (status == "off") offUntil_ = opts_.now() + kOffPause;
  }
  if (status == "ok") return;
  if (status == "off") {
    log(fmt::format("push: 中转没启用推送,{} 内不再试", base::format_duration(kOffPause)));
    return;
  }
  if (status == "gone") {
    if (!p) return;
    log(fmt::format("push: 设备 {} 的令牌失效了({}),删掉它的登记;手机下次连上来会重新登记", short_id(p->clientID),
                    detail));
    Unregister(p->clientID);
    return;
  }
  log(fmt::format("push: 没发成({} {})", status, detail));
}

void Notifier::load() {
  if (path_.empty()) return;
  auto text = base::read_placed(path_, base::kStateFileMax);
  if (!text) return;
  boost::system::error_code ec;
  json::value v = json::parse(*text, ec);
  if (ec || !v.is_object()) return;
  std::map<std::string, Device> out;
  for (const auto& kv : v.get_object()) {
    if (!base::iequals_ascii(std::string_view(kv.key().data(), kv.key().size()), "devices")) continue;
    if (kv.value().is_null()) continue;
    if (!kv.value().is_array()) return;
    out.clear();
    for (const auto& item : kv.value().get_array()) {
      Device d;
      if (item.is_null()) continue;
      if (!item.is_object() || !readDevice(item.get_object(), d)) return;
      if (d.ClientID.empty() || d.Token.empty() || d.ClientID.size() > kMaxClientID) continue;
      out[d.ClientID] = std::move(d);
    }
  }
  std::lock_guard l(mu_);
  devices_ = std::move(out);
}

void Notifier::saveLocked() {
  if (path_.empty()) return;
  const std::string data = encodeDevices(listLocked());
  base::Status st = base::make_dirs(base::dir_name(path_), 0700);
  if (st) st = base::write_file_via(path_, path_ + ".tmp", data, 0600);
  if (!st) log(fmt::format("push: 存不了登记:{}", st.error().message()));
}

}  // namespace zvt::push
