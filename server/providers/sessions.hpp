// Which AI provider last ran each engine session. Provider turns run through the claude
// engine, so their sessions look like any claude session; this record lets the session
// list show them with their provider and keeps a removed provider's id from being given
// to a new one while a session still names it. Mirrored to provider-sessions.json beside
// windows.json.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>

#include "base/mutex.hpp"

namespace zvt::providers {

// A name of at least 9 bytes that begins with "provider-".
bool isProviderEngine(std::string_view engine);

class ProviderSessions {
 public:
  static constexpr size_t kMaxEntries = 5000;
  struct Entry {
    std::string engine;
    int64_t at = 0;  // Unix seconds of the last write
  };

  // Reads the file beside the state file; an empty path keeps the record in memory only.
  void load(const std::string& statePath);
  // After a turn: remembers the session's provider, or forgets it when the session went on
  // on another engine; the file is written only when an entry changed.
  void note(const std::string& sessionId, const std::string& engine, int64_t now);
  // The remembered provider engine of a session; "" when none.
  std::string engineOf(const std::string& sessionId) const;
  // Every provider engine some entry names.
  std::set<std::string> engineIDs() const;
  size_t size() const;

 private:
  void pruneLocked() REQUIRES(mu_);
  void saveLocked() REQUIRES(mu_);

  mutable base::Mutex mu_;
  std::string path_ GUARDED_BY(mu_);
  std::map<std::string, Entry> m_ GUARDED_BY(mu_);  // ordered: the file lists ids in byte order
};

}  // namespace zvt::providers
