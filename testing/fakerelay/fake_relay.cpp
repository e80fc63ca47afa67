#include "testing/fakerelay/fake_relay.hpp"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/json.hpp>
#include <boost/url/parse.hpp>
#include <condition_variable>
#include <deque>
#include <future>
#include <map>
#include <set>
#include <mutex>
#include <thread>

#include "base/json.hpp"
#include "base/strings.hpp"
#include "server/transport/io_pool.hpp"
#include "server/transport/relay_socket_impl.hpp"

namespace zvt::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using transport::RelaySocket;
using namespace std::chrono_literals;

namespace {

struct certPair {
  std::string cert_pem;
  std::string key_pem;
};

// The data pointer leads into the BIO's own memory, so the text is copied out before the caller
// frees the BIO.
std::string bioString(BIO* b) {
  char* data = nullptr;
  long n = BIO_get_mem_data(b, &data);
  return std::string(data, static_cast<size_t>(n));
}

// A self-signed certificate for 127.0.0.1 and localhost.
base::Result<certPair> makeCert() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  if (!key) return base::Failf("fake relay: key generation failed");
  X509* x = X509_new();
  // X.509 versions count from zero, so 2 means version 3, the one that allows extensions such as
  // the alternative names below.
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
  // Valid from an hour ago, which tolerates a small clock difference, until seven days from now.
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 7 * 24 * 3600);
  X509_set_pubkey(x, key);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
  // Issuer and subject are the same name, and the certificate is signed with its own key, so a
  // client can take this one PEM as its CA.
  X509_set_issuer_name(x, name);
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  X509V3_set_ctx(&v3, x, x, nullptr, nullptr, 0);
  // TLS clients match the host against these names, and an address needs an IP entry, not a DNS
  // one.
  X509_EXTENSION* san = X509V3_EXT_conf_nid(nullptr, &v3, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
  X509_add_ext(x, san, -1);
  X509_EXTENSION_free(san);
  // Signing comes after everything else is set, because the signature covers the name, key, dates
  // and extensions; a later change would make it invalid.
  X509_sign(x, key, EVP_sha256());
  certPair out;
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(b, x);
  out.cert_pem = bioString(b);
  BIO_free(b);
  b = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr);
  out.key_pem = bioString(b);
  BIO_free(b);
  X509_free(x);
  EVP_PKEY_free(key);
  return out;
}

// Returns the decoded value of the first parameter with that name. A target that does not parse
// and a missing parameter both give "".
std::string queryParam(std::string_view target, std::string_view name) {
  auto u = boost::urls::parse_origin_form(target);
  if (!u) return "";
  auto params = u->params();
  auto it = params.find(name);
  if (it == params.end()) return "";
  return std::string((*it).value);
}

// Without a '?' find gives npos and substr keeps the whole target; "/client?session=a" gives
// "/client".
std::string pathOf(std::string_view target) {
  size_t q = target.find('?');
  return std::string(target.substr(0, q));
}

}  // namespace

// Held by shared_ptr in FakeRelay, in each coroutine and in each socket thread, so it lives as
// long as its last user. Fields not marked as guarded are set in Start before the accept loop is
// spawned.
struct FakeRelay::State : std::enable_shared_from_this<FakeRelay::State> {
  FakeRelayOptions opts;
  base::Context ctx = base::Context::Background();
  base::CancelFunc cancel;
  std::shared_ptr<asio::ssl::context> ssl;
  std::string ca;
  // Bound to a strand so that the pending accept and the close in the destructor never run at the
  // same time.
  tcp::acceptor acceptor{asio::make_strand(transport::ioPool())};
  uint16_t port = 0;

