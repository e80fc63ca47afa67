#include "zvt/compacthook.hpp"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <optional>
#include <thread>

#include <boost/json.hpp>

#include "server/window/memory/compactkeep.hpp"

namespace zvt::cli {

namespace json = boost::json;

const std::string_view kCompactInstructions =
    "Extra instructions for this summary, from the host app (Orvane):\n"
    "1. Sort the state of the work into three clearly separated lists: (a) finished and verified, (b) in progress - "
    "with the exact next step, (c) not started. Never put a finished item under pending work or next steps.\n"
    "2. Anything that exists only in this conversation and would be lost - drafts, wording that was agreed, computed "
    "numbers, IDs, file paths, commands that worked, decisions and who made them - must be written out in full. Do "
    "not write \"see the conversation\" or \"as drafted above\": after compaction that text is gone.\n"
    "3. Questions already put to the user that have had no new development: group them at the end, one line each. "
    "Do not expand them and do not present them as new.\n"
    "4. Keep standing rules and constraints short. If they are already stored in a memory or instruction file, name "
    "the file instead of restating them.\n"
    "5. State plainly what was being done at the moment of compaction and what the very next action is.\n";

namespace {

using Clock = std::chrono::steady_clock;

std::optional<int64_t> decimal(std::string_view s) {
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

// At most kCompactInputMax bytes, and only as long as kCompactInputWait allows, so that a
// hook started by hand on a terminal never hangs.
std::string readInput(int fd) {
  std::string out;
  const auto deadline = Clock::now() + kCompactInputWait;
  char buf[65536];
  while (out.size() < kCompactInputMax) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) break;
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(left));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    ssize_t n = ::read(fd, buf, std::min(sizeof buf, kCompactInputMax - out.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

std::string strAt(const json::object& o, std::string_view k) {
  auto* v = o.if_contains(k);
  return v != nullptr && v->is_string() ? std::string(v->get_string()) : std::string();
}

}  // namespace

void compactHookPre(const std::vector<std::string>& args, const std::string& sessionId,
                    const std::string& transcript, std::ostream& out) {
  try {
    if (!args.empty() && !args[0].empty()) {
      std::vector<std::string> parts;
      if (args.size() >= 4 && !transcript.empty()) {
        auto budget = decimal(args[1]), size = decimal(args[2]), most = decimal(args[3]);
        if (budget && size && most)
          parts = window::BuildCompactKeep(transcript, *budget, *size, *most, window::localKeepZone());
      }
      (void)window::WriteCompactKeep(args[0], sessionId, parts, std::chrono::system_clock::now());
    }
  } catch (...) {
    // The instructions still go out: a failed keep must not cost the summary its help.
  }
  out << kCompactInstructions;
  out.flush();
}

void compactHookPart(const std::vector<std::string>& args, const std::string& source, std::ostream& out) {
  if (args.size() < 2 || !(source.empty() || source == "compact")) return;
  auto n = decimal(args[1]);
  if (!n || *n < 1) return;
  const std::string& dir = args[0];
  auto part = window::ReadCompactKeepPart(dir, *n, std::chrono::system_clock::now());
  if (!part.found) return;
  if (*n >= 2) {
    const auto deadline = Clock::now() + kKeepPartWait + kKeepPartWaitStep * *n;
    while (!window::CompactKeepPartDone(dir, *n - 1) && Clock::now() < deadline)
      std::this_thread::sleep_for(kKeepPartPoll);
    std::this_thread::sleep_for(kKeepPartGap);
  }
  out << part.text;
  out.flush();
  window::MarkCompactKeepPartDone(dir, *n);
}

int compactHookMain(const std::vector<std::string>& args, int inFd, std::ostream& out) {
  if (args.empty()) return 0;
  try {
    std::string sessionId, transcript, source;
    json::error_code ec;
    json::value v = json::parse(readInput(inFd), ec);
    if (!ec && v.is_object()) {
      const auto& o = v.get_object();
      sessionId = strAt(o, "session_id");
      transcript = strAt(o, "transcript_path");
      source = strAt(o, "source");
    }
    std::vector<std::string> rest(args.begin() + 1, args.end());
    if (args[0] == "pre") {
      compactHookPre(rest, sessionId, transcript, out);
    } else if (args[0] == "part") {
      compactHookPart(rest, source, out);
    }
  } catch (...) {
  }
  return 0;
}

}  // namespace zvt::cli
