// The SSH hosts a phone hands over, whole, with each sshHosts request: cleaned, kept without
// secrets (SSHHost has no secret field) and saved in sshhosts.json.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <string>
#include <utility>
#include <vector>

#include "base/mutex.hpp"
#include "server/protocol/records.hpp"

namespace zvt::remotes {

using protocol::SSHHost;

// At most this many hosts are kept.
inline constexpr size_t kMaxPhoneHosts = 200;

// The hosts that pass the rules, in the order sent, the first of a duplicate id winning;
// a missing port becomes 22, an auth other than "password" or "privateKey" is emptied.
std::vector<SSHHost> sanitizeSSHHosts(const std::vector<SSHHost>& hosts);

class PhoneHosts {
 public:
  // Remembers the path (empty: memory only) and reads the file; an unreadable or invalid
  // file gives an empty list and a stamp of 0.
  void load(const std::string& path);
  // Replaces the list with the cleaned hosts, stamped `now` (Unix seconds), and writes the
  // file; a failed write leaves the change in memory only.
  void set(const std::vector<SSHHost>& hosts, int64_t now);
  // A copy of the list and its stamp.
  std::pair<std::vector<SSHHost>, int64_t> snapshot() const;

 private:
  mutable base::Mutex mu_;
  std::string path_ GUARDED_BY(mu_);
  std::vector<SSHHost> hosts_ GUARDED_BY(mu_);
  int64_t at_ GUARDED_BY(mu_) = 0;
};

// The file's text: {"at": ..., "hosts": [...]} with two-space indentation.
std::string encodePhoneHosts(const std::vector<SSHHost>& hosts, int64_t at);
// Reads that text; none when it is not a JSON object. Hosts are cleaned.
std::optional<std::pair<std::vector<SSHHost>, int64_t>> decodePhoneHosts(std::string_view text);

}  // namespace zvt::remotes