  mutable std::mutex mu;
  std::condition_variable cv;
  RegisterAnswer answer;                              // guarded by mu
  bool half_open_next = false;                        // guarded by mu
  int registrations = 0;                              // guarded by mu
  std::string room_token;                             // guarded by mu: of the last registration
  std::shared_ptr<RelaySocket> agent;                 // guarded by mu
  std::deque<std::string> control;                    // guarded by mu
  std::deque<std::string> targets;                    // guarded by mu
  // Holds links that nobody has claimed yet; claim takes them out.
  std::map<std::string, std::shared_ptr<RelaySocket>> data;  // guarded by mu: by session
  std::map<std::string, std::shared_ptr<RelaySocket>> pub;   // guarded by mu: by session
  int code_status = 200;                              // guarded by mu
  std::string code_body = R"({"code":"12345678","ttlSec":600})";  // guarded by mu
  std::vector<FakePost> posts;                        // guarded by mu
  std::vector<std::thread> threads;                   // guarded by mu
  std::set<std::string> stalled;                      // guarded by mu: sessions
  bool stopping = false;                              // guarded by mu

  void notify() { cv.notify_all(); }

  // Call with lk locked; it is locked again on return, and pred runs under it. The wait wakes
  // every 20 ms because cancelling a context does not notify cv. pred is tested before the
  // contexts, so a condition already met wins over a cancelled context.
  template <class Pred>
  bool waitFor(const base::Context& c, Pred pred, std::unique_lock<std::mutex>& lk) {
    while (!pred()) {
      if (c.done() || ctx.done()) return false;
      cv.wait_for(lk, 20ms);
    }
    return true;
  }

  // Moves a socket from the coroutine world to a blocking thread. stopping is checked under the
  // lock that guards threads, so none is added after the destructor has collected them. The
  // captured self keeps State alive for the thread.
  void handOver(std::string target, std::shared_ptr<RelaySocket> sock) {
    std::lock_guard lk(mu);
    if (stopping) return;
    threads.emplace_back([self = shared_from_this(), target = std::move(target), sock = std::move(sock)] {
      self->onSocket(target, sock);
    });
  }

  // Runs on the socket's own thread. For the two data paths the thread ends at once and the parked
  // socket stays in its map.
  void onSocket(const std::string& target, std::shared_ptr<RelaySocket> sock) {
    const std::string path = pathOf(target);
    if (path == "/agent") return serveAgent(sock);
    if (path == "/data" || path == "/pub-data") return parkData(path, target, sock);
    if (path == "/client") return serveClient(queryParam(target, "session"), sock);
    (void)sock->Close(1008, "unknown endpoint");
  }

  void serveAgent(std::shared_ptr<RelaySocket> sock) {
    // The first message is queued before it is checked, so NextControl also returns the
    // registration itself, and even a first message that is refused.
    auto first = sock->Read(ctx);
    if (!first) return;
    {
      std::lock_guard lk(mu);
      control.push_back(first->data);
    }
    notify();
    boost::system::error_code ec;
    auto v = boost::json::parse(first->data, ec);
    if (ec || !v.is_object() || !v.as_object().contains("op") || v.as_object().at("op") != "register") {
      (void)sock->Close(1008, "register first");
      return;
    }
    RegisterAnswer a;
    bool half_open = false;
    {
      std::lock_guard lk(mu);
      // The answer is copied, so a later SetRegisterAnswer affects only later registrations. The
      // count and the token are updated even when the answer is a refusal; a registration without
      // a string roomToken leaves the earlier token in place.
      a = answer;
      ++registrations;
      if (auto* rt = v.as_object().if_contains("roomToken"); rt && rt->is_string()) room_token = rt->as_string();
    }
    std::string reply;
    base::JsonWriter w(reply);
    w.begin_object();
    w.field("op", a.op);
    if (!a.msg.empty()) w.field("msg", a.msg);
    // ice_json goes in unquoted and must be valid JSON. Empty fields are left out of the reply.
    if (!a.ice_json.empty()) {
      w.key("ice");
      w.raw(a.ice_json);
    }
    if (!a.public_ip.empty()) w.field("publicIp", a.public_ip);
    w.end_object();
    // Written without holding mu, since a slow peer would otherwise block every other user of
    // State.
    if (!sock->Write(ctx, reply, false)) return;
    if (a.op != "registered") {
      (void)sock->Close(1008, "rejected");
      return;
    }
    {
      // The link is published only after the reply is written, so WaitAgent returns no sooner than
      // that. A newer registration replaces the pointer. The half-open request is used up here, by
      // an accepted registration only.
      std::lock_guard lk(mu);
      agent = sock;
      half_open = half_open_next;
      half_open_next = false;
    }
    notify();
    if (half_open) {
      // Keep the link but never read: pongs are sent only by a reader.
      std::unique_lock lk(mu);
      // Ends when CloseAgent or DropAgent takes the link away, when a newer registration replaces
      // it, or at shutdown.
      waitFor(ctx, [&] { return agent != sock || stopping; }, lk);
      return;
    }
    for (;;) {
      auto m = sock->Read(ctx);
      if (!m) break;
      std::lock_guard lk(mu);
      control.push_back(m->data);
      cv.notify_all();
    }
    std::lock_guard lk(mu);
    // A newer registration may have taken the slot meanwhile, so only this thread's own socket is
    // cleared.
    if (agent == sock) agent.reset();
    cv.notify_all();
  }

