/*
 * Keeps the remotes in list_ with their secrets and splits them on the way out: the keyring gets
 * the secrets, the file gets records stripped by encodeRemotes, and List and Save return stripped
 * copies. The constructor joins file and keyring again by remote id. Changes are made to list_
 * under mu_ and then pass through writeLocked, which settles the keyring before it writes the
 * file. Only entry returns a record with its secrets.
 */
#include "server/remotes/store.hpp"

#include <chrono>

#include <boost/json.hpp>

#include "base/file.hpp"
#include "base/statefile.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "base/random.hpp"
#include "server/protocol/codec.hpp"
#include "server/remotes/rules.hpp"

namespace zvt::remotes {

namespace {

// 16 MiB, the limit given both when reading the file and when writing it.
constexpr size_t kMaxFile = 16 << 20;
constexpr char kGone[] = "这条连接已经不在了";
constexpr char kNotSaved[] = "没能存到这台电脑上:%s";
// Goes into the %s of kNotSaved, so the user sees one sentence with the reason in it.
constexpr char kNoKeyring[] = "这台电脑上没有可用的钥匙串,存不了密码和私钥";

security::Secrets secretsOf(const Remote& r) { return {r.password, r.privateKey, r.passphrase}; }

// A passphrase alone does not count, since it only serves to open a private key.
bool hasSecret(const Remote& r) { return !r.password.empty() || !r.privateKey.empty(); }

// The copy handed out: hasSecret set, the secrets left out.
Remote shown(Remote r) {
  r.hasSecret = hasSecret(r);
  r.password.clear();
  r.privateKey.clear();
  r.passphrase.clear();
  return r;
}

// Secrets and the host key are left at their defaults. Any login other than "privateKey" is taken
// as a password login.
Remote fromPhone(const SSHHost& h) {
  Remote r;
  r.id = h.id;
  r.kind = "ssh";
  r.name = h.name;
  r.host = h.host;
  r.port = h.port;
  r.user = h.user;
  r.auth = h.auth == "privateKey" ? "key" : "password";
  r.fromPhone = true;
  return r;
}

// The pointer leads into `phone`, so it is good only as long as that vector is unchanged. A host
// with an invalid address is treated as not there.
const SSHHost* phoneHost(const std::vector<SSHHost>& phone, const std::string& id) {
  for (const auto& h : phone)
    if (h.id == id && validHost(h.host)) return &h;
  return nullptr;
}

int64_t unixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// What a failed write tells the user: a keyring that cannot be used is named as such, with
// no text of the service (which may name an item).
Err notSaved(const base::Error& e) {
  if (e.is(security::ErrNoKeyring)) return errf(kNotSaved, {kNoKeyring});
  return errf(kNotSaved, {e.message()});
}

}  // namespace

std::string newID() { return base::random_hex(12); }

std::string encodeRemotes(const std::vector<Remote>& list) {
  std::string out;
  base::JsonWriter w(out, "  ");
  w.begin_object();
  w.key("remotes");
  w.begin_array();
  for (const auto& r : list) {
    // shown() strips the secrets but may set hasSecret; it is cleared again because the flag is
    // worked out from the secrets in memory, not from the file.
    Remote plain = shown(r);
    plain.hasSecret = false;
    protocol::encode(w, plain);
  }
  w.end_array();
  w.end_object();
  out.push_back('\n');
  return out;
}

// Text without a "remotes" array gives none; a single bad record is only skipped, so it does not
// cost the user the others.
std::optional<std::vector<Remote>> decodeRemotes(std::string_view text) {
  boost::system::error_code ec;
  auto v = boost::json::parse(text, ec);
  if (ec || !v.is_object()) return std::nullopt;
  auto* list = v.as_object().if_contains("remotes");
  if (list == nullptr || !list->is_array()) return std::nullopt;
  std::vector<Remote> out;
  std::set<std::string> ids;
  for (const auto& el : list->get_array()) {
    if (!el.is_object()) continue;
    // The element is turned back into text because from_json reads text, not a parsed value.
    auto r = protocol::from_json<Remote>(boost::json::serialize(el));
    if (!r || !validID(r->id) || (r->kind != "ssh" && r->kind != "ftp") || !validHost(r->host)) continue;
    // One record per id: a second would share the first one's keyring item.
    if (!ids.insert(r->id).second) continue;
    r->hasSecret = false;
    out.push_back(std::move(*r));
  }
  return out;
}

std::unique_ptr<Store> NewStore(std::string path, std::shared_ptr<security::CredentialStore> creds) {
  return std::make_unique<Store>(std::move(path), std::move(creds));
}

// A file that cannot be read or decoded leaves the list empty. Records keep the file's order, and
// one whose secret could not be fetched is still listed.
Store::Store(std::string path, std::shared_ptr<security::CredentialStore> creds)
    : path_(std::move(path)), creds_(std::move(creds)) {
  if (path_.empty()) return;
  auto text = base::read_placed(path_, kMaxFile);
  if (!text) return;
  auto records = decodeRemotes(*text);
  if (!records) return;
  base::MutexLock l(mu_);
  bool reachable = creds_ != nullptr;
  for (auto& r : *records) {
    Rec rec{std::move(r), false};
    // Taken from the record as read, before the keyring is asked. A "local" or "anonymous" remote
    // with nothing in the file causes no keyring call.
    const bool fileSecret = !secretsOf(rec.r).empty();
    const bool wantsSecret = rec.r.auth == "password" || rec.r.auth == "key";
    // Set first and cleared below once the keyring has an item: if the keyring is unreachable or
    // has none, the file's copy is used and writeLocked moves it later.
    rec.inFile = fileSecret;
    if (reachable && (wantsSecret || fileSecret)) {
      auto got = creds_->get(rec.r.id);
      if (!got) {
        // One refusal is enough: the others would each wait for the same unusable keyring.
        base::logf("remotes: the keyring cannot be read: {}", got.error().message());
        reachable = false;
      } else if (got->has_value()) {
        // The keyring's item stands; a copy the file still holds is left out at the next write.
        rec.r.password = (*got)->password;
        rec.r.privateKey = (*got)->privateKey;
        rec.r.passphrase = (*got)->passphrase;
        rec.inFile = false;
      }
    }
    list_.push_back(std::move(rec));
  }
}

// The pointer leads into list_, so it must not be kept past an append, an erase or the release of
// mu_.
Store::Rec* Store::findLocked(const std::string& id) {
  for (auto& rec : list_)
    if (rec.r.id == id) return &rec;
  return nullptr;
}

const Store::Rec* Store::findLocked(const std::string& id) const {
  for (const auto& rec : list_)
    if (rec.r.id == id) return &rec;
  return nullptr;
}

// A saved remote hides the phone host with the same id. Adding each phone id to the set also drops
// repeats within the phone's own list.
std::vector<Remote> Store::List(const std::vector<SSHHost>& phone) const {
  std::vector<Remote> out;
  std::set<std::string> ids;
  {
    base::MutexLock l(mu_);
    for (const auto& rec : list_) {
      out.push_back(shown(rec.r));
      ids.insert(rec.r.id);
    }
  }
  for (const auto& h : phone) {
    if (ids.contains(h.id) || !validID(h.id) || !validHost(h.host)) continue;
    ids.insert(h.id);
    out.push_back(fromPhone(h));
  }
  return out;
}

// Going from no TLS to "explicit", or between "explicit" and "implicit", keeps the secret; going
// from "explicit" to none does not. Name and login method are not compared here; Save checks the
// method itself.
bool secretMayFollow(const Remote& stored, const Remote& next) {
  auto strength = [](const std::string& tls) { return tls.empty() ? 0 : 1; };
  return stored.kind == next.kind && stored.host == next.host && stored.port == next.port &&
         stored.user == next.user && strength(next.tls) >= strength(stored.tls);
}

// Field checks come first and need no lock. Then the previous record is found, `next` is built and
// its secrets are settled, and only after the keyring has accepted them are list_ and the file
// changed. A refusal up to that point leaves the stored record as it was.
std::expected<Remote, Err> Store::Save(const std::vector<SSHHost>& phone, Remote r) {
  // 1. Normalise.
  r.id = trimSpace(r.id);
  r.host = trimSpace(r.host);
  r.user = trimSpace(r.user);
  r.name = trimSpace(dropControls(r.name));
  // 2-7. The fields.
  if (r.kind != "ssh" && r.kind != "ftp") return std::unexpected(errf("不认识这种连接"));
  if (r.host.empty()) return std::unexpected(errf("要填主机地址"));
  if (!validHost(r.host)) return std::unexpected(errf("主机地址里有不能用的字符"));
  if (r.port < 0 || r.port > 65535) return std::unexpected(errf("端口要在 1 到 65535 之间"));
  if (!validUser(r.user)) return std::unexpected(errf("用户名里有不能用的字符"));
  // Counted in code points, so 80 Chinese characters fit although they take 240 bytes in UTF-8.
  if (codePoints(r.name) > 80) return std::unexpected(errf("名字太长了"));
  if (r.password.size() > kMaxPassword || r.passphrase.size() > kMaxPassword)
    return std::unexpected(errf("密码太长了"));
  // 8. The login by kind.
  if (r.kind == "ftp") {
    // An FTP login left blank follows from the user name: none means anonymous, otherwise a
    // password is asked for.
    if (r.auth.empty()) r.auth = r.user.empty() ? "anonymous" : "password";
    if (r.auth != "password" && r.auth != "anonymous")
      return std::unexpected(errf("FTP 连接的登录方式只能是密码或匿名"));
    if (!r.tls.empty() && r.tls != "explicit" && r.tls != "implicit") return std::unexpected(errf("不认识这种加密方式"));
  } else {
    if (r.auth.empty()) r.auth = "password";
    if (r.auth != "password" && r.auth != "key" && r.auth != "local")
      return std::unexpected(errf("SSH 连接的登录方式只能是密码、私钥,或这台电脑上现成的密钥"));
    // An SSH record carries no TLS mode, so a value sent by the client cannot affect the
    // comparison in secretMayFollow.
    r.tls.clear();
  }

  // Held to the end, through the keyring and file writes: prev points into list_, and another save
  // must not slip in between the lookup and the replacement.
  base::MutexLock l(mu_);
  // 10-11. The previous record, if any.
  Rec* prev = nullptr;
  bool phoneOnly = false;
  if (!r.id.empty()) {
    if (!validID(r.id)) return std::unexpected(errf(kGone));
    prev = findLocked(r.id);
    // An id that is not stored is accepted only if the phone lists it; the host then becomes a
    // saved remote under its own id.
    if (prev == nullptr) {
      bool listed = false;
      for (const auto& h : phone) listed = listed || h.id == r.id;
      if (!listed) return std::unexpected(errf(kGone));
      phoneOnly = true;
    }
  } else {
    if (list_.size() >= kMaxRemotes) return std::unexpected(errf("连接太多了,先删掉几条不用的"));
    r.id = newID();
  }
  // Built field by field, so fromPhone, lastUsed and hostKey come from the stored record and not
  // from what the client sent.
  Remote next;
  next.id = r.id;
  next.kind = r.kind;
  next.name = r.name;
  next.host = r.host;
  next.port = r.port;
  next.user = r.user;
  next.auth = r.auth;
  next.tls = r.tls;
  if (prev != nullptr) {
    next.fromPhone = prev->r.fromPhone;
    next.lastUsed = prev->r.lastUsed;
    // The pin belongs to one host and port. A new name or user keeps it; moving from port 22 to
    // 2222 drops it, and the key must be trusted again.
    if (prev->r.host == next.host && prev->r.port == next.port) next.hostKey = prev->r.hostKey;
  } else if (phoneOnly) {
    next.fromPhone = true;
  }
  // 12. Secrets. A stored one is reused only for the same server and login, so no client can
  // send it to a host of its choosing.
  const bool sameLogin = prev != nullptr && secretMayFollow(prev->r, next);
  if (next.auth == "key") {
    next.privateKey = r.privateKey;
    next.passphrase = r.passphrase;
    // A blank key field means "keep the stored one", as clients are never sent the key. The stored
    // passphrase comes along unless a new one was typed.
    if (trimSpace(r.privateKey).empty() && sameLogin && prev->r.auth == "key") {
      next.privateKey = prev->r.privateKey;
      if (r.passphrase.empty()) next.passphrase = prev->r.passphrase;
    }
    // Runs on the final pair, so a stored key is tested together with a newly typed passphrase.
    if (auto bad = CheckKey(next.privateKey, next.passphrase)) return std::unexpected(*bad);
  } else if (next.auth == "password") {
    next.password = r.password;
    // An empty password means "unchanged" only if the old login was a password too; switching from
    // a key requires typing one.
    if (next.password.empty() && sameLogin && prev->r.auth == "password") next.password = prev->r.password;
    if (next.password.empty()) return std::unexpected(errf("密码登录要填密码"));
  }

  // The secrets go to the keyring before anything changes: without one, the save is refused.
  const security::Secrets secrets = secretsOf(next);
  // Unchanged secrets skip the keyring, so a rename needs no new put. Those still marked inFile
  // are put even when equal, because the keyring does not hold them yet.
  const bool keyringChanges = prev == nullptr || prev->inFile || secretsOf(prev->r) != secrets;
  if (!path_.empty() && !secrets.empty() && keyringChanges) {
    base::Status put = creds_ ? creds_->put(next.id, secrets)
                              : base::Status(base::Fail(security::ErrNoKeyring, "keyring: none"));
    if (!put) {
      base::logf("remotes: the secrets of {} were not stored: {}", next.id, put.error().message());
      return std::unexpected(notSaved(put.error()));
    }
  }
  // 13. Replace in place, or append.
  if (prev != nullptr) {
    // The old login method counts even when no secret is in memory: the keyring may hold an item
    // that could not be read at start.
    const bool hadItem = prev->r.auth == "password" || prev->r.auth == "key" || !secretsOf(prev->r).empty();
    if (secrets.empty() && hadItem) dropItems_.insert(next.id);
    prev->r = next;
    prev->inFile = false;
  } else {
    // The id may still be queued from an earlier Delete, as when a phone host is saved again;
    // writeLocked would then remove the item just put.
    dropItems_.erase(next.id);
    list_.push_back(Rec{next, false});
  }
  // 14. The file.
  if (auto st = writeLocked(); !st) return std::unexpected(notSaved(st.error()));
  return shown(next);
}

// The result tells whether the id was stored. A failed write is only logged, because the remote is
// already gone from memory.
bool Store::Delete(const std::string& id) {
  base::MutexLock l(mu_);
  for (auto it = list_.begin(); it != list_.end(); ++it) {
    if (it->r.id != id) continue;
    list_.erase(it);
    // Queued before writeLocked, so the same call tries to remove the keyring item.
    dropItems_.insert(id);
    if (auto st = writeLocked(); !st) base::logf("remotes: after removing {}: {}", id, st.error().message());
    return true;
  }
  return false;
}

// Pinning a host known only from the phone stores it, since the pin needs a record to live in. An
// empty key skips the format check because it clears the pin.
std::optional<Err> Store::TrustHostKey(const std::string& id, const std::string& key,
                                       const std::vector<SSHHost>& phone) {
  if (!key.empty() && !validFingerprint(key)) return errf("主机指纹的格式不对");
  base::MutexLock l(mu_);
  if (Rec* rec = findLocked(id)) {
    rec->r.hostKey = key;
  } else if (const SSHHost* h = phoneHost(phone, id)) {
    Remote r = fromPhone(*h);
    r.hostKey = key;
    list_.push_back(Rec{std::move(r), false});
  } else {
    return errf(kGone);
  }
  if (auto st = writeLocked(); !st) return notSaved(st.error());
  return std::nullopt;
}

// Returns a copy, so the caller can dial without holding mu_. A saved record wins over the phone's
// host with the same id, which would come without secrets or a pin.
std::optional<Remote> Store::entry(const std::string& id, const std::vector<SSHHost>& phone) const {
  {
    base::MutexLock l(mu_);
    if (const Rec* rec = findLocked(id)) return rec->r;
  }
  if (const SSHHost* h = phoneHost(phone, id)) return fromPhone(*h);
  return std::nullopt;
}

// Does nothing for a phone host that is not saved. The write's result is dropped, so a failed time
// stamp does not disturb the caller.
void Store::touch(const std::string& id) {
  base::MutexLock l(mu_);
  Rec* rec = findLocked(id);
  if (rec == nullptr) return;
  rec->r.lastUsed = unixNow();
  (void)writeLocked();
}

// Must run after list_ and dropItems_ are changed, under the same lock. An item that cannot be
// removed does not stop the write, but a secret that cannot be moved does.
base::Status Store::writeLocked() {
  if (path_.empty()) return {};
  // Items of removed remotes, and of remotes that no longer use a secret.
  for (auto it = dropItems_.begin(); it != dropItems_.end();) {
    // Without a credential store the ids simply stay queued.
    if (creds_ && creds_->remove(*it)) {
      it = dropItems_.erase(it);
    } else {
      ++it;  // tried again at the next write
    }
  }
  // Secrets an older file held move to the keyring; one that cannot move leaves the file as it is.
  for (auto& rec : list_) {
    if (!rec.inFile) continue;
    const auto secrets = secretsOf(rec.r);
    if (!secrets.empty()) {
      if (!creds_) return base::Fail(security::ErrNoKeyring, "keyring: none");
      // Returns before the file is touched: encodeRemotes leaves secrets out, so writing now would
      // destroy the only stored copy.
      ZVT_TRYV(creds_->put(rec.r.id, secrets));
    }
    // Cleared record by record, so if a later one fails, the next write does not put the earlier
    // ones again.
    rec.inFile = false;
  }
  std::vector<Remote> plain;
  plain.reserve(list_.size());
  for (const auto& rec : list_) plain.push_back(rec.r);
  // The folder may not exist before the first save. Modes 0700 and 0600 keep folder and file to
  // the user alone.
  ZVT_TRYV(base::make_dirs(base::dir_name(path_), 0700));
  return base::write_file_via(path_, path_ + ".tmp", encodeRemotes(plain), 0600, kMaxFile);
}

}  // namespace zvt::remotes
