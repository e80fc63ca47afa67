#include "server/remotes/hub.hpp"

#include <openssl/evp.h>

#include <fmt/format.h>

#include "base/strings.hpp"
#include "base/workers.hpp"
#include "server/remotes/rules.hpp"
#include "server/remotes/sftp.hpp"

namespace zvt::remotes {

using protocol::Outbound;

namespace {

constexpr char kClosed[] = "连接已经关了";
constexpr char kGone[] = "这条连接已经不在了";

}  // namespace

std::string remoteSig(const Remote& r) {
  std::string secrets = r.password;
  secrets += '\0';
  secrets += r.privateKey;
  secrets += '\0';
  secrets += r.passphrase;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(secrets.data(), secrets.size(), digest, &len, EVP_sha256(), nullptr);
  uint64_t head = 0;
  for (int i = 0; i < 8; ++i) head = (head << 8) | digest[i];
  return fmt::format("{}|{}|{}|{}|{}|{}|{:016x}", r.kind, r.host, r.port, r.user, r.auth, r.tls, head);
}

// ---- making and closing ----

Hub::Hub(Store& store, PhoneFn phone, std::string dir, LocaleFn locale, EmitFn emit, HubSettings settings)
    : store_(store),
      phone_(std::move(phone)),
      dir_(std::move(dir)),
      locale_(std::move(locale)),
      emit_(std::move(emit)),
      settings_(std::move(settings)) {}

Hub::~Hub() { janitor_.stop(); }

std::shared_ptr<Hub> Hub::make(Store& store, PhoneFn phone, std::string dir, LocaleFn locale, EmitFn emit,
                               HubSettings settings) {
  auto h = std::make_shared<Hub>(store, std::move(phone), std::move(dir), std::move(locale), std::move(emit),
                                 std::move(settings));
  std::weak_ptr<Hub> w = h;
  h->janitor_ = base::Scheduler::shared().make([w] {
    // Shutting links may wait on the network: off the scheduler's threads.
    if (auto hub = w.lock()) base::go([hub] { hub->janitor(); });
  });
  h->janitor_.after(h->settings_.janitorEvery);
  h->sweepTransferDir(std::chrono::system_clock::now());
  return h;
}

void Hub::janitor() {
  if (isClosed()) return;
  sweepIdle(std::chrono::system_clock::now());
  sweepTransferDir(std::chrono::system_clock::now());
  janitor_.after(settings_.janitorEvery);
}

void Hub::sweepIdle(TimePoint now) {
  std::vector<std::shared_ptr<Link>> idle;
  {
    base::MutexLock g(mu_);
    for (auto it = links_.begin(); it != links_.end();) {
      if (it->second->busy == 0 && now - it->second->used > settings_.idleMax) {
        idle.push_back(it->second);
        it = links_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& l : idle) l->shut();
}

bool Hub::connected(const std::string& id) {
  std::shared_ptr<Link> l;
  {
    base::MutexLock g(mu_);
    auto it = links_.find(id);
    if (it == links_.end()) return false;
    l = it->second;
  }
  base::MutexLock g(l->mu);
  if (l->client) return !l->client->closed();
  return l->fs != nullptr;
}

int64_t Hub::InUse(TimePoint now) {
  base::MutexLock g(mu_);
  return static_cast<int64_t>(xfers_.size()) + termsActiveLocked(now);
}

void Hub::Close() {
  std::map<std::string, std::shared_ptr<Link>> links;
  std::map<std::string, std::function<void()>> xfers;
  std::vector<std::pair<std::shared_ptr<TermEntry>, std::shared_ptr<Term>>> terms;
  {
    base::MutexLock g(mu_);
    if (closed_) return;
    closed_ = true;
    links.swap(links_);
    // A transfer stays registered until it has sent its final frame.
    xfers = xfers_;
    terms = takeTermsLocked();
  }
  janitor_.stop();
  for (auto& [id, cancel] : xfers) cancel();
  for (auto& [e, term] : terms) shutTerm(*e, term);
  // A link that is dialling is shut by a task of its own: Close never waits for a dial.
  for (auto& [id, l] : links) {
    if (l->mu.try_lock()) {
      l->shutLocked();
      l->mu.unlock();
    } else {
      base::go([l] { l->shut(); });
    }
  }
}

bool Hub::isClosed() {
  base::MutexLock g(mu_);
  return closed_;
}

// ---- links ----

void Hub::Link::shutLocked() {
  if (keep) keep->stop();
  keep.reset();
  if (fs) (void)fs->Close();
  fs.reset();
  if (client) client->close();
  client.reset();
}

void Hub::Link::shut() {
  base::MutexLock g(mu);
  shutLocked();
}

Res<std::shared_ptr<Hub::Link>> Hub::acquire(const std::string& id) {
  std::shared_ptr<Link> l;
  {
    base::MutexLock g(mu_);
    if (closed_) return FailErr(kClosed);
    auto& slot = links_[id];
    if (!slot) slot = std::make_shared<Link>();
    l = slot;
    l->busy++;
    l->used = std::chrono::system_clock::now();
  }
  base::MutexLock g(l->mu);
  auto r = store_.entry(id, phoneHosts());
  if (!r) {
    l->shutLocked();
    release(*l);
    return FailErr(kGone);
  }
  const std::string sig = remoteSig(*r);
  if ((l->client || l->fs) && l->sig == sig) return l;
  l->shutLocked();
  auto c = connect(*r);
  if (!c) {
    release(*l);
    return Fail(c.error());
  }
  if (isClosed()) {
    if (c->fs) (void)c->fs->Close();
    if (c->client) c->client->close();
    release(*l);
    return FailErr(kClosed);
  }
  l->gen++;
  l->sig = sig;
  l->client = c->client;
  l->fs = c->fs;
  if (l->client) l->keep = std::make_unique<KeepAlive>(l->client, settings_.keepAliveEvery, settings_.keepAliveWait);
  return l;
}

void Hub::release(Link& l) {
  base::MutexLock g(mu_);
  if (l.busy > 0) l.busy--;
  l.used = std::chrono::system_clock::now();
}

Res<std::shared_ptr<FS>> Hub::files(Link& l, uint64_t& gen) {
  base::MutexLock g(l.mu);
  gen = l.gen;
  if (l.fs) return l.fs;
  if (!l.client) return Fail(connectionLost());
  auto fs = newSFTP(l.client);
  if (fs) {
    l.fs = *fs;
    return l.fs;
  }
  // A dead connection is retried; a live host without SFTP is not.
  if (lost(fs.error()) || !alive(l.client, settings_.probeWait)) return Fail(connectionLost());
  return Fail(fs.error());
}

void Hub::reset(Link& l, uint64_t gen) {
  base::MutexLock g(l.mu);
  if (gen == l.gen) l.shutLocked();
}

Res<std::function<void()>> Hub::lease(const std::string& id, bool own, const Op& op) {
  if (own) {
    auto r = store_.entry(id, phoneHosts());
    if (!r) return FailErr(kGone);
    if (r->kind == "ftp") {
      auto c = connect(*r);
      if (!c) return Fail(c.error());
      std::shared_ptr<FS> fs = c->fs;
      if (auto res = op(*fs); !res) {
        (void)fs->Close();
        return Fail(res.error());
      }
      return std::function<void()>([fs] { (void)fs->Close(); });
    }
  }
  for (int attempt = 0;; ++attempt) {
    auto l = acquire(id);
    if (!l) return Fail(l.error());
    uint64_t gen = 0;
    auto fs = files(**l, gen);
    Res<> res = fs ? op(**fs) : Res<>(Fail(fs.error()));
    if (res) {
      return std::function<void()>([self = shared_from_this(), link = *l] { self->release(*link); });
    }
    release(**l);
    if (!lost(res.error()) || attempt == 1) return Fail(res.error());
    reset(**l, gen);
  }
}

Res<> Hub::withFS(const std::string& id, const Op& op) {
  auto done = lease(id, false, op);
  if (!done) return Fail(done.error());
  (*done)();
  return {};
}

Res<Hub::Conn> Hub::connect(const Remote& r) {
  Conn c;
  std::string seen;
  if (r.kind == "ftp") {
    if (!settings_.dialFTP) return Fail(base::Error("ftp remotes are not supported yet"));
    auto d = settings_.dialFTP(settings_.dial, r);
    if (!d) return Fail(d.error());
    c.fs = d->fs;
    seen = d->seen;
  } else {
    auto d = dialSSH(settings_.dial, r);
    if (!d) return Fail(d.error());
    c.client = d->conn;
    seen = d->seen;
  }
  // Trust on first use: a remote known only from the phone becomes a saved one here.
  if (r.hostKey.empty() && !seen.empty()) (void)store_.TrustHostKey(r.id, seen, phoneHosts());
  store_.touch(r.id);
  return c;
}

// ---- messages ----

std::vector<SSHHost> Hub::phoneHosts() { return phone_ ? phone_() : std::vector<SSHHost>{}; }

std::string Hub::say(const Failure& f) { return Localize(locale_ ? locale_() : std::string(), f); }

void Hub::fail(const Failure& f, Outbound& frame) {
  frame.ok = false;
  frame.message = say(f);
  if (const auto* h = std::get_if<HostKeyError>(&f)) {
    frame.state = "hostkey";
    frame.data = h->Got;
  }
}

void Hub::emit(const Outbound& f) {
  if (emit_) emit_(f);
}

// ---- tests ----

void Hub::Test(const std::string& reqId, Remote rec) {
  base::go([self = shared_from_this(), reqId, rec = std::move(rec)]() mutable {
    Outbound f;
    f.type = "remoteResult";
    f.reqId = reqId;
    bool passwordAgain = false;
    if (!rec.id.empty()) {
      if (auto stored = self->store_.entry(rec.id, self->phoneHosts())) {
        if (trimSpace(rec.host).empty()) {
          rec = *stored;
        } else {
          const std::string host = trimSpace(rec.host);
          Remote asSent = rec;
          asSent.host = host;
          // A stored secret follows its server and login, as when saving.
          const bool sameLogin = secretMayFollow(*stored, asSent) && rec.auth == stored->auth;
          if (sameLogin && rec.password.empty()) rec.password = stored->password;
          if (sameLogin && trimSpace(rec.privateKey).empty()) {
            rec.privateKey = stored->privateKey;
            if (rec.passphrase.empty()) rec.passphrase = stored->passphrase;
          }
          // A stored password that may not go along must be given again.
          if (!sameLogin && rec.auth == "password" && stored->auth == "password" && rec.password.empty() &&
              !stored->password.empty())
            passwordAgain = true;
          rec.hostKey = host == stored->host && rec.port == stored->port ? stored->hostKey : "";
        }
      }
    }
    rec.host = trimSpace(rec.host);
    Res<> res;
    if ((rec.kind != "ssh" && rec.kind != "ftp") || !validHost(rec.host)) {
      res = FailErr("要填主机地址");
    } else if (!base::c_safe(rec.user)) {
      res = FailErr("用户名里有不能用的字符");
    } else if (passwordAgain) {
      res = FailErr("密码登录要填密码");
    } else if (rec.kind == "ftp") {
      if (!self->settings_.dialFTP) {
        res = Fail(base::Error("ftp remotes are not supported yet"));
      } else if (auto d = self->settings_.dialFTP(self->settings_.dial, rec); !d) {
        res = Fail(d.error());
      } else {
        (void)d->fs->Home();
        (void)d->fs->Close();
      }
    } else if (auto d = dialSSH(self->settings_.dial, rec); !d) {
      res = Fail(d.error());
    } else {
      d->conn->close();
    }
    if (res) {
      f.ok = true;
    } else {
      self->fail(res.error(), f);
    }
    self->emit(f);
  });
}

// ---- file requests ----

void Hub::List(const std::string& reqId, const std::string& remoteId, const std::string& path) {
  base::go([self = shared_from_this(), reqId, remoteId, path = cleanRemote(path)]() mutable {
    std::vector<RemoteEntry> entries;
    auto res = self->withFS(remoteId, [&](FS& fs) -> Res<> {
      if (!base::c_safe(path)) return FailErr("这个名字不能用");
      if (path.empty()) path = cleanRemote(fs.Home());
      auto list = fs.List(path);
      if (!list) return Fail(list.error());
      entries = std::move(*list);
      return {};
    });
    Outbound f;
    f.reqId = reqId;
    f.remoteId = remoteId;
    f.path = path;
    if (res) {
      f.type = "fsEntries";
      f.remoteEntries = std::move(entries);
    } else {
      f.type = "fsDone";
      self->fail(res.error(), f);
    }
    self->emit(f);
  });
}

void Hub::fsOp(const std::string& reqId, const std::string& remoteId, Op op) {
  base::go([self = shared_from_this(), reqId, remoteId, op = std::move(op)] {
    auto res = self->withFS(remoteId, op);
    Outbound f;
    f.type = "fsDone";
    f.reqId = reqId;
    f.remoteId = remoteId;
    if (res) {
      f.ok = true;
    } else {
      self->fail(res.error(), f);
    }
    self->emit(f);
  });
}

void Hub::Mkdir(const std::string& reqId, const std::string& remoteId, const std::string& path) {
  fsOp(reqId, remoteId, [p = cleanRemote(path)](FS& fs) -> Res<> {
    if (p.empty() || p == "/" || !validName(baseName(p)) || !base::c_safe(p)) return FailErr("这个名字不能用");
    return fs.Mkdir(p);
  });
}

void Hub::Rename(const std::string& reqId, const std::string& remoteId, const std::string& from,
                 const std::string& to) {
  fsOp(reqId, remoteId, [a = cleanRemote(from), b = cleanRemote(to)](FS& fs) -> Res<> {
    if (a.empty() || a == "/" || b.empty() || b == "/" || !validName(baseName(b)) || !base::c_safe(a) ||
        !base::c_safe(b))
      return FailErr("这个名字不能用");
    if (a == b) return {};
    return fs.Rename(a, b);
  });
}

void Hub::Delete(const std::string& reqId, const std::string& remoteId, std::vector<std::string> paths) {
  fsOp(reqId, remoteId, [paths = std::move(paths)](FS& fs) -> Res<> {
    for (const auto& raw : paths) {
      const bool dir = !raw.empty() && raw.back() == '/';
      const std::string p = cleanRemote(raw);
      if (p.empty() || p == "/") return FailErr("不能删最上面那一层");
      if (!base::c_safe(p)) return FailErr("这个名字不能用");
      if (auto r = fs.Remove(p, dir); !r) return r;
    }
    return {};
  });
}

}  // namespace zvt::remotes