  // Every dial is recorded before its token is checked, so NextDataTarget also reports refused
  // ones. The token must equal that of the last registration.
  void parkData(const std::string& path, const std::string& target, std::shared_ptr<RelaySocket> sock) {
    const std::string session = queryParam(target, "session");
    const std::string token = queryParam(target, "roomToken");
    bool ok;
    {
      std::lock_guard lk(mu);
      targets.push_back(target);
      ok = token == room_token;
      // onSocket lets only two paths through, so anything but "/data" means pub. A second dial for
      // the same session replaces the first.
      if (ok) (path == "/data" ? data : pub)[session] = sock;
    }
    notify();
    if (!ok) (void)sock->Close(1008, "bad room token");
  }

  // Copies the pointer under the lock and writes outside it. The copy keeps the socket object
  // alive if DropAgent runs meanwhile.
  base::Status sendControl(const base::Context& c, std::string_view json) {
    std::shared_ptr<RelaySocket> a;
    {
      std::lock_guard lk(mu);
      a = agent;
    }
    if (!a) return base::Failf("fake relay: no control link");
    return a->Write(c, json, false);
  }

  // Waits up to 15 seconds, or less if c ends sooner, for the session to be parked. which picks
  // the data or the pub map, so clients and visitors share this code. The entry is erased, so each
  // parked link is handed out once.
  base::Result<std::shared_ptr<RelaySocket>> claim(const base::Context& c,
                                                   std::map<std::string, std::shared_ptr<RelaySocket>> State::*which,
                                                   const std::string& session) {
    auto [wctx, wcancel] = c.with_timeout(15s);
    std::unique_lock lk(mu);
    auto& m = this->*which;
    if (!waitFor(wctx, [&] { return m.count(session) > 0; }, lk)) {
      wcancel();
      return base::Failf("fake relay: the server never joined session {}", base::quote(session));
    }
    wcancel();
    auto s = m[session];
    m.erase(session);
    return s;
  }

  // Announces the client on the control link, waits for the server to dial /data with the same
  // session, then copies messages both ways. Both failures close with 1011, but with different
  // reasons.
  void serveClient(const std::string& session, std::shared_ptr<RelaySocket> client) {
    std::string peer;
    base::JsonWriter w(peer);
    w.begin_object();
    w.field("op", "peer");
    w.field("session", session);
    w.end_object();
    if (!sendControl(ctx, peer)) {
      (void)client->Close(1011, "room offline");
      return;
    }
    auto server = claim(ctx, &State::data, session);
    if (!server) {
      (void)client->Close(1011, "no data link");
      return;
    }
    auto srv = *server;
    // Both directions share this context, so the one that ends first cancels the other, and so
    // does shutdown through ctx.
    auto [pctx, pcancel] = ctx.with_cancel();
    // This thread copies from client to server while the current one copies back. The binary flag
    // travels with each message, so text stays text.
    std::thread up([pctx = pctx, pcancel = pcancel, client, srv] {
      for (;;) {
        auto m = client->Read(pctx);
        if (!m || !srv->Write(pctx, m->data, m->binary)) break;
      }
      pcancel();
    });
    for (;;) {
      auto m = srv->Read(pctx);
      if (!m || !client->Write(pctx, m->data, m->binary)) break;
      // The stall is tested after a write, so a message read while the session was being stalled
      // still gets through. After that the server's link is no longer read, while the other
      // direction goes on. The lock is released before the next Read.
      std::unique_lock lk(mu);
      if (!waitFor(pctx, [&] { return !stalled.contains(session) || stopping; }, lk)) break;
    }
    // The join comes last: the other thread leaves its loop only when a Read or Write fails, which
    // the cancel and the two Drops are there to cause.
    pcancel();
    client->Drop();
    srv->Drop();
    up.join();
  }
};

