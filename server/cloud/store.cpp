/*
 * Keeps cloud key pairs in memory behind one mutex, with the ids mirrored to a JSON file and the
 * secrets in a credential store, and turns failures into messages for the user. The constructor
 * fills the maps from the file. A secret is then looked up in legacy_, in known_ and last in the
 * credential store. Save and Delete change the maps first and call writeLocked after, because the
 * file is always built from the maps. Explain picks a message key and its arguments from an error,
 * and Localize translates them.
 */
#include "server/cloud/store.hpp"

#include <algorithm>

#include <boost/json.hpp>

#include "base/file.hpp"
#include "base/statefile.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "base/strings.hpp"
#include "server/i18n/translate.hpp"

namespace zvt::cloud {

namespace json = boost::json;

std::string Err::text() const { return i18n::T("", Key, Args); }

namespace {

// The same limit, 1,048,576 bytes, goes to the read in load and to the write in writeLocked.
constexpr size_t kMaxFile = 1 << 20;

// White space as the Unicode tables class it, line breaks included.
bool isSpace(char32_t r) {
  switch (r) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

// Works by rune, not by byte, so a wide space such as U+3000 (three bytes in UTF-8) goes as a
// whole. The result is a view into the caller's text and copies nothing.
std::string_view trimSpace(std::string_view s) {
  while (!s.empty()) {
    auto r = base::decode_rune(s, 0);
    if (!isSpace(r.r)) break;
    s.remove_prefix(r.size);
  }
  while (!s.empty()) {
    // Step back to the start of the last rune.
    size_t i = s.size() - 1;
    while (i > 0 && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80 && s.size() - i < 4) --i;
    // The step back covers at most four bytes, the longest UTF-8 sequence. The decoded rune must
    // end exactly at the end of the view; a broken tail fails that test and stays.
    auto r = base::decode_rune(s, i);
    if (i + r.size != s.size() || !isSpace(r.r)) break;
    s.remove_suffix(r.size);
  }
  return s;
}

bool hasSpace(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    auto r = base::decode_rune(s, i);
    if (isSpace(r.r)) return true;
    i += r.size;
  }
  return false;
}

std::string firstRunes(std::string_view s, size_t n) { return std::string(base::truncate_runes(s, n)); }

// Counts all runes, then walks past the surplus from the front: with 20 runes and n = 4 it skips
// 16. Text of n runes or fewer comes back whole.
std::string lastRunes(std::string_view s, size_t n) {
  size_t total = base::rune_count(s);
  size_t skip = total > n ? total - n : 0;
  size_t i = 0;
  for (size_t k = 0; k < skip; ++k) i += base::decode_rune(s, i).size;
  return std::string(s.substr(i));
}

}  // namespace

// The longer the id, the more of it shows. Below 8 runes nothing does, 8 to 19 runes show the
// first 4, and from 20 on the first 8 and last 4 show, so at least 8 runes stay hidden in the
// longest form.
std::string maskKeyId(std::string_view keyId) {
  const size_t n = base::rune_count(keyId);
  if (n == 0) return "";
  if (n < 8) return "…";
  if (n < 20) return firstRunes(keyId, 4) + "…";
  return firstRunes(keyId, 8) + "…" + lastRunes(keyId, 4);
}

// Trimming comes first, so a value of nothing but spaces counts as empty, and white space found
// afterwards must lie inside the value. The id is checked before the secret: when both are empty,
// the message is about the id.
std::expected<std::pair<std::string, std::string>, Err> Clean(std::string_view keyId, std::string_view secret) {
  keyId = trimSpace(keyId);
  secret = trimSpace(secret);
  if (keyId.empty()) return std::unexpected(Err{"还没有填 SecretId", {}});
  if (secret.empty()) return std::unexpected(Err{"还没有填 SecretKey", {}});
  if (hasSpace(keyId) || hasSpace(secret)) return std::unexpected(Err{"密钥中间有空格或换行:重新复制一次", {}});
  return std::pair{std::string(keyId), std::string(secret)};
}

// ---- Store ----

Store::Store(std::string path, std::shared_ptr<security::CredentialStore> secrets)
    : path_(std::move(path)), secrets_(std::move(secrets)) {
  if (!path_.empty()) load();
}

std::shared_ptr<Store> NewStore(std::string path, std::shared_ptr<security::CredentialStore> secrets) {
  return std::make_shared<Store>(std::move(path), std::move(secrets));
}

// Reports no failure: a file that can't be read, isn't JSON or has no "accounts" object leaves the
// store empty, and a vendor entry that isn't an object is skipped while the others load.
void Store::load() {
  auto text = base::read_placed(path_, kMaxFile, base::Links::Refuse);
  if (!text) return;
  boost::system::error_code ec;
  json::value v = json::parse(*text, ec);
  if (ec || !v.is_object()) return;
  const json::value* accs = v.as_object().if_contains("accounts");
  if (accs == nullptr || !accs->is_object()) return;
  base::MutexLock l(mu_);
  for (const auto& [vendor, raw] : accs->as_object()) {
    if (!raw.is_object()) continue;
    const auto& o = raw.as_object();
    Account a;
    if (auto* id = o.if_contains("secretId"); id != nullptr && id->is_string()) a.secretId = id->as_string();
    if (auto* at = o.if_contains("addedAt"); at != nullptr && at->is_number()) {
      boost::system::error_code nec;
      a.addedAt = at->to_number<int64_t>(nec);
      // A number that doesn't fit int64_t exactly, such as 1.5, becomes 0, the same value as a
      // missing field.
      if (nec) a.addedAt = 0;
    }
    accounts_[std::string(vendor)] = a;
    if (auto* sk = o.if_contains("secretKey"); sk != nullptr && sk->is_string() && !sk->as_string().empty())
      legacy_[std::string(vendor)] = std::string(sk->as_string());
  }
  // A secret an older file still carries moves into the credential store, and the file is
  // rewritten without it; when the store can't take it, it is used from the file as it is.
  bool moved = false;
  // erase hands back the next position, so the iterator is stepped only when an entry stays. A
  // moved secret goes into known_ at once, which spares asking the credential store for it later.
  for (auto it = legacy_.begin(); it != legacy_.end();) {
    if (secrets_ && secrets_->put(it->first, security::Secrets{it->second, "", ""})) {
      known_[it->first] = it->second;
      it = legacy_.erase(it);
      moved = true;
    } else {
      ++it;
    }
  }
  // Vendors still in legacy_ keep their secretKey in the rewritten file, so a partly successful
  // move loses nothing. A failed rewrite is only logged, since the moved secrets are already
  // usable from known_.
  if (moved) {
    if (auto st = writeLocked(); !st) base::logf("cloud: rewrite {}: {}", path_, st.error().message());
  }
}

std::vector<protocol::CloudAccount> Store::Accounts() const {
  base::MutexLock l(mu_);
  std::vector<protocol::CloudAccount> out;
  for (const auto& [vendor, a] : accounts_)  // the map is already in vendor order
    out.push_back(protocol::CloudAccount{.vendor = vendor, .keyId = maskKeyId(a.secretId), .addedAt = a.addedAt});
  return out;
}

// A failed lookup, a missing item and an empty password all give nullopt. None of them is
// remembered, so the next call asks the credential store again; only a found secret is cached.
std::optional<std::string> Store::secretLocked(const std::string& vendor) const {
  if (auto it = legacy_.find(vendor); it != legacy_.end()) return it->second;
  if (auto it = known_.find(vendor); it != known_.end()) return it->second;
  if (path_.empty() || !secrets_) return std::nullopt;
  auto got = secrets_->get(vendor);
  if (!got || !got->has_value() || (*got)->password.empty()) return std::nullopt;
  known_[vendor] = (*got)->password;
  return (*got)->password;
}

// The lock is held across the credential store lookup, so other calls on this store wait until it
// answers.
std::optional<cloud::Credentials> Store::Credentials(std::string_view vendor) const {
  base::MutexLock l(mu_);
  auto it = accounts_.find(std::string(vendor));
  if (it == accounts_.end()) return std::nullopt;
  auto secret = secretLocked(it->first);
  if (!secret) return std::nullopt;
  return cloud::Credentials{it->second.secretId, *secret};
}

// Vendor and pair are checked before anything changes. After that the secret goes out first and
// the file second, and a failure of either restores the maps.
std::optional<Err> Store::Save(std::string_view vendor, std::string_view keyId, std::string_view secret,
                               std::chrono::system_clock::time_point now) {
  if (vendor != kTencent) return Err{"还不支持这家云", {}};
  auto cleaned = Clean(keyId, secret);
  if (!cleaned) return cleaned.error();
  const std::string v(vendor);
  base::MutexLock l(mu_);
  std::optional<Account> prevAcc;
  if (auto it = accounts_.find(v); it != accounts_.end()) prevAcc = it->second;
  // Copied before secretLocked runs below, because that call may itself add an entry to known_.
  std::optional<std::string> prevKnown, prevLegacy;
  if (auto it = known_.find(v); it != known_.end()) prevKnown = it->second;
  if (auto it = legacy_.find(v); it != legacy_.end()) prevLegacy = it->second;
  // The previous secret, to put back into the credential store if the file can't be written.
  std::optional<std::string> prevStored = prevAcc ? secretLocked(v) : std::nullopt;
  if (prevLegacy) prevStored.reset();  // it was never in the credential store

  // Both maps must be up to date before writeLocked runs: it writes the new id from accounts_ and
  // would still write the old secret if legacy_ kept it.
  accounts_[v] = Account{cleaned->first, std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count()};
  legacy_.erase(v);
  // A default Status is a success, so a memory-only save skips both writes and goes straight to
  // known_.
  base::Status st;
  bool put = false;
  if (!path_.empty()) {
    if (!secrets_) {
      st = base::Fail(security::ErrNoKeyring, "no credential store");
    } else {
      st = secrets_->put(v, security::Secrets{cleaned->second, "", ""});
      put = static_cast<bool>(st);
    }
    if (st) st = writeLocked();
  }
  if (st) {
    known_[v] = cleaned->second;
    return std::nullopt;
  }
  // Back to what was there before.
  if (prevAcc) accounts_[v] = *prevAcc; else accounts_.erase(v);
  if (prevKnown) known_[v] = *prevKnown; else known_.erase(v);
  if (prevLegacy) legacy_[v] = *prevLegacy;
  // Only a secret that reached the credential store has to be taken back out. The results are
  // dropped because the caller is told of the failure that stopped the save.
  if (put) {
    if (prevStored) (void)secrets_->put(v, security::Secrets{*prevStored, "", ""});
    else (void)secrets_->remove(v);
  }
  return Err{"密钥没存上:%s", {st.error().message()}};
}

// The answer depends only on accounts_; trouble with the credential store or the file is logged
// and doesn't change it.
bool Store::Delete(std::string_view vendor) {
  const std::string v(vendor);
  base::MutexLock l(mu_);
  if (accounts_.erase(v) == 0) return false;
  known_.erase(v);
  legacy_.erase(v);
  if (!path_.empty() && secrets_) {
    if (auto st = secrets_->remove(v); !st) base::logf("cloud: remove the {} key from the keyring: {}", v, st.error().message());
  }
  if (auto st = writeLocked(); !st) base::logf("cloud: write {}: {}", path_, st.error().message());
  return true;
}

// Rebuilds the whole file from accounts_ and legacy_, so callers change the maps first. A
// memory-only store succeeds here without doing anything.
base::Status Store::writeLocked() const {
  if (path_.empty()) return {};
  std::string out;
  base::JsonWriter w(out, "  ");
  w.begin_object();
  w.key("accounts");
  w.begin_object();
  for (const auto& [vendor, a] : accounts_) {
    w.key(vendor);
    w.begin_object();
    w.field("secretId", a.secretId);
    // 0 stands for an unknown time and is left out; load gives 0 again for the missing field.
    if (a.addedAt != 0) w.field("addedAt", a.addedAt);
    // A secret the credential store could not take at load stays where it was.
    if (auto it = legacy_.find(vendor); it != legacy_.end()) w.field("secretKey", it->second);
    w.end_object();
  }
  w.end_object();
  w.end_object();
  if (auto st = base::make_dirs(base::dir_name(path_), 0700); !st) return st;
  return base::write_file_atomic(path_, out, 0600, kMaxFile);
}

// ---- explanations ----

namespace {

bool startsWithAny(std::string_view code, std::initializer_list<std::string_view> prefixes) {
  return std::any_of(prefixes.begin(), prefixes.end(), [&](std::string_view p) { return code.starts_with(p); });
}

}  // namespace

// The dot is part of the test: "AuthFailureX" is no auth error.
// "AuthFailure.UnauthorizedOperation" passes both this check and IsPermissionError.
bool IsAuthError(const Error& e) { return e.api() != nullptr && e.api()->Code.starts_with("AuthFailure."); }

bool IsPermissionError(const Error& e) {
  return e.api() != nullptr &&
         startsWithAny(e.api()->Code, {"UnauthorizedOperation", "AuthFailure.UnauthorizedOperation"});
}

// The first match wins, so the order matters: the specific "AuthFailure." codes must stand before
// the general one, or they would all get its message. Vendor text travels as an argument and never
// as part of the key.
std::pair<std::string, i18n::Args> Explain(const Error& e) {
  if (const Err* k = e.err()) return {k->Key, k->Args};
  if (e.is(base::ErrCanceled)) return {"已取消", {}};
  const APIError* a = e.api();
  if (a == nullptr) return {"%s", {e.text()}};
  const std::string& c = a->Code;
  if (c == kNoCredentials) return {"还没有填云密钥", {}};
  if (c == kNetwork) return {"连不上腾讯云:%s", {a->Message}};
  if (c == kBadResponse) return {"腾讯云回来的内容看不懂(%s):过一会儿再试", {a->Message}};
  if (startsWithAny(c, {"AuthFailure.SecretIdNotFound", "AuthFailure.InvalidSecretId"}))
    return {"SecretId 不存在:检查是不是复制漏了字符", {}};
  if (c.starts_with("AuthFailure.SignatureFailure")) return {"SecretKey 不对:重新复制一次(注意别带空格)", {}};
  if (c.starts_with("AuthFailure.SignatureExpire"))
    return {"这台电脑的时间和腾讯云差了五分钟以上:校准系统时间再试", {}};
  if (startsWithAny(c, {"AuthFailure.UnauthorizedOperation", "UnauthorizedOperation"}))
    return {"这把密钥没有这项操作的权限:用主账号的密钥,或者给子账号加上对应的策略", {}};
  if (c.starts_with("AuthFailure.")) return {"密钥验证没通过:%s", {a->Message}};
  if (c.starts_with("RequestLimitExceeded")) return {"请求太频繁,过一会儿再试", {}};
  if (startsWithAny(c, {"ResourceNotFound", "InvalidInstanceId.NotFound", "InvalidInstanceId.Malformed"}))
    return {"这台机器已经不在了(可能刚被销毁):刷新一下列表", {}};
  // Searched anywhere in the code, as these words can follow another prefix, as in
  // "FailedOperation.OperationInProgress".
  if (c.find("OperationInProgress") != std::string::npos || c.find("InstanceState") != std::string::npos ||
      startsWithAny(c, {"UnsupportedOperation", "OperationDenied"}))
    return {"这台机器现在的状态做不了这件事(正在开机、关机,或者上一个操作还没完):过一会儿再试", {}};
  return {"%s(%s)", {a->Message, a->Code}};
}

std::string Localize(std::string_view locale, const Error& e) {
  auto [key, args] = Explain(e);
  return i18n::T(locale, key, args);
}

}  // namespace zvt::cloud
