// Secrets that must never reach a file in the clear: kept in the system's credential store
// (the Secret Service on Linux), one item per owner id holding its three secrets.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "base/error.hpp"

namespace zvt::security {

struct Secrets {
  std::string password;
  std::string privateKey;
  std::string passphrase;

  bool empty() const { return password.empty() && privateKey.empty() && passphrase.empty(); }
  bool operator==(const Secrets&) const = default;
};

// No usable credential store: no session bus, no service, a locked keyring, a call that went
// unanswered.
inline constexpr base::ErrorId ErrNoKeyring{"no usable keyring"};

class CredentialStore {
 public:
  virtual ~CredentialStore() = default;
  // The item of `id`; none when nothing is stored for it.
  virtual base::Result<std::optional<Secrets>> get(const std::string& id) = 0;
  // Stores (or replaces) the item of `id`.
  virtual base::Status put(const std::string& id, const Secrets& s) = 0;
  // Removes the item of `id`; removing a missing item succeeds.
  virtual base::Status remove(const std::string& id) = 0;
};

// The Secret Service of the session bus, reached through libsecret, which is opened on the
// first call (a server that stores no secret maps no GLib). Items carry the attributes
// "zvt-scope" (the state folder, so two instances stay apart), "zvt-kind" (what owns them:
// "remote", ...) and "zvt-id". Each call is given up after `limit`; an unanswered unlock
// prompt counts as a refusal.
struct SecretServiceOptions {
  std::string scope;
  std::string kind;
  int limitSeconds = 10;
};
std::shared_ptr<CredentialStore> NewSecretService(SecretServiceOptions opts);

// A store in memory, for tests. `fail`, when set, makes every call fail as an unusable
// keyring does.
class MemoryCredentials final : public CredentialStore {
 public:
  base::Result<std::optional<Secrets>> get(const std::string& id) override;
  base::Status put(const std::string& id, const Secrets& s) override;
  base::Status remove(const std::string& id) override;

  void setFailing(bool fail);
  size_t size() const;

 private:
  struct State;
  std::shared_ptr<State> s_ = makeState();
  static std::shared_ptr<State> makeState();
};

}  // namespace zvt::security