namespace {

// Serves plain and TLS streams alike. Anything but a POST to the two code paths gets the 404 set
// up here.
template <class Stream>
asio::awaitable<void> answerHTTP(std::shared_ptr<FakeRelay::State> st, Stream& stream,
                                 http::request<http::string_body> req) {
  http::response<http::string_body> res{http::status::not_found, req.version()};
  const std::string path = pathOf(std::string_view(req.target().data(), req.target().size()));
  if (req.method() == http::verb::post && (path == "/code/new" || path == "/code/pin")) {
    FakePost p{path, std::string(req[http::field::authorization]), std::string(req[http::field::content_type]),
               req.body()};
    // The lock ends with this block, before the co_await below: a coroutine may resume on another
    // thread, and a mutex must be unlocked by the thread that locked it.
    std::lock_guard lk(st->mu);
    // Recorded before the secret is looked at, so Posts also shows refused requests.
    st->posts.push_back(p);
    if (path == "/code/new") {
      res.result(static_cast<http::status>(st->code_status));
      res.body() = st->code_body;
      res.set(http::field::content_type, "application/json");
    } else if (st->opts.pin_secret.empty()) {
      // With no secret configured the path acts as if absent. With the secret "s" only the exact
      // header "Bearer s" is accepted.
      res.result(http::status::not_found);
      res.body() = "fixed codes are not offered";
    } else if (p.authorization != "Bearer " + st->opts.pin_secret) {
      res.result(http::status::unauthorized);
      res.body() = "unauthorized";
    } else {
      res.result(http::status::ok);
      res.body() = "ok";
    }
  } else {
    res.body() = "not found";
  }
  // One answer per connection. prepare_payload derives the content length, so it has to follow the
  // choice of body.
  res.keep_alive(false);
  res.prepare_payload();
  beast::error_code ec;
  co_await http::async_write(stream, res, asio::redirect_error(asio::use_awaitable, ec));
}

// keep holds whatever the stream depends on, which is the TLS context for wss and null for plain
// TCP, and goes along with an upgraded socket.
template <class Stream>
asio::awaitable<void> serveStream(std::shared_ptr<FakeRelay::State> st, Stream stream, std::shared_ptr<void> keep) {
  beast::error_code ec;
  beast::flat_buffer buf;
  http::request<http::string_body> req;
  // Covers reading the whole request, so a peer that connects and stays silent is let go after 10
  // seconds.
  beast::get_lowest_layer(stream).expires_after(10s);
  co_await http::async_read(stream, buf, req, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return;
  if (beast::websocket::is_upgrade(req)) {
    // Copied because req is moved away in the next statement, and a view into it could not be used
    // after that.
    std::string target(req.target().data(), req.target().size());
    auto sock = co_await transport::acceptRelaySocket(std::move(stream), std::move(req), std::move(keep));
    if (sock) st->handOver(std::move(target), std::move(*sock));
    co_return;
  }
  co_await answerHTTP(st, stream, std::move(req));
  beast::get_lowest_layer(stream).socket().shutdown(tcp::socket::shutdown_send, ec);
}

// The handshake has its own 10 seconds, and serveStream then sets a fresh limit for the request. A
// failed handshake just ends the connection.
asio::awaitable<void> serveTLS(std::shared_ptr<FakeRelay::State> st, tcp::socket sock) {
  beast::ssl_stream<beast::tcp_stream> s(beast::tcp_stream(std::move(sock)), *st->ssl);
  beast::get_lowest_layer(s).expires_after(10s);
  beast::error_code ec;
  co_await s.async_handshake(asio::ssl::stream_base::server, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return;
  co_await serveStream(st, std::move(s), st->ssl);
}

asio::awaitable<void> acceptLoop(std::shared_ptr<FakeRelay::State> st) {
  for (;;) {
    // Each connection gets its own strand: its handlers run one at a time, while different
    // connections can proceed in parallel.
    tcp::socket sock(asio::make_strand(transport::ioPool()));
    beast::error_code ec;
    co_await st->acceptor.async_accept(sock, asio::redirect_error(asio::use_awaitable, ec));
    // Closing the acceptor fails the pending accept, which is how the destructor ends this loop.
    if (ec) co_return;
    auto ex = sock.get_executor();
    if (st->ssl) {
      asio::co_spawn(ex, serveTLS(st, std::move(sock)), asio::detached);
    } else {
      asio::co_spawn(ex, serveStream(st, beast::tcp_stream(std::move(sock)), nullptr), asio::detached);
    }
  }
}

}  // namespace

base::Result<std::unique_ptr<FakeRelay>> FakeRelay::Start(FakeRelayOptions opts) {
  auto st = std::make_shared<State>();
  st->opts = opts;
  std::tie(st->ctx, st->cancel) = base::Context::Background().with_cancel();
  if (opts.tls) {
    auto cert = ZVT_TRY(makeCert());
    st->ca = cert.cert_pem;
    st->ssl = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
    beast::error_code ec;
    st->ssl->use_certificate_chain(asio::buffer(cert.cert_pem), ec);
    // Each setup step runs only if the one before succeeded, so ec still holds the first error
    // when it is reported.
    if (!ec) st->ssl->use_private_key(asio::buffer(cert.key_pem), asio::ssl::context::pem, ec);
    if (ec) return base::Failf("fake relay: tls setup: {}", ec.message());
  }
  beast::error_code ec;
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), opts.port);
  st->acceptor.open(ep.protocol(), ec);
  if (!ec) st->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  // Set before listen, so that accepted sockets inherit the size and it applies from the start of
  // each connection.
  if (!ec && opts.rcvbuf > 0) st->acceptor.set_option(asio::socket_base::receive_buffer_size(opts.rcvbuf), ec);
  if (!ec) st->acceptor.bind(ep, ec);
  if (!ec) st->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return base::Failf("fake relay: listen: {}", ec.message());
  // Read back from the socket, because with port 0 the system picks a free one.
  st->port = st->acceptor.local_endpoint().port();
  // From here on connections can arrive, so the unguarded fields of State must be complete by now.
  asio::co_spawn(st->acceptor.get_executor(), acceptLoop(st), asio::detached);
  return std::unique_ptr<FakeRelay>(new FakeRelay(st));
}

