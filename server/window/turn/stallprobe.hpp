// What the stall watch asks about a silent turn: whether the engine's session file still
// grows and whether its newest reply reached the live stream (when not, the transcript is
// broadcast again: the delivery self-heal). Also the settle after a turn, which waits
// briefly for the engine's file to hold the turn's last reply and reseeds the window from it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "server/window/core/manager.hpp"
#include "server/window/core/tuning.hpp"
#include "server/window/record/sessions.hpp"

namespace zvt::window {

enum class StallVerdict { kFine, kHealed, kStalled };

// Timings of the stall watch and its probe; tests shorten them.
struct StallSettings {
  std::chrono::milliseconds period{30'000};      // between two looks at the silence
  std::chrono::milliseconds threshold{120'000};  // silence before the probe is asked
  std::chrono::milliseconds first{15 * 60'000};  // silence of the first warning
  std::chrono::milliseconds step{30 * 60'000};   // between further warnings
  int count = 3;                                 // warnings per stretch of silence
  std::chrono::milliseconds cutoff = tuning::kStallProbe;  // a younger reply is not judged
  std::chrono::milliseconds healSpacing{60'000};           // between two self-heals of a window
  std::chrono::milliseconds settleStep{40};                // re-read of the settle
  // The watch's clock; empty: the system clock.
  std::function<std::chrono::system_clock::time_point()> now;
};
StallSettings& stallSettings();

// start: Unix milliseconds when the watch began; now: the watch's time of this look.
StallVerdict probeStall(Manager& m, Window* w, std::chrono::nanoseconds silence, int64_t start,
                        std::chrono::system_clock::time_point now = std::chrono::system_clock::now());
void forgetStallProbe(Manager& m, const std::string& windowId);

// Whether the window's live events lack the transcript's newest reply; since and before
// bound the reply's time (Unix milliseconds). Takes the window's lock and no other.
bool lacksLatestReply(Window& w, const std::vector<protocol::Event>& transcript, int64_t since, int64_t before);

// The window's transcript once it holds uid (searched from the end), or the last read when
// the settle wait runs out first; an empty uid reads once.
WindowTranscript readSettledTranscript(Manager& m, Window& w, const std::string& uid);
// As readSettledTranscript, holding no thread between reads (each runs on a short-lived
// thread, the waits on the shared timer); then gets the last read, on the thread that made
// it (the caller's, when the first read settles).
void settleTranscriptAside(Manager& m, std::shared_ptr<Window> w, std::string uid,
                           std::function<void(WindowTranscript)> then);
// Reseeds the window's events from a transcript and broadcasts its history when that
// changed them.
void resyncFromTranscript(Manager& m, Window& w, const WindowTranscript& t);
// resyncFromTranscript of the settled transcript.
void settleResync(Manager& m, Window& w, const std::string& uid);

}  // namespace zvt::window
