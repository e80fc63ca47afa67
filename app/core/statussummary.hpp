// The short state the app shows for the server: a tone, a title and up to four lines, built
// from the supervisor's phase and the last status reply. Pure: nothing is stored or sent.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "app/core/daemonstatus.hpp"
#include "app/core/supervisor.hpp"

namespace orvane {

struct StatusSummary {
  enum class Tone { ok, busy, warn, error, idle };

  Tone tone = Tone::idle;
  std::string title;
  std::vector<std::string> lines;

  bool operator==(const StatusSummary&) const = default;

  static StatusSummary make(const Phase& phase, const std::optional<DaemonStatus>& status, bool chinese);
  // In the interface language.
  static StatusSummary make(const Phase& phase, const std::optional<DaemonStatus>& status);
};

// "ok", "busy", ... (logs and tests).
const char* toneName(StatusSummary::Tone t);

}  // namespace orvane
