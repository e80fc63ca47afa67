// The output files of a window's background tasks: finding a task's file under the
// temporary folders (the engine writes one per task), opening it only when it is the
// user's own, and the last output line of every listed task for the list clients show.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/safe_path.hpp"
#include "server/window/core/window.hpp"

namespace zvt::window {

inline constexpr int kBgTailTries = 6;
inline constexpr int64_t kBgTailBytes = 4096;
inline constexpr size_t kBgTailRunes = 200;
inline constexpr size_t kBgLineRunes = 300;

// The temporary-folder roots searched, in order; computed anew at each lookup. Replaceable.
std::function<std::vector<std::string>()>& bgTempRoots();

// A task or session id that may name a file: not empty, no / \ * ? [ ], no leading dot.
bool bgSafeId(std::string_view id);
// The task's output file (root/claude*/*/<session>/tasks/<task>.output), preferring the
// window's session; empty when none of the user's own folders holds one.
std::string bgOutputPath(const std::string& sessionId, const std::string& taskId);

// A plain output file opened without following a link: a regular file of the server's
// user, not writable by others, in a folder of the same kind.
struct OpenedOutput {
  base::Fd fd;
  struct stat st {};
};
std::optional<OpenedOutput> openOwnedOutput(const std::string& path);
// Whether st (from lstat or fstat) is the server's user's and not writable by others.
bool ownedByUser(const struct stat& st);

// One line as a viewer shows it: the last state of a self-overwriting progress line, valid
// UTF-8 only, no control characters, tabs as blanks, no trailing white space.
std::string cleanOutputLine(std::string_view line);
struct OutputLines {
  std::vector<std::string> lines;  // in file order
  bool earlier = false;            // output exists before the first line
};
// The last n non-blank lines of bytes; cut says the bytes begin mid-line.
OutputLines lastOutputLines(std::string_view bytes, bool cut, size_t n);
std::string lastOutputLine(std::string_view bytes, bool cut);
// The last bytes of an open file from offset max(0, size - limit); start is that offset.
struct TailRead {
  std::string bytes;
  int64_t start = 0;
};
TailRead tailBytes(int fd, int64_t size, int64_t limit);

// Refreshes the tails of the listed tasks (at most every 2 s); true when a tail's text
// changed or a file was read for the first time.
bool refreshBgTails(Window& w);
// The list with each task's tail filled in.
std::vector<protocol::BgTask> bgTaskListWithTails(const Window& w);

}  // namespace zvt::window
