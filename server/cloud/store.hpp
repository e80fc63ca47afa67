// The user's cloud key pairs and the words their failures are shown in.
//
// cloud.json keeps each vendor's key id and when it was saved; the secret lives in the
// system's credential store (one item per vendor), never in the file.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/mutex.hpp"
#include "server/cloud/tencent.hpp"
#include "server/protocol/records.hpp"
#include "server/security/credentials.hpp"

namespace zvt::cloud {

inline constexpr std::string_view kTencent = "tencent";

// The masked key id shown to clients, counted in code points.
std::string maskKeyId(std::string_view keyId);

class Store {
 public:
  // An empty path keeps everything in memory only, secrets included. Without `secrets` a
  // file-backed store can keep no secret: every save fails.
  Store(std::string path, std::shared_ptr<security::CredentialStore> secrets);
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // One per stored vendor, by vendor name; never a secret nor the full key id.
  std::vector<protocol::CloudAccount> Accounts() const;
  // The vendor's key pair; none when no account is stored or its secret can't be read.
  std::optional<cloud::Credentials> Credentials(std::string_view vendor) const;
  // Stores the pair (trimmed) for the vendor; on any failure what was stored stays.
  std::optional<Err> Save(std::string_view vendor, std::string_view keyId, std::string_view secret,
                          std::chrono::system_clock::time_point now);
  // Whether an account was removed.
  bool Delete(std::string_view vendor);

 private:
  struct Account {
    std::string secretId;
    int64_t addedAt = 0;
  };
  base::Status writeLocked() const REQUIRES(mu_);
  std::optional<std::string> secretLocked(const std::string& vendor) const REQUIRES(mu_);
  void load();

  const std::string path_;
  const std::shared_ptr<security::CredentialStore> secrets_;
  mutable base::Mutex mu_;
  std::map<std::string, Account> accounts_ GUARDED_BY(mu_);
  // Secrets read or written in this run (and every secret of a memory-only store): the
  // credential store is asked once per vendor, not on every scan and poll.
  mutable std::map<std::string, std::string> known_ GUARDED_BY(mu_);
  // A secret still in the file because the credential store could not take it at load.
  std::map<std::string, std::string> legacy_ GUARDED_BY(mu_);
};

// path empty: memory only.
std::shared_ptr<Store> NewStore(std::string path, std::shared_ptr<security::CredentialStore> secrets);

// Trims both values; refuses an empty one or white space inside one.
std::expected<std::pair<std::string, std::string>, Err> Clean(std::string_view keyId, std::string_view secret);

// The message key and arguments that explain a failure to the user.
std::pair<std::string, i18n::Args> Explain(const Error& e);
// Explain, translated for the client's locale.
std::string Localize(std::string_view locale, const Error& e);
bool IsAuthError(const Error& e);
bool IsPermissionError(const Error& e);

}  // namespace zvt::cloud
