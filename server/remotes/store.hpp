// The saved remote hosts: SSH and FTP servers with their login, kept in remotes.json in list
// order. Passwords, private keys and passphrases are held in memory and in the system's
// credential store, one item per remote id, and never written to the file. The SSH hosts a
// phone hands over are listed after the saved ones and become saved remotes when saved under
// their id or pinned.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/mutex.hpp"
#include "server/protocol/records.hpp"
#include "server/remotes/err.hpp"
#include "server/security/credentials.hpp"

namespace zvt::remotes {

using protocol::Remote;
using protocol::SSHHost;

// A new remote is refused when this many are stored.
inline constexpr size_t kMaxRemotes = 200;
inline constexpr size_t kMaxPassword = 1024;
inline constexpr size_t kMaxPrivateKey = 32768;

class Store {
 public:
  // Loads the file at `path` (empty: a store in memory only, nothing read or written) and
  // fetches the stored remotes' secrets from `creds`. Never fails.
  Store(std::string path, std::shared_ptr<security::CredentialStore> creds);

  // The stored remotes, then the phone hosts not stored; copies without secrets.
  std::vector<Remote> List(const std::vector<SSHHost>& phone) const;
  // Creates or updates a remote; the saved record without secrets.
  std::expected<Remote, Err> Save(const std::vector<SSHHost>& phone, Remote r);
  // True when a stored remote with that id was removed.
  bool Delete(const std::string& id);
  // Pins a host key fingerprint (empty removes the pin).
  std::optional<Err> TrustHostKey(const std::string& id, const std::string& key, const std::vector<SSHHost>& phone);
  // The remote with its secrets, for dialling.
  std::optional<Remote> entry(const std::string& id, const std::vector<SSHHost>& phone) const;
  // Stamps lastUsed with the current time.
  void touch(const std::string& id);

 private:
  struct Rec {
    Remote r;
    bool inFile = false;  // its secrets were read from an older file and are not in the keyring yet
  };
  // Keyring first (moves and removals), then the file; nothing when the store has no path.
  base::Status writeLocked() REQUIRES(mu_);
  Rec* findLocked(const std::string& id) REQUIRES(mu_);
  const Rec* findLocked(const std::string& id) const REQUIRES(mu_);

  mutable base::Mutex mu_;
  const std::string path_;
  const std::shared_ptr<security::CredentialStore> creds_;
  std::vector<Rec> list_ GUARDED_BY(mu_);
  // Ids whose keyring item must go (removed remotes, secrets no longer used).
  std::set<std::string> dropItems_ GUARDED_BY(mu_);
};

std::unique_ptr<Store> NewStore(std::string path, std::shared_ptr<security::CredentialStore> creds);

// Whether the private key text can be used to log in; else the reason.
std::optional<Err> CheckKey(std::string_view key, std::string_view passphrase);

// Whether a stored secret may go along with `next`: the same kind, host, port and user, and a
// TLS mode at least as strong as the stored one (none is weaker than explicit or implicit,
// which both encrypt before the login).
bool secretMayFollow(const Remote& stored, const Remote& next);

// 24 lower-case hexadecimal characters from the secure random source; "r" and the time in
// nanoseconds should it fail.
std::string newID();

// The file's text for these records: {"remotes": [...]}, two-space indentation, no secrets.
std::string encodeRemotes(const std::vector<Remote>& list);
// The records of that text that pass the id, kind and host rules, secrets as the file holds
// them; none when the text is not such an object.
std::optional<std::vector<Remote>> decodeRemotes(std::string_view text);

}  // namespace zvt::remotes
