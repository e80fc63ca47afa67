/*
 * Cleans a list of SSH hosts and keeps it with a stamp, in memory and as a JSON file. The list
 * given to set and the text read by load both pass through sanitizeSSHHosts, so the stored list
 * holds cleaned entries whichever way it came in. One mutex covers the path, list and stamp. Call
 * load before set, since set writes to the path that load remembered.
 */
#include "server/remotes/phonehosts.hpp"

#include <set>

#include <boost/json.hpp>

#include "base/file.hpp"
#include "base/statefile.hpp"
#include "base/json.hpp"
#include "server/protocol/codec.hpp"
#include "server/remotes/rules.hpp"

namespace zvt::remotes {

namespace {

constexpr size_t kMaxFile = 4 << 20;

// The cut comes last, so dropped control characters do not use up the 64, which counts code points
// and not bytes.
std::string cleanSSHName(std::string_view name) { return firstCodePoints(dropControls(trimSpace(name)), 64); }

}  // namespace

std::vector<SSHHost> sanitizeSSHHosts(const std::vector<SSHHost>& hosts) {
  std::vector<SSHHost> out;
  std::set<std::string> ids;
  for (const auto& in : hosts) {
    // Counts the hosts kept, not those read, so refused entries take no place.
    if (out.size() >= kMaxPhoneHosts) break;
    SSHHost h = in;
    h.id = trimSpace(h.id);
    h.host = trimSpace(h.host);
    h.user = trimSpace(h.user);
    if (!validID(h.id) || ids.contains(h.id) || !validHost(h.host)) continue;
    if (!h.user.empty() && !validPhoneUser(h.user)) continue;
    if (h.port == 0) h.port = 22;
    if (h.port < 1 || h.port > 65535) continue;
    if (h.auth != "password" && h.auth != "privateKey") h.auth.clear();
    h.name = cleanSSHName(h.name);
    // Recorded only once every check has passed: a refused entry does not block a later one with
    // the same id.
    ids.insert(h.id);
    out.push_back(std::move(h));
  }
  return out;
}

std::string encodePhoneHosts(const std::vector<SSHHost>& hosts, int64_t at) {
  std::string out;
  base::JsonWriter w(out, "  ");
  w.begin_object();
  w.field("at", at);
  w.key("hosts");
  w.begin_array();
  for (const auto& h : hosts) protocol::encode(w, h);
  w.end_array();
  w.end_object();
  out.push_back('\n');
  return out;
}

std::optional<std::pair<std::vector<SSHHost>, int64_t>> decodePhoneHosts(std::string_view text) {
  boost::system::error_code ec;
  auto v = boost::json::parse(text, ec);
  if (ec || !v.is_object()) return std::nullopt;
  const auto& o = v.as_object();
  int64_t at = 0;
  // A missing or non-integer stamp leaves 0 and the hosts are still read.
  if (auto* a = o.if_contains("at"); a != nullptr && a->is_int64()) at = a->get_int64();
  std::vector<SSHHost> hosts;
  if (auto* hs = o.if_contains("hosts"); hs != nullptr && hs->is_array()) {
    for (const auto& el : hs->get_array()) {
      if (!el.is_object()) continue;
      // An element that does not decode is skipped, and the others stay.
      if (auto h = protocol::from_json<SSHHost>(boost::json::serialize(el))) hosts.push_back(std::move(*h));
    }
  }
  return std::pair{sanitizeSSHHosts(hosts), at};
}

void PhoneHosts::load(const std::string& path) {
  base::MutexLock l(mu_);
  path_ = path;
  // Cleared before any return below, so a failed read leaves nothing of an earlier load.
  hosts_.clear();
  at_ = 0;
  if (path.empty()) return;
  auto text = base::read_placed(path, kMaxFile);
  if (!text) return;
  if (auto got = decodePhoneHosts(*text)) std::tie(hosts_, at_) = std::move(*got);
}

void PhoneHosts::set(const std::vector<SSHHost>& hosts, int64_t now) {
  auto clean = sanitizeSSHHosts(hosts);
  base::MutexLock l(mu_);
  hosts_ = std::move(clean);
  at_ = now;
  // The lock is held through the write, so calls on one object take turns with the .tmp file and
  // the last list set is the last written.
  if (path_.empty()) return;
  (void)base::write_file_via(path_, path_ + ".tmp", encodePhoneHosts(hosts_, at_), 0600, kMaxFile);
}

std::pair<std::vector<SSHHost>, int64_t> PhoneHosts::snapshot() const {
  base::MutexLock l(mu_);
  return {hosts_, at_};
}

}  // namespace zvt::remotes
