#include "server/security/credentials.hpp"

#include <libsecret/secret.h>

#include <atomic>
#include <map>
#include <mutex>

#include <boost/json.hpp>

#include "base/json.hpp"
#include "base/lazy_lib.hpp"
#include "base/timer.hpp"

namespace zvt::security {

namespace {

// libsecret and the few GLib calls around it, looked up once in libsecret's own tree.
struct api {
  bool ok = false;
  decltype(&secret_password_storev_sync) store;
  decltype(&secret_password_lookupv_sync) lookup;
  decltype(&secret_password_clearv_sync) clear;
  decltype(&secret_password_free) free_password;
  decltype(&g_hash_table_new) table_new;
  decltype(&g_hash_table_insert) table_insert;
  decltype(&g_hash_table_unref) table_unref;
  decltype(&g_str_hash) str_hash;
  decltype(&g_str_equal) str_equal;
  decltype(&g_cancellable_new) cancellable_new;
  decltype(&g_cancellable_cancel) cancellable_cancel;
  decltype(&g_object_ref) object_ref;
  decltype(&g_object_unref) object_unref;
  decltype(&g_error_free) error_free;
};

const api& lib() {
  return base::lazy::once<api>("libsecret-1.so.0", [](void* h, api& a) {
    using base::lazy::bind;
    return bind(h, a.store, "secret_password_storev_sync") && bind(h, a.lookup, "secret_password_lookupv_sync") &&
           bind(h, a.clear, "secret_password_clearv_sync") && bind(h, a.free_password, "secret_password_free") &&
           bind(h, a.table_new, "g_hash_table_new") && bind(h, a.table_insert, "g_hash_table_insert") &&
           bind(h, a.table_unref, "g_hash_table_unref") && bind(h, a.str_hash, "g_str_hash") &&
           bind(h, a.str_equal, "g_str_equal") && bind(h, a.cancellable_new, "g_cancellable_new") &&
           bind(h, a.cancellable_cancel, "g_cancellable_cancel") && bind(h, a.object_ref, "g_object_ref") &&
           bind(h, a.object_unref, "g_object_unref") &&
           bind(h, a.error_free, "g_error_free");
  });
}

const SecretSchema kSchema = {
    "zvt.Secret",
    SECRET_SCHEMA_NONE,
    {
        {"zvt-scope", SECRET_SCHEMA_ATTRIBUTE_STRING},
        {"zvt-kind", SECRET_SCHEMA_ATTRIBUTE_STRING},
        {"zvt-id", SECRET_SCHEMA_ATTRIBUTE_STRING},
        {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
    },
    0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};

std::string encodeSecrets(const Secrets& s) {
  std::string out;
  base::JsonWriter w(out);
  w.begin_object();
  w.field("password", s.password);
  w.field("privateKey", s.privateKey);
  w.field("passphrase", s.passphrase);
  w.end_object();
  return out;
}

std::optional<Secrets> decodeSecrets(std::string_view text) {
  boost::system::error_code ec;
  auto v = boost::json::parse(text, ec);
  if (ec || !v.is_object()) return std::nullopt;
  auto field = [&](const char* k) {
    auto* f = v.as_object().if_contains(k);
    return f != nullptr && f->is_string() ? std::string(f->get_string()) : std::string();
  };
  return Secrets{field("password"), field("privateKey"), field("passphrase")};
}

class SecretService final : public CredentialStore {
 public:
  explicit SecretService(SecretServiceOptions o) : o_(std::move(o)) {}

  base::Result<std::optional<Secrets>> get(const std::string& id) override {
    std::optional<Secrets> found;
    bool garbled = false;
    auto st = call(id, [&](const api& a, GHashTable* attrs, GCancellable* c, GError** err) {
      gchar* text = a.lookup(&kSchema, attrs, c, err);
      if (text == nullptr) return *err == nullptr;
      found = decodeSecrets(text);
      garbled = !found;
      a.free_password(text);
      return true;
    });
    if (!st) return base::Fail(st.error());
    if (garbled) return base::Failf("keyring item of {} is not readable", id);
    return found;
  }

  base::Status put(const std::string& id, const Secrets& s) override {
    const std::string label = "zvt " + o_.kind + " " + id;
    const std::string value = encodeSecrets(s);
    return call(id, [&](const api& a, GHashTable* attrs, GCancellable* c, GError** err) {
      return a.store(&kSchema, attrs, SECRET_COLLECTION_DEFAULT, label.c_str(), value.c_str(), c, err) != 0;
    });
  }

  base::Status remove(const std::string& id) override {
    return call(id, [&](const api& a, GHashTable* attrs, GCancellable* c, GError** err) {
      a.clear(&kSchema, attrs, c, err);  // false without an error: nothing was stored
      return *err == nullptr;
    });
  }

 private:
  template <class F>
  base::Status call(const std::string& id, F&& op) {
    const api& a = lib();
    if (!a.ok) return base::Fail(ErrNoKeyring, "keyring: libsecret could not be loaded");
    // One call at a time: libsecret's synchronous calls each run a main loop of their own.
    std::lock_guard l(mu_);
    GHashTable* attrs = a.table_new(a.str_hash, a.str_equal);
    a.table_insert(attrs, const_cast<char*>("zvt-scope"), const_cast<char*>(o_.scope.c_str()));
    a.table_insert(attrs, const_cast<char*>("zvt-kind"), const_cast<char*>(o_.kind.c_str()));
    a.table_insert(attrs, const_cast<char*>("zvt-id"), const_cast<char*>(id.c_str()));
    GCancellable* cancel = a.cancellable_new();
    auto timedOut = std::make_shared<std::atomic<bool>>(false);
    // The timer holds a reference of its own, so a late firing never cancels a freed object.
    a.object_ref(cancel);
    auto timer = base::after_func(std::chrono::seconds(o_.limitSeconds), [a = &a, cancel, timedOut] {
      timedOut->store(true);
      a->cancellable_cancel(cancel);
      a->object_unref(cancel);
    });
    GError* err = nullptr;
    const bool ok = op(a, attrs, cancel, &err);
    const bool stopped = timer->stop();
    a.table_unref(attrs);
    a.object_unref(cancel);
    if (stopped) a.object_unref(cancel);  // the timer's reference, which it will not drop now
    if (ok && err == nullptr) return {};
    std::string why = err != nullptr && err->message != nullptr ? err->message : "refused";
    if (err != nullptr) a.error_free(err);
    if (timedOut->load()) why = "no answer within " + std::to_string(o_.limitSeconds) + " s";
    return base::Fail(ErrNoKeyring, "keyring: " + why);
  }

  SecretServiceOptions o_;
  std::mutex mu_;
};

}  // namespace

std::shared_ptr<CredentialStore> NewSecretService(SecretServiceOptions opts) {
  return std::make_shared<SecretService>(std::move(opts));
}

// ---- in memory ----

struct MemoryCredentials::State {
  mutable std::mutex mu;
  std::map<std::string, Secrets> items;
  bool failing = false;
};

std::shared_ptr<MemoryCredentials::State> MemoryCredentials::makeState() { return std::make_shared<State>(); }

base::Result<std::optional<Secrets>> MemoryCredentials::get(const std::string& id) {
  std::lock_guard l(s_->mu);
  if (s_->failing) return base::Fail(ErrNoKeyring, "keyring: not available");
  auto it = s_->items.find(id);
  if (it == s_->items.end()) return std::optional<Secrets>();
  return std::optional<Secrets>(it->second);
}

base::Status MemoryCredentials::put(const std::string& id, const Secrets& s) {
  std::lock_guard l(s_->mu);
  if (s_->failing) return base::Fail(ErrNoKeyring, "keyring: not available");
  s_->items[id] = s;
  return {};
}

base::Status MemoryCredentials::remove(const std::string& id) {
  std::lock_guard l(s_->mu);
  if (s_->failing) return base::Fail(ErrNoKeyring, "keyring: not available");
  s_->items.erase(id);
  return {};
}

void MemoryCredentials::setFailing(bool fail) {
  std::lock_guard l(s_->mu);
  s_->failing = fail;
}

size_t MemoryCredentials::size() const {
  std::lock_guard l(s_->mu);
  return s_->items.size();
}

}  // namespace zvt::security
