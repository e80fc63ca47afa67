#include "server/window/shares/share.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include <algorithm>
#include <cmath>
#include <thread>

#include <fmt/format.h>

#include "base/file.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "base/random.hpp"
#include "base/strings.hpp"
#include "base/timer.hpp"
#include "base/workers.hpp"

namespace zvt::window {

namespace json = boost::json;
using namespace std::chrono_literals;

namespace {

constexpr int64_t kMaxTTL = 86400;  // a day

const char kNoWebPage[] = "本机网页界面未启用 —— 用 npm/curl 安装的 zvt up 自带;手动跑 daemon 需加 -web <web/dist 目录>";
const char kBadPort[] = "端口号不合法(1–65535)";
const char kOwnPort[] = "这是 zvt 自己在用的端口,不能分享";
const char kNoRelay[] = "外网访问需要通过中转连接(当前是局域网直连)";
const char kRelayDown[] = "中转暂时连不上,稍后再试";

int64_t unix_seconds(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

protocol::Outbound errorFrame(const std::string& reqId, const std::string& message) {
  protocol::Outbound f;
  f.type = "shareError";
  f.reqId = reqId;
  f.message = message;  // plain text on purpose: clients show it as it is
  return f;
}

std::unexpected<base::Error> kindError(std::string_view key, std::string_view want) {
  return base::Failf("json: cannot read {} as {}", key, want);
}

base::Status readShare(const json::object& o, persistedShare& s) {
  for (const auto& kv : o) {
    const std::string_view k(kv.key().data(), kv.key().size());
    const json::value& v = kv.value();
    if (v.is_null()) continue;
    auto str = [&](std::string& out) -> base::Status {
      if (!v.is_string()) return kindError(k, "string");
      out = base::to_valid_utf8(std::string_view(v.get_string().data(), v.get_string().size()));
      return base::Ok();
    };
    auto num = [&](int64_t& out) -> base::Status {
      if (v.is_int64()) out = v.get_int64();
      else if (v.is_uint64() && v.get_uint64() <= uint64_t(INT64_MAX)) out = int64_t(v.get_uint64());
      else if (v.is_double() && std::trunc(v.get_double()) == v.get_double() && std::abs(v.get_double()) < 9.2e18)
        out = int64_t(v.get_double());
      else return kindError(k, "integer");
      return base::Ok();
    };
    if (base::iequals_ascii(k, "id")) ZVT_TRYV(str(s.ID));
    else if (base::iequals_ascii(k, "port")) ZVT_TRYV(num(s.Port));
    else if (base::iequals_ascii(k, "url")) ZVT_TRYV(str(s.URL));
    else if (base::iequals_ascii(k, "expireAt")) ZVT_TRYV(num(s.ExpireAt));
    else if (base::iequals_ascii(k, "scopeWin")) ZVT_TRYV(str(s.ScopeWin));
  }
  return base::Ok();
}

base::Result<std::vector<persistedShare>> parseShares(const std::string& text) {
  boost::system::error_code ec;
  json::value v = json::parse(text, ec);
  if (ec) return base::Failf("{}", ec.message());
  std::vector<persistedShare> out;
  if (v.is_null()) return out;
  if (!v.is_array()) return kindError("shares", "array");
  for (const auto& item : v.get_array()) {
    persistedShare s;
    if (!item.is_null()) {
      if (!item.is_object()) return kindError("share", "object");
      ZVT_TRYV(readShare(item.get_object(), s));
    }
    out.push_back(std::move(s));
  }
  return out;
}

}  // namespace

std::string randShareID() { return base::random_hex(8); }

std::string sharesPath(const std::string& storePath) {
  if (storePath.empty()) return {};
  return base::path_join(base::dir_name(storePath), "shares.json");
}

void savePersistedShares(const std::string& path, const std::vector<persistedShare>& list, bool guard) {
  if (path.empty() || (list.empty() && guard)) return;
  std::string out;
  {
    base::JsonWriter w(out, "  ");
    w.begin_array();
    for (const auto& s : list) {
      w.begin_object();
      w.field("id", s.ID);
      w.field("port", s.Port);
      if (!s.URL.empty()) w.field("url", s.URL);
      w.field("expireAt", s.ExpireAt);
      if (!s.ScopeWin.empty()) w.field("scopeWin", s.ScopeWin);
      w.end_object();
    }
    w.end_array();
  }
  if (!base::make_dirs(base::dir_name(path), 0755)) return;
  // Owner-only: a share's id and public address are all it takes to reach the port.
  (void)base::write_file_atomic_as(path, ".shares-XXXXXX.tmp", out, 0600);
}

std::vector<persistedShare> loadPersistedShares(const std::string& path, bool& guard,
                                                const std::function<void(const std::string&)>& logf) {
  if (path.empty()) return {};
  auto text = base::read_placed(path, base::kStateFileMax);
  if (!text) {
    if (text.error().is(base::ErrNotExist)) return {};
    guard = true;
    logf(fmt::format("shares.json: cannot read {} ({}) — keeping the file untouched", path, text.error().message()));
    return {};
  }
  auto list = parseShares(*text);
  if (!list) {
    guard = true;
    logf(fmt::format("shares.json: cannot parse {} ({}) — keeping the file untouched", path, list.error().message()));
    return {};
  }
  return std::move(*list);
}

Shares::Shares(Reply broadcast, Options opts) : broadcast_(std::move(broadcast)), opts_(std::move(opts)) {
  if (!opts_.now) opts_.now = [] { return Clock::now(); };
  if (!opts_.after)
    opts_.after = [](Clock::duration d, std::function<void()> fn) -> std::function<void()> {
      // An expiry may reach the relay: it runs on a thread of its own, not the timers' one.
      auto t = base::after_func(std::chrono::duration_cast<std::chrono::steady_clock::duration>(d),
                                [fn = std::move(fn)] { base::go(fn); });
      return [t] { t->stop(); };
    };
  if (!opts_.logf) opts_.logf = [](const std::string& line) { base::log_line(line); };
}

Shares::~Shares() {
  std::lock_guard l(mu_);
  for (auto& [id, s] : shares_)
    if (s.stopTimer) s.stopTimer();
}

void Shares::SetShareTransport(SendFn send, UnsendFn unsend) {
  std::lock_guard l(mu_);
  send_ = std::move(send);
  unsend_ = std::move(unsend);
}

void Shares::SetWebSharePort(int port) {
  std::lock_guard l(mu_);
  webPort_ = port;
}

void Shares::SetOwnPorts(std::vector<int> ports) {
  std::lock_guard l(mu_);
  ownPorts_ = std::move(ports);
}

std::vector<protocol::ShareInfo> Shares::shareSnapshotLocked() const {
  std::vector<protocol::ShareInfo> out;
  for (const auto& [id, s] : shares_) out.push_back({s.id, s.port, s.url, unix_seconds(s.expireAt), s.scopeWin});
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
    return a.expireAt != b.expireAt ? a.expireAt < b.expireAt : a.shareId < b.shareId;
  });
  return out;
}

