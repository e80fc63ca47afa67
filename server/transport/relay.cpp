#include "server/transport/relay.hpp"

#include <boost/json.hpp>
#include <system_error>
#include <thread>

#include "base/log.hpp"
#include "base/strings.hpp"
#include "server/protocol/json_value.hpp"
#include "server/transport/secure_conn.hpp"
#include "server/transport/ws_channel.hpp"

namespace zvt::transport {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// ---- control messages ----

base::Status writeRelayJSON(const base::Context& ctx, RelaySocket& ws, const relayControl& m) {
  return ws.Write(ctx, encodeRelayControl(m), /*binary=*/false);
}

base::Result<relayControl> readRelayJSON(const base::Context& ctx, RelaySocket& ws) {
  auto msg = ZVT_TRY(ws.Read(ctx));
  return decodeRelayControl(msg.data);
}

// ---- back-off ----

relayBackoff::Step relayBackoff::next(bool registered, Clock::duration lasted, std::string_view err) {
  const bool long_link = registered && lasted >= s_.long_link;
  Step st;
  st.wait = long_link ? s_.first_delay : delay_;
  delay_ = std::min(st.wait * 2, s_.max_delay);
  if (registered && !long_link && err.find("superseded") != std::string_view::npos) {
    st.warn_superseded = superseded_ == 2;
    ++superseded_;
  } else {
    superseded_ = 0;
  }
  return st;
}

std::chrono::milliseconds relayJitter(std::chrono::milliseconds wait) {
  static std::mutex mu;
  static std::mt19937_64 rng{std::random_device{}()};
  const int64_t half = wait.count() / 2;
  std::uniform_int_distribution<int64_t> d(0, half);
  std::lock_guard lk(mu);
  return std::chrono::milliseconds(half + d(rng));
}

// ---- the control loop ----

base::Status Relay::Check() const {
  ZVT_TRYV(parseRelayURL(URL));
  if (EncKey.empty() && !SharesOnly) {
    return base::Failf("the relay needs the pairing key: without one only the direct server runs, on loopback");
  }
  return base::Ok();
}

void Relay::spawn(std::function<void()> fn) {
  std::vector<std::thread> done;
  {
    std::lock_guard lk(taskMu);
    for (uint64_t id : finishedTasks) {
      auto it = taskThreads.find(id);
      if (it == taskThreads.end()) continue;
      done.push_back(std::move(it->second));
      taskThreads.erase(it);
    }
    finishedTasks.clear();
    const uint64_t id = nextTask++;
    // The thread's last step takes taskMu, so it cannot record itself before it is stored.
    try {
      taskThreads.emplace(id, std::thread([this, id, fn = std::move(fn)] {
                            fn();
                            std::lock_guard lk(taskMu);
                            --tasks;
                            finishedTasks.push_back(id);
                            taskCv.notify_all();
                          }));
      ++tasks;
    } catch (const std::system_error&) {
      base::logf("relay: no thread for a task; it is dropped");  // the server goes on
    }
  }
  for (auto& t : done) t.join();
}

Relay::~Relay() {
  // Serve has joined its tasks; this covers a Relay whose tasks were started some other way.
  std::map<uint64_t, std::thread> all;
  {
    std::lock_guard lk(taskMu);
    all.swap(taskThreads);
  }
  for (auto& [id, t] : all) t.join();
}

void Relay::waitTasks() {
  std::map<uint64_t, std::thread> all;
  {
    std::unique_lock lk(taskMu);
    taskCv.wait(lk, [&] { return tasks == 0; });
    all.swap(taskThreads);
    finishedTasks.clear();
  }
  for (auto& [id, t] : all) t.join();
}

namespace {

constexpr std::string_view kSupersededWarning =
    "relay: another Quorrel daemon is claiming this relay room with the same pairing (usually a second machine / VM "
    "running one too). Two daemons cannot share one pairing —— pair each of them separately, or keep only one "
    "connected to the relay. Backing off to stop the rapid kick-outs from breaking the phone's connection.";

}  // namespace

base::Status Relay::Serve(const base::Context& ctx, Handler h) {
  ZVT_TRYV(Check());
  const RelayEndpoint base = *parseRelayURL(URL);
  relayBackoff backoff(Settings);
  while (!ctx.done()) {
    const auto started = Clock::now();
    onceResult r = serveOnce(ctx, base, h);
    if (ctx.done()) break;
    auto step = backoff.next(r.registered, Clock::now() - started, r.err.message());
    if (step.warn_superseded) base::log_line(kSupersededWarning);
    base::logf("relay control channel down ({}); reconnecting in {}", r.err.message(),
               base::format_duration(step.wait));
    if (!ctx.sleep_for(relayJitter(step.wait))) break;
  }
  waitTasks();
  return base::Fail(ctx.err());
}

Relay::onceResult Relay::serveOnce(const base::Context& ctx, const RelayEndpoint& base, const Handler& h) {
  onceResult out;
  auto [dctx, dcancel] = ctx.with_timeout(Settings.dial_limit);
  auto dialed = DialRelaySocket(dctx, base, "/agent", TLS);
  dcancel();
  if (!dialed) {
    out.err = dialed.error().wrap(fmt::format("dial {}/agent", base.String()));
    return out;
  }
  std::shared_ptr<RelaySocket> ws = std::move(*dialed);
  ws->SetReadLimit(Settings.control_read_limit);

  relayControl reply;
  {
    auto [rctx, rcancel] = ctx.with_timeout(Settings.register_limit);
    relayControl reg;
    reg.Op = "register";
    reg.Room = Room;
    reg.RoomToken = RoomToken;
    auto st = writeRelayJSON(rctx, *ws, reg);
    if (!st) {
      rcancel();
      (void)ws->Close(kCloseNormal, "");
      out.err = st.error().wrap("register");
      return out;
    }
    auto got = readRelayJSON(rctx, *ws);
    rcancel();
    if (!got) {
      (void)ws->Close(kCloseNormal, "");
      out.err = got.error().wrap("register reply");
      return out;
    }
    reply = std::move(*got);
  }
  if (reply.Op != "registered") {
    (void)ws->Close(kCloseNormal, "");
    out.err = base::Error(fmt::format("relay rejected registration: {}", reply.Msg));
    return out;
  }

  out.registered = true;
  if (!reply.Ice.empty() && OnICE) OnICE(reply.Ice);
  if (!reply.PublicIP.empty() && OnPublicIP) OnPublicIP(reply.PublicIP);
  base::logf("relay: registered room {} at {}", base::quote(Room), base.String());
  {
    std::lock_guard lk(ctrlMu);
    ctrl = ws;
  }
  if (OnControlUp) spawn(OnControlUp);
  auto [hctx, hcancel] = ctx.with_cancel();
  std::thread hb([this, hctx = hctx, ws] { heartbeat(hctx, ws); });

  for (;;) {
    auto m = readRelayJSON(ctx, *ws);
    if (!m) {
      out.err = m.error().wrap("control read");
      break;
    }
    dispatch(ctx, base, h, *m);
  }
  hcancel();
  hb.join();
  clearCtrl(ws);
  (void)ws->Close(kCloseNormal, "");
  return out;
}

void Relay::heartbeat(const base::Context& ctx, std::shared_ptr<RelaySocket> ws) {
  const auto interval = PingInterval > 0ms ? PingInterval : 30'000ms;
  const auto limit = PingTimeout > 0ms ? PingTimeout : 10'000ms;
  while (ctx.sleep_for(interval)) {
    auto [pctx, pcancel] = ctx.with_timeout(limit);
    auto st = ws->Ping(pctx);
    pcancel();
    if (st) continue;
    // A ping that fails because the link already ended is the read loop's business.
    if (ctx.done() || !st.error().is(base::ErrDeadlineExceeded)) return;
    base::logf("relay: heartbeat got no reply ({}) —— control channel looks half-open, dropping it to reconnect",
               st.error().message());
    ws->Drop();
    return;
  }
}

void Relay::dispatch(const base::Context& ctx, const RelayEndpoint& base, const Handler& h, const relayControl& m) {
  if (m.Op == "peer") {
    if (m.Session.empty() || SharesOnly) return;
    spawn([this, ctx, base, h, session = m.Session] { serveDataSession(ctx, base, session, h); });
  } else if (m.Op == "pubPeer") {
    if (m.Session.empty() || m.ShareID.empty()) return;
    spawn([this, ctx, base, share = m.ShareID, session = m.Session] { servePubData(ctx, base, share, session); });
  } else if (m.Op == "ice") {
    if (m.Ice.empty() || !OnICE) return;
    base::logf("relay: TURN credentials renewed ({} server(s))", m.Ice.size());
    OnICE(m.Ice);
  } else if (m.Op == "shared") {
    if (m.ShareID.empty() || !OnShared) return;
    OnShared(m.ShareID, m.URL);
  } else if (m.Op == "shareErr") {
    if (m.ShareID.empty() || !OnShareErr) return;
    OnShareErr(m.ShareID, m.Msg);
  } else if (m.Op == "pushed") {
    if (m.PushID.empty() || !OnPushed) return;
    OnPushed(m.PushID, m.Status, m.Msg);
  }
}

void Relay::clearCtrl(const std::shared_ptr<RelaySocket>& ws) {
  std::lock_guard lk(ctrlMu);
  if (ctrl == ws) ctrl.reset();
}

bool Relay::Online() {
  std::lock_guard lk(ctrlMu);
  return ctrl != nullptr;
}

base::Status Relay::sendCtrl(const relayControl& m) {
  std::lock_guard order(sendMu);
  std::shared_ptr<RelaySocket> c;
  {
    std::lock_guard lk(ctrlMu);
    c = ctrl;
  }
  if (!c) return base::Fail(base::Error(std::string(kRelayNotConnected)));
  auto [wctx, cancel] = base::Context::Background().with_timeout(Settings.send_limit);
  auto st = writeRelayJSON(wctx, *c, m);
  cancel();
  return st;
}

base::Status Relay::SendShare(const std::string& share_id, int64_t ttl_sec) {
  relayControl m;
  m.Op = "share";
  m.ShareID = share_id;
  m.TTLSec = ttl_sec;
  return sendCtrl(m);
}

base::Status Relay::SendUnshare(const std::string& share_id) {
  relayControl m;
  m.Op = "unshare";
  m.ShareID = share_id;
  return sendCtrl(m);
}

base::Status Relay::SendPush(const std::string& push_id, const std::string& token, bool sandbox, const std::string& kind,
                             const std::string& lang, const std::string& window, const std::string& server,
                             const std::string& collapse) {
  relayControl m;
  m.Op = "push";
  m.PushID = push_id;
  m.Token = token;
  m.Sandbox = sandbox;
  m.Kind = kind;
  m.Lang = lang;
  m.Window = window;
  m.Server = server;
  m.Collapse = collapse;
  return sendCtrl(m);
}

// ---- data sessions ----

std::string Relay::dataPath(std::string_view endpoint, const std::string& session) const {
  return std::string(endpoint) + "?session=" + queryEscape(session) + "&roomToken=" + queryEscape(RoomToken);
}

void Relay::serveDataSession(const base::Context& ctx, const RelayEndpoint& base, const std::string& session,
                             const Handler& h) {
  auto dialed = DialRelaySocket(ctx, base, dataPath("/data", session), TLS);
  if (!dialed) {
    base::logf("relay data dial (session {}): {}", session, dialed.error().message());
    return;
  }
  std::shared_ptr<RelaySocket> ws = std::move(*dialed);
  ws->SetReadLimit(Settings.data_read_limit);
  base::logf("client connected: relay session {}", session);
  const auto started = Clock::now();
  if (EncKey.empty()) {
    // Check keeps a keyless relay from running; a plain session never crosses the relay.
    (void)ws->Close(kClosePolicy, "handshake");
  } else {
    auto [hctx, hcancel] = ctx.with_timeout(Settings.handshake_limit);
    auto sc = serverHandshakeOn(hctx, std::make_shared<relayChannel>(ws), EncKey);
    hcancel();
    if (!sc) {
      base::logf("relay handshake (session {}): {}", session, sc.error().message());
      // On the way out there is no one to finish a closing handshake with.
      if (ctx.done()) ws->Drop();
      else (void)ws->Close(kClosePolicy, "handshake");
    } else {
      std::shared_ptr<Conn> conn = std::move(*sc);
      if (h) h(ctx, conn);
      (void)conn->Close();
    }
  }
  auto held = std::chrono::round<std::chrono::seconds>(Clock::now() - started);
  base::logf("client disconnected: relay session {} (held {})", session, base::format_duration(held));
}

Handler shareOnlyHandler() {
  return [](const base::Context&, std::shared_ptr<Conn> c) { (void)c->Close(); };
}

}  // namespace zvt::transport
