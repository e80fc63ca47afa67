// The proxy book: the server's one record of outbound proxies and of the rules that say
// which engine account leaves through which of them, kept in proxies.json beside
// config.json, with the loopback relay of every account that has had a proxy route.
//
// Lock order: the accounts lock, the providers lock and the Manager's main lock are never
// taken while the book's lock is held; under it only a relay's own lock and the login
// windows' lock are taken. It is never held over a child process or network traffic.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/mutex.hpp"
#include "server/egress/relay.hpp"
#include "server/egress/upstream.hpp"
#include "server/protocol/outbound.hpp"
#include "server/window/core/config.hpp"
#include "server/window/core/manager.hpp"

namespace zvt::window {

inline constexpr base::ErrorId ErrUnknownFormat{"unknown format"};
inline constexpr base::ErrorId ErrUnknownScope{"unknown scope or id"};
inline constexpr base::ErrorId ErrCannotSave{"cannot save the proxy settings"};
inline constexpr base::ErrorId ErrNoSuchProxy{"no such proxy"};
inline constexpr base::ErrorId ErrRelayStart{"the local relay could not start"};

// The largest proxies.json read, and how deeply its JSON may nest.
inline constexpr size_t kProxyFileMax = size_t{4} << 20;
inline constexpr unsigned kProxyFileDepth = 16;

// One rule: "off" (default only), "proxy", "direct" or "inherit" (platforms and accounts).
struct routeRec {
  std::string mode{};
  std::string proxyId{};
  bool operator==(const routeRec&) const = default;
};

// One entry of the book: a plain proxy, or a node when `node` has a protocol.
struct proxyRec {
  std::string id{}, name{}, scheme{}, host{};
  int port = 0;
  std::string user{}, pass{};
  egress::Node node{};

  bool operator==(const proxyRec&) const = default;
  bool isNode() const { return !node.Proto.empty(); }
  // The hop: scheme, host, port, user, password and node; id and name take no part.
  egress::Upstream hop() const;
};

// The content of proxies.json.
struct proxyData {
  int64_t version = 1;
  std::vector<proxyRec> proxies{};
  routeRec def{"off", ""};
  std::map<std::string, routeRec> platforms{}, accounts{};
  std::map<std::string, bool> strict{}, preset{};
  std::string legacy{};
  int64_t rev = 0;
  std::string seen{};

  bool operator==(const proxyData&) const = default;
  // ErrUnknownFormat when a version or mode is not one this server writes.
  base::Status check() const;
  // The first entry with the id; null when none.
  const proxyRec* find(std::string_view id) const;
};

// Two-space indented JSON, keys in the file's order, map keys sorted.
std::string encodeProxyData(const proxyData& d);
// Decodes and checks the text (unknown keys ignored, an empty default mode read as "off");
// bounded in depth.
base::Result<proxyData> decodeProxyData(std::string_view text);
// Reads, decodes and checks a proxies.json (bounded in size), then sets it to 0600. A
// missing file is an error carrying base::ErrNotExist.
base::Result<proxyData> readProxyFile(const std::string& path);

// The single proxy older versions kept in config.json.
struct legacyProxySetting {
  std::string url{};
  bool on = false;
  int64_t revision = 0;
  bool unparsed = false;  // config.json did not decode but says the proxy was enabled
  // 16 hex digits over on and url: which setting the book last took into account.
  std::string seen() const;
};
// `raw` is config.json's text when it was read but did not decode (loadConfig moves such
// a file aside); without it the file is read again.
legacyProxySetting legacySettingOf(const std::string& configPath, bool parsed, const appConfig& cfg,
                                   std::optional<std::string_view> raw = std::nullopt);

std::string proxiesPath(const std::string& configPath);
// Trimmed; a text without "://" is read as http.
std::string normalizeProxyURL(std::string_view text);
// A new entry for an address (the scheme's default port added); none when it is not one.
std::optional<proxyRec> proxyFromURL(std::string_view text);
// "p" and 12 hexadecimal digits from the secure random source.
std::string newProxyID();
// path + ".tmp" written (never through a link), set to `mode`, then renamed over path.
base::Status writeFileMode(const std::string& path, std::string_view text, mode_t mode);
// Reads source, removes it (also when reading failed), writes its bytes to target at 0600.
base::Status moveFile0600(const std::string& source, const std::string& target);

// A rule's outcome for one account.
struct routePick {
  std::string mode{};   // "proxy", "direct", "off"; empty when refused before resolution
  std::string scope{};  // "account", "platform" or "default"
  proxyRec proxy{};
  std::optional<base::Error> err{};
};

struct proxyTested {
  int64_t at = 0;  // Unix milliseconds
  protocol::ProxyTestResult result{};
};

class proxyBook {
 public:
  explicit proxyBook(Manager& m) : m_(m) {}