std::vector<protocol::ShareInfo> Shares::snapshot() const {
  std::lock_guard l(mu_);
  return shareSnapshotLocked();
}

protocol::Outbound Shares::stateFrame(const std::string& reqId) const {
  protocol::Outbound f;
  f.type = "shareState";
  f.reqId = reqId;
  f.shares = snapshot();
  return f;
}

void Shares::SharePort(const Reply& reply, const std::string& reqId, int64_t port, int64_t ttlSec,
                       const std::string& windowId) {
  if (port == 0) {
    std::lock_guard l(mu_);
    port = webPort_;
  }
  if (port == 0) return reply(errorFrame(reqId, kNoWebPage));
  if (port < 1 || port > 65535) return reply(errorFrame(reqId, kBadPort));
  {
    std::lock_guard l(mu_);
    if (port != webPort_ && std::find(ownPorts_.begin(), ownPorts_.end(), port) != ownPorts_.end())
      return reply(errorFrame(reqId, kOwnPort));
  }
  if (ttlSec < 1 || ttlSec > kMaxTTL) ttlSec = kMaxTTL;
  SendFn send;
  {
    std::lock_guard l(mu_);
    send = send_;
  }
  if (!send) return reply(errorFrame(reqId, kNoRelay));

  const auto now = opts_.now();
  if (!windowId.empty()) {
    bool found = false;
    {
      std::lock_guard l(mu_);
      for (const auto& [id, s] : shares_)
        if (s.scopeWin == windowId && s.port == port && s.expireAt > now) found = true;
    }
    // The window already has this port shared: the client gets the list with it.
    if (found) {
      if (!reqId.empty()) reply(stateFrame(reqId));
      return;
    }
  }
  const std::string id = randShareID();
  {
    std::lock_guard l(mu_);
    shares_[id] = localShare{id, port, "", now + std::chrono::seconds(ttlSec), nullptr, windowId};
    armShareTTLLocked(id, std::chrono::seconds(ttlSec));
  }
  if (auto st = send(id, ttlSec); !st) {
    dropShare(id);
    return reply(errorFrame(reqId, kRelayDown));
  }
  saveShares();
  if (!reqId.empty()) reply(stateFrame(reqId));
  broadcast_(stateFrame(""));
}

