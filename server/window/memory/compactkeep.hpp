// The compaction keep: a verbatim excerpt of the newest conversation, built from the claude
// engine's transcript just before it compacts, saved as numbered part files in the window's
// keep folder, and printed back part by part, in order, right after the compaction. Only
// the short-lived `zvt __compact` processes run this; the server never touches the folder.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace zvt::window {

// Offset of a time zone from UTC at a Unix time, both in seconds.
using KeepZone = std::function<int64_t(int64_t unixSec)>;
KeepZone localKeepZone();
KeepZone fixedKeepZone(int64_t offsetSec);

inline constexpr int64_t kKeepPartUnits = 9600;
inline constexpr int64_t kKeepMaxParts = 16;
inline constexpr std::string_view kKeepHeadPrefix = "[Orvane - earlier conversation restored after compaction - part ";

// The part texts of the transcript's excerpt under the token budget, at most maxParts of at
// most partSize UTF-16 units each; none when a number is not positive or nothing fits.
// An empty zone is the process's local one.
std::vector<std::string> BuildCompactKeep(const std::string& transcript, int64_t budget, int64_t partSize,
                                          int64_t maxParts, const KeepZone& zone = {});

// --- the steps, for tests ---
struct keepItem {
  int64_t ts = 0;  // Unix milliseconds; 0 when unknown
  char kind = 'U';  // 'U' the user, 'A' a reply, '.' one action
  std::string text;
};
struct keepScan {
  std::vector<keepItem> items;
  std::vector<int64_t> compactTimes;
  bool cut = false;
};
// The items of the transcript's last `tail` bytes (from the first whole line).
keepScan scanKeep(const std::string& transcript, uint64_t tail);
void keepFromLine(std::string_view line, keepScan& out);
std::string keepActionLine(std::string_view name, std::string_view inputJson);
int64_t keepItemTokens(const keepItem& it);
std::vector<keepItem> selectKeep(const std::vector<keepItem>& items, const std::vector<int64_t>& compactTimes,
                                 int64_t budget);
std::vector<std::string> renderKeepParts(std::vector<keepItem> items, int64_t partSize, int64_t maxParts,
                                         const KeepZone& zone = {});
// UTF-16 code units of a text.
int64_t keepUnits(std::string_view s);

// --- the keep folder ---
// The folder must lie in a folder named "compactkeep" and must not be a link; it is made
// 0700 when missing. Replaces what an earlier run left and writes the manifest last.
base::Result<void> WriteCompactKeep(const std::string& dir, const std::string& sessionId,
                                    const std::vector<std::string>& parts, std::chrono::system_clock::time_point now);
struct KeepPart {
  std::string text;
  int64_t parts = 0;  // the manifest's count, when it could be read
  bool found = false;
};
// Part n (from 1) of a manifest written between 60 s ahead of and 30 min before now.
KeepPart ReadCompactKeepPart(const std::string& dir, int64_t n, std::chrono::system_clock::time_point now);
void MarkCompactKeepPartDone(const std::string& dir, int64_t n);
bool CompactKeepPartDone(const std::string& dir, int64_t n);
std::string keepPartPath(const std::string& dir, int64_t n);
std::string keepDonePath(const std::string& dir, int64_t n);

}  // namespace zvt::window
