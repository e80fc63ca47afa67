// Turns pasted text or a subscription body (share links, proxy addresses, base64, JSON
// exports) into outbound hops, with a reason for every entry not taken. Pure computation:
// no files, no network, no clock.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "server/egress/upstream.hpp"

namespace zvt::egress::nodeimport {

inline constexpr size_t kMaxItems = 200;
// Entries not taken that are reported; text that is no list at all would give one per line.
inline constexpr size_t kMaxSkips = 200;
inline constexpr size_t kMaxName = 60;  // code points, before the "…"

struct ImportItem {
  std::string Name;
  Upstream Up;
  // The entry asked to skip certificate checks; nodes cannot, so this is only reported.
  bool Insecure = false;
};

struct ImportSkip {
  std::string Name;
  std::string Kind;  // "unknown", "proto", "bad", "dup", "limit", "clash", "net", ...
  std::string What;
};

struct ImportResult {
  std::vector<ImportItem> items;
  std::vector<ImportSkip> skips;
  std::vector<std::string> subs;  // subscription addresses, as written
};

// Never fails; bad input only gives skips.
ImportResult ParseImport(std::string_view text);

// A link query: each key with its values in order.
using Query = std::map<std::string, std::vector<std::string>, std::less<>>;

struct QueryVerdict {
  std::string kind;  // empty: the node can run as asked
  std::string what;
  bool insecure = false;
};

// The parts below are the importer's steps, open for tests.
std::vector<std::string> splitLinks(std::string_view line);
bool looksClash(std::string_view text);
// One layer of RFC 4648 base64 (standard or URL-safe alphabet, padded or not).
bool decodeB64(std::string_view text, std::string& out);
bool truthy(std::string_view s);
QueryVerdict applyQuery(Node& n, const Query& q);
// Line breaks become spaces, trimmed, at most 60 code points and then "…".
std::string clipName(std::string_view s);
std::string nameOr(std::string_view name, std::string_view fallback);
std::string nodeShort(const Node& n);
// NodeUpstream: the upstream form of a node.
Upstream nodeUpstream(const Node& n);

}  // namespace zvt::egress::nodeimport