void Shares::Unshare(const Reply& reply, const std::string& reqId, const std::string& shareId) {
  UnsendFn unsend;
  bool exists;
  {
    std::lock_guard l(mu_);
    exists = shares_.count(shareId) > 0;
    unsend = unsend_;
  }
  if (exists && unsend) (void)unsend(shareId);
  dropShare(shareId);
  broadcast_(stateFrame(""));
  if (!reqId.empty()) reply(stateFrame(reqId));
}

void Shares::ListShares(const Reply& reply, const std::string& reqId) { reply(stateFrame(reqId)); }

ShareTarget Shares::ShareLocalPort(const std::string& shareId) const {
  std::lock_guard l(mu_);
  auto it = shares_.find(shareId);
  if (it == shares_.end()) return {};
  return {std::to_string(it->second.port), it->second.scopeWin, true};
}

void Shares::OnShareOpened(const std::string& shareId, const std::string& url) {
  {
    std::lock_guard l(mu_);
    auto it = shares_.find(shareId);
    if (it == shares_.end()) return;
    it->second.url = url;
  }
  saveShares();
  broadcast_(stateFrame(""));
}

void Shares::OnShareFailed(const std::string& shareId, const std::string& reason) {
  dropShare(shareId);
  broadcast_(errorFrame("", reason));
  broadcast_(stateFrame(""));
}

void Shares::RepushShares() {
  std::vector<std::pair<std::string, int64_t>> live;
  SendFn send;
  {
    std::lock_guard l(mu_);
    const auto now = opts_.now();
    for (const auto& [id, s] : shares_) {
      if (s.expireAt <= now) continue;
      const int64_t left = std::chrono::duration_cast<std::chrono::seconds>(s.expireAt - now).count();
      live.emplace_back(id, std::max<int64_t>(left, 1));
    }
    send = send_;
  }
  if (!send) return;
  for (const auto& [id, ttl] : live) (void)send(id, ttl);
}

void Shares::armShareTTLLocked(const std::string& id, Clock::duration d) {
  auto& s = shares_.at(id);
  if (s.stopTimer) s.stopTimer();
  s.stopTimer = opts_.after(d, [this, id] { expireShare(id); });
}

void Shares::expireShare(const std::string& id) {
  UnsendFn unsend;
  {
    std::lock_guard l(mu_);
    if (!shares_.count(id)) return;
    unsend = unsend_;
  }
  if (unsend) (void)unsend(id);
  dropShare(id);
  broadcast_(stateFrame(""));
}

void Shares::dropShare(const std::string& id) {
  {
    std::lock_guard l(mu_);
    auto it = shares_.find(id);
    if (it == shares_.end()) return;
    if (it->second.stopTimer) it->second.stopTimer();
    shares_.erase(it);
  }
  saveShares();
}

void Shares::saveShares() {
  std::vector<persistedShare> list;
  std::string path;
  bool guard;
  {
    std::lock_guard l(mu_);
    for (const auto& [id, s] : shares_) list.push_back({s.id, s.port, s.url, unix_seconds(s.expireAt), s.scopeWin});
    path = path_;
    guard = fileGuard_;
  }
  savePersistedShares(path, list, guard);
}

void Shares::restoreShares(const std::string& storePath) {
  const std::string path = sharesPath(storePath);
  bool guard = false;
  auto list = loadPersistedShares(path, guard, opts_.logf);
  std::lock_guard l(mu_);
  path_ = path;
  fileGuard_ = guard;
  const auto now = opts_.now();
  for (const auto& r : list) {
    const auto expireAt = Clock::time_point(std::chrono::seconds(r.ExpireAt));
    if (r.ID.empty() || r.Port < 1 || r.Port > 65535 || expireAt <= now) continue;
    shares_[r.ID] = localShare{r.ID, r.Port, r.URL, expireAt, nullptr, r.ScopeWin};
    armShareTTLLocked(r.ID, expireAt - now);
  }
}

}  // namespace zvt::window
