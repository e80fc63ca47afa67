// A Claude session file as reply lookup and editing, the session growth check and the scan
// for the engine's model moves read it. The first byte picks the reply asked for and where
// the file is cut; then the file and, after the first NUL byte, the user's new wording.
// A reply that can be edited can also be shown, an edit that is kept reads back as the new
// wording and keeps no more records than the file had, a growth is conversation exactly when
// one of its halves is, and the move scan reads each complete line once, leaving a line still
// being written for the next scan.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/file.hpp"
#include "base/log.hpp"
#include "base/strings.hpp"
#include "server/window/core/window.hpp"
#include "server/window/fallback/fallback.hpp"
#include "server/window/record/rewrite.hpp"
#include "server/window/replyedit/replyedit.hpp"
#include "server/window/sessionwatch/sessionwatch.hpp"

using namespace zvt;
using namespace zvt::window;

namespace {

void fail(const char* what) {
  fprintf(stderr, "%s\n", what);
  std::abort();
}

std::string sameId(const std::string& id) { return id; }

void replyLookupAndEdit(uint8_t sel, const std::string& file, const std::string& text) {
  auto lines = parseSession(file);
  std::vector<std::string> uuids;
  for (const auto& l : lines)
    if (!l.l.uuid.empty()) uuids.push_back(l.l.uuid);
  const std::string uid = uuids.empty() ? std::string("none") : uuids[sel % uuids.size()];
  const std::vector<std::string> uids{"unknown", uid};

  auto shown = replyTextIn(file, uids, sameId);
  replyEdit e;
  auto miss = editReplyInSession(file, uids, sameId, text, e);
  if (!miss && !std::holds_alternative<std::string>(shown)) fail("a reply edited that the lookup does not show");
  const bool notFound = std::holds_alternative<replyMiss>(shown) && std::get<replyMiss>(shown) == replyMiss::kNotFound;
  if (notFound != (miss && *miss == replyMiss::kNotFound)) fail("lookup and edit disagree on whether the reply exists");
  if (miss) return;
  if (e.remaining > sessionEntries(file)) fail("an edit keeps more records than the file has");
  if (!e.oldKey.starts_with("output|") || !e.newKey.starts_with("output|")) fail("a pin key without its prefix");
  if (!base::valid_utf8(text)) return;
  auto back = replyTextIn(e.out, {uid}, sameId);
  if (!std::holds_alternative<std::string>(back)) fail("the edited reply is not found in the edited file");
  if (std::get<std::string>(back) != text) fail("the edited reply does not read back as the new wording");
}

bool talk(const std::string& path, int64_t from, int64_t to) { return sessionGrowthIsTalk("claude", path, from, to); }

void growth(uint8_t sel, const std::string& path, const std::string& file) {
  const auto n = static_cast<int64_t>(file.size());
  if (n == 0) return;
  if (!talk(path, -1, n) || !talk(path, n, n)) fail("a growth that cannot be checked is not taken as talk");
  // A cut at a line break: the whole is talk exactly when a half is.
  std::vector<int64_t> cuts;
  for (size_t i = 0; i + 1 < file.size(); ++i)
    if (file[i] == '\n') cuts.push_back(static_cast<int64_t>(i) + 1);
  if (cuts.empty()) return;
  const int64_t b = cuts[sel % cuts.size()];
  if (talk(path, 0, n) != (talk(path, 0, b) || talk(path, b, n))) fail("a growth judged apart from its halves");
}

size_t movesIn(std::string_view complete) {
  size_t count = 0;
  for (auto line : base::split(complete, '\n')) {
    fbRecord r;
    if (parseFallbackLine(line, r)) ++count;
  }
  return count;
}

void fallbackScan(uint8_t sel, const std::string& dir, const std::string& file) {
  const std::string path = dir + "/moves.jsonl";
  std::vector<size_t> cuts{0};
  for (size_t i = 0; i < file.size(); ++i)
    if (file[i] == '\n') cuts.push_back(i + 1);
  const size_t b = cuts[(sel >> 4) % cuts.size()];
  if (!base::write_file_atomic(path, file.substr(0, b), 0600)) fail("the fixture could not write");
  Window w("w1", dir, "");
  primeFallbackScan(w, path);
  if (!base::write_file_atomic(path, file, 0600)) fail("the fixture could not write");
  auto first = scanFallbacks(w, path);
  for (const auto& r : first) {
    if (r.To.empty() || sameModelID(r.From, r.To)) fail("a move to no model or to the same one");
    if (r.To != base::trim_space(r.To) || r.From != base::trim_space(r.From)) fail("a model id kept its white space");
  }
  if (!scanFallbacks(w, path).empty()) fail("a second scan reads the same records again");
  // The last line finished: it is read now, and nothing before it again.
  if (!base::write_file_atomic(path, file + "\n", 0600)) fail("the fixture could not write");
  auto second = scanFallbacks(w, path);
  const size_t want = movesIn(std::string_view(file).substr(b));
  if (first.size() + second.size() != want) fail("the scan missed a move or read one twice");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string dir = [] {
    base::set_log_fd(::open("/dev/null", O_WRONLY | O_CLOEXEC));
    char tmpl[] = "/tmp/zvt-session-edit-fuzz-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) std::abort();
    return std::string(tmpl);
  }();
  if (size == 0) return 0;
  const uint8_t sel = data[0];
  std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  const size_t nul = rest.find('\0');
  const std::string file(rest.substr(0, nul));
  const std::string text(nul == std::string_view::npos ? std::string_view("new words") : rest.substr(nul + 1));

  replyLookupAndEdit(sel, file, text);

  const std::string path = dir + "/session.jsonl";
  if (!base::write_file_atomic(path, file, 0600)) fail("the fixture could not write");
  growth(sel, path, file);
  auto after = base::read_file(path);
  if (!after || *after != file) fail("a reader changed the session file");

  fallbackScan(sel, dir, file);
  return 0;
}
