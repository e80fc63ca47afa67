// Safety fallbacks of the claude engine: the moves it writes into its session file are
// found, kept per window and told to the user; Codex's one-off reroutes are told as well.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "server/executor/executor.hpp"
#include "server/protocol/records.hpp"
#include "server/window/core/manager.hpp"
#include "server/window/core/window.hpp"

namespace zvt::window {

// One move record of the session file.
struct fbRecord {
  std::string UUID, From, To, Category;
  Time At{};
};

// The id cut before a "[" that is not its first character, trimmed.
std::string stripModelSuffix(std::string_view id);
// Both stripped ids equal ignoring case; never for an empty first id.
bool sameModelID(std::string_view a, std::string_view b);
// A display name: "claude-opus-4-1-20250805" is "Opus 4.1"; other platforms' ids stay.
std::string prettyModel(std::string_view id);
// A move record from one line; false for any other line (decoded only when it names the subtype).
bool parseFallbackLine(std::string_view line, fbRecord& out);

// Before a turn: records already in the file are not read again.
void primeFallbackScan(Window& w, const std::string& path);
// The records added since the last scan, in file order; at most the file's last 4 MiB is read
// and an incomplete last line is left for the next scan.
std::vector<fbRecord> scanFallbacks(Window& w, const std::string& path);

// "claude" for an empty engine, none for an AI provider, else the engine's platform.
std::string restorePlatform(std::string_view engine);
std::string restoreTargetFor(const Manager& m, const std::string& platform);
std::string restoreTargetOf(const Manager& m, const Window& w);
// The stored target unless it names the model left or the window's own model.
std::string effectiveTarget(const std::string& target, const std::string& from, const std::string& model);

// Records the move on the window (once per uuid, counting strikes) and announces it.
void noteFallback(Manager& m, Window& w, const fbRecord& r);

std::string fallbackCategoryName(std::string_view locale, std::string_view category);
std::string fallbackText(std::string_view locale, const std::string& model, const protocol::ModelFallback& f);
// Pins a status event into the window, saves the windows and tells every client.
void announceFallback(Manager& m, Window& w, const protocol::ModelFallback& f);
// The reroutes of one finished turn, one notice each; the window's state stays.
void noteReroutes(Manager& m, Window& w, const std::vector<executor::ModelReroute>& reroutes);

// Around each turn: the scan is primed before it; after it the last restore is verified, the
// moves found are noted and restored when due, and the turn's reroutes are reported. Also
// gives the settings their restore targets.
void installFallbackHooks();

}  // namespace zvt::window