FakeRelay::~FakeRelay() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lk(st_->mu);
    // From now on handOver starts no more threads, and a half-open link stops waiting.
    st_->stopping = true;
    st_->agent.reset();
    st_->data.clear();
    st_->pub.clear();
  }
  st_->cancel();
  st_->notify();
  std::promise<void> closed;
  // The close runs on the acceptor's strand, not here. The wait below is needed because the
  // handler refers to the local promise.
  asio::post(st_->acceptor.get_executor(), [st = st_, &closed] {
    beast::error_code ec;
    st->acceptor.close(ec);
    closed.set_value();
  });
  closed.get_future().wait();
  {
    std::lock_guard lk(st_->mu);
    // The threads are taken out under the lock but joined without it, since they lock mu
    // themselves on their way out.
    threads.swap(st_->threads);
  }
  for (auto& t : threads) t.join();
}

std::string FakeRelay::host_port() const { return "127.0.0.1:" + std::to_string(st_->port); }
std::string FakeRelay::url() const { return std::string(st_->ssl ? "wss://" : "ws://") + host_port(); }
std::string FakeRelay::http_url() const { return std::string(st_->ssl ? "https://" : "http://") + host_port(); }
// Empty unless the relay was started with TLS.
const std::string& FakeRelay::ca_pem() const { return st_->ca; }

