// The file-access state the app tracks for the agents the server runs: the probe results,
// the overall status and one reading, the child-process check, and the guide's phase and
// refresh rules. Linux gates none of the user's own files, so the platform has no protected
// paths to probe and every reading here says the permission is not needed.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace orvane::FullDiskAccess {

// The result of trying one protected file.
enum class Probe { readable, blocked, missing, other };

// `notNeeded`: the platform gates none of the files the agents use.
enum class Status { granted, denied, unknown, notNeeded };

struct Reading {
  Status status = Status::unknown;
  // Switched on, but this running app does not hold it yet.
  bool needsRelaunch = false;
  bool operator==(const Reading&) const = default;
};

// granted when any probe is readable; else denied when any is blocked; else unknown.
Status status(const std::vector<Probe>& probes);

// Opens the path read-only and non-blocking, and closes it at once.
Probe probe(const std::string& path);

// Whether a freshly started "/bin/dd" can read one byte of the file: true, false, or nothing
// when the child could not start or did not end within `timeout` (it is then ended).
// Blocking; never on the loop thread.
std::optional<bool> childCanRead(const std::string& path, double timeout = 3.0);

// The protected files to probe, in order; none on Linux.
std::vector<std::string> probePaths(const std::string& home);

using ProbeFn = std::function<Probe(const std::string&)>;
using ChildFn = std::function<std::optional<bool>(const std::string&)>;

// One reading over `paths`: no paths at all means the platform gates nothing.
Reading takeReading(const std::vector<std::string>& paths, const ProbeFn& probeFn, const ChildFn& childFn);
// The reading of this machine, for the user's home folder. Blocking.
Reading readPlatform(const std::string& home);

// The guide's state.
enum class Phase { intro, waiting, needsRelaunch, done };
Phase phaseFor(const Reading& reading, bool openedSettings);

// Whether the guide's periodic tick takes a reading: only once the user opened the
// settings and the access is still missing.
bool tickReads(const Reading& reading, bool openedSettings);

// The guide's heading for a phase; `done` with nothing needed says so.
std::string phaseTitle(Phase phase, const Reading& reading, bool chinese);

// The settings pane's one row for a reading.
struct RowText {
  enum class Button { none, showGuide, relaunch };
  std::string title;
  std::string detail;
  Button button = Button::none;
  std::string buttonText;
};
RowText rowText(const Reading& reading, bool chinese);

// The warning that relaunching interrupts `running` conversations; nothing below 1.
std::optional<std::string> busyNote(int64_t running, bool chinese);

}  // namespace orvane::FullDiskAccess