  mutable base::Mutex mu;
  std::string path GUARDED_BY(mu);
  proxyData data GUARDED_BY(mu);
  bool broken GUARDED_BY(mu) = false;
  std::map<std::string, std::shared_ptr<egress::Relay>> relays GUARDED_BY(mu);
  std::map<std::string, std::string> using_ GUARDED_BY(mu);
  std::string ambient GUARDED_BY(mu);
  bool ambientDone GUARDED_BY(mu) = false;
  std::map<std::string, proxyTested> tests GUARDED_BY(mu);

  // Once, by the Manager's construction, before any route is resolved.
  void load(const std::string& file, const legacyProxySetting& legacy);
  void adoptLegacyLocked(const legacyProxySetting& legacy) REQUIRES(mu);
  // The URL (credentials included) of the legacy or default entry, and whether the
  // default is a proxy; ("", false) without such an entry.
  std::pair<std::string, bool> legacyURLLocked() const REQUIRES(mu);
  base::Status saveLocked() REQUIRES(mu);
  // Only for a broken book: keeps the unreadable file as .bad-<stamp>, writes the empty book.
  base::Status resetLocked() REQUIRES(mu);
  bool unusedLocked() const REQUIRES(mu);
  bool usesNodesLocked() const REQUIRES(mu);
  std::string stateDirLocked() const REQUIRES(mu);

  // The engine kind recorded for the id, else the id without a "-<digits>" ending, else
  // "claude". Takes no lock.
  std::string platformOf(std::string_view account) const;
  // Replaces the id → kind table whole.
  void setKinds(std::map<std::string, std::string> kinds);

  routePick pickThroughLocked(const std::string& account, const std::string& platform) const REQUIRES(mu);
  routePick pickLocked(const std::string& account) const REQUIRES(mu);
  base::Result<std::shared_ptr<egress::Relay>> relayLocked(const std::string& account, const proxyRec& entry)
      REQUIRES(mu);
  // Re-points every relay and login window after a change of routes or entries.
  void applyLocked() REQUIRES(mu);

  // Whether strict mode can confine this account's engine here. Takes no lock.
  bool strictCapable(std::string_view account) const;

  // ---- edits (proxyedits.cpp, legacyproxy.cpp) ----

  // One rule or strict flag changed and saved, or an error with the book as it was.
  base::Status setRouteLocked(const std::string& scope, const std::string& id,
                              const std::optional<protocol::ProxyRoute>& route, std::optional<bool> strict,
                              bool freshSlot) REQUIRES(mu);
  // The entry an edit would store; the book is not changed.
  base::Result<proxyRec> mergeEntryLocked(const std::optional<protocol::ProxyEntry>& entry) const REQUIRES(mu);
  // The rules that use the entry ("default", "platform:<p>", "account:<id>"), sorted; with
  // `live`, only those of live accounts and their platforms.
  std::vector<std::string> usersLocked(const std::string& id, const std::set<std::string>* live) const REQUIRES(mu);
  // The single proxy of older clients mapped onto the book, saved.
  base::Status setLegacyLocked(const std::string& url, bool enabled) REQUIRES(mu);
  // The entry the single proxy names: the default's when it is a proxy, else `legacy`'s.
  const proxyRec* legacyEntryLocked() const REQUIRES(mu);

  // net-env/<id>.sh of an account that gets one; empty otherwise.
  std::string envFilePathLocked(const std::string& account) const REQUIRES(mu);
  std::string envFileLocked(const std::string& account, const std::string& relayURL) REQUIRES(mu);
  std::string ambientLocked() REQUIRES(mu);

 private:
  Manager& m_;
  std::shared_ptr<const std::map<std::string, std::string>> kinds_;  // atomic access only
};

proxyBook& proxyBookOf(const Manager& m);

}  // namespace zvt::window