void FakeRelay::SetRegisterAnswer(RegisterAnswer a) {
  std::lock_guard lk(st_->mu);
  st_->answer = std::move(a);
}

void FakeRelay::HalfOpenNext() {
  std::lock_guard lk(st_->mu);
  st_->half_open_next = true;
}

// Affects only messages from the server to the client. A session can be stalled before its client
// connects; its first message then still passes.
void FakeRelay::StallData(std::string_view session, bool stalled) {
  {
    std::lock_guard lk(st_->mu);
    if (stalled) st_->stalled.insert(std::string(session));
    else st_->stalled.erase(std::string(session));
  }
  st_->notify();
}

int FakeRelay::Registrations() const {
  std::lock_guard lk(st_->mu);
  return st_->registrations;
}

// Takes the oldest message, waiting until ctx ends if there is none. Each message is returned
// once.
base::Result<std::string> FakeRelay::NextControl(const base::Context& ctx) {
  std::unique_lock lk(st_->mu);
  if (!st_->waitFor(ctx, [&] { return !st_->control.empty(); }, lk)) return base::Failf("fake relay: no control message");
  std::string m = std::move(st_->control.front());
  st_->control.pop_front();
  return m;
}

base::Status FakeRelay::WaitAgent(const base::Context& ctx) {
  std::unique_lock lk(st_->mu);
  if (!st_->waitFor(ctx, [&] { return st_->agent != nullptr; }, lk)) return base::Failf("fake relay: no control link");
  return base::Ok();
}

base::Status FakeRelay::SendControl(const base::Context& ctx, std::string_view json) {
  return st_->sendControl(ctx, json);
}

void FakeRelay::CloseAgent(int code, std::string_view reason) {
  std::shared_ptr<RelaySocket> a;
  {
    std::lock_guard lk(st_->mu);
    // Emptying the slot first means that serveAgent no longer sees its own socket there. Close is
    // called without the lock, because it may take time.
    a = std::move(st_->agent);
    st_->agent.reset();
  }
  st_->notify();
  if (a) (void)a->Close(code, reason);
}

// Takes the link out of the slot as CloseAgent does, but ends it without a close code or reason.
void FakeRelay::DropAgent() {
  std::shared_ptr<RelaySocket> a;
  {
    std::lock_guard lk(st_->mu);
    a = std::move(st_->agent);
    st_->agent.reset();
  }
  st_->notify();
  if (a) a->Drop();
}

base::Result<std::string> FakeRelay::NextDataTarget(const base::Context& ctx) {
  std::unique_lock lk(st_->mu);
  if (!st_->waitFor(ctx, [&] { return !st_->targets.empty(); }, lk)) return base::Failf("fake relay: no data dial");
  std::string t = std::move(st_->targets.front());
  st_->targets.pop_front();
  return t;
}

// Escaped so that characters such as '&' in a session name do not split the query; queryParam
// decodes it again.
std::string FakeRelay::ClientPath(std::string_view session) {
  return "/client?session=" + transport::queryEscape(session);
}

// Asks the server over the control link to join the session, then claims the link it dials to
// /pub-data. A failed send returns at once, without the wait.
base::Result<std::shared_ptr<RelaySocket>> FakeRelay::OpenVisitor(const base::Context& ctx, std::string_view share_id,
                                                                  std::string_view session) {
  std::string msg;
  base::JsonWriter w(msg);
  w.begin_object();
  w.field("op", "pubPeer");
  w.field("session", session);
  w.field("shareId", share_id);
  w.end_object();
  ZVT_TRYV(st_->sendControl(ctx, msg));
  return st_->claim(ctx, &State::pub, std::string(session));
}

// Applies to later requests for /code/new, which get this status and body whatever their
// authorization header says.
void FakeRelay::SetCodeAnswer(int status, std::string body) {
  std::lock_guard lk(st_->mu);
  st_->code_status = status;
  st_->code_body = std::move(body);
}

std::vector<FakePost> FakeRelay::Posts() const {
  std::lock_guard lk(st_->mu);
  return st_->posts;
}

}  // namespace zvt::testing
