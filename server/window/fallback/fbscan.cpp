// The move records of the session file: reading one line and scanning what the file gained.
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <optional>

#include <boost/json.hpp>

#include "base/file.hpp"
#include "base/strings.hpp"
#include "server/window/core/jsonat.hpp"
#include "server/window/fallback/fallback.hpp"
#include "server/window/record/sessions.hpp"

namespace zvt::window {

namespace {

constexpr int64_t kScanTail = 4 * 1024 * 1024;

// The file's size; none when it cannot be examined.
std::optional<int64_t> fileSize(const std::string& path) {
  struct stat st {};
  if (path.empty() || ::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return static_cast<int64_t>(st.st_size);
}

}  // namespace

std::string stripModelSuffix(std::string_view id) {
  auto cut = id.find('[');
  if (cut != std::string_view::npos && cut > 0) id = id.substr(0, cut);
  return std::string(base::trim_space(id));
}

bool sameModelID(std::string_view a, std::string_view b) {
  std::string x = stripModelSuffix(a);
  return !x.empty() && base::ascii_lower(x) == base::ascii_lower(stripModelSuffix(b));
}

std::string prettyModel(std::string_view id) {
  std::string t = stripModelSuffix(id);
  const bool claude = t.starts_with("claude-");
  std::string rest = claude ? t.substr(7) : t;
  if (rest.empty()) return std::string(id);
  if (!claude && rest.find_first_of("-.") != std::string::npos) return t;
  std::string family;
  std::vector<std::string> version;
  size_t start = 0;
  for (bool first = true;; first = false) {
    size_t dash = rest.find('-', start);
    std::string part = rest.substr(start, dash == std::string::npos ? std::string::npos : dash - start);
    if (first) {
      family = part;
      if (!family.empty()) family[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(family[0])));
    } else if (!part.empty() && part.size() <= 2 &&
               std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      version.push_back(part);
    }
    if (dash == std::string::npos) break;
    start = dash + 1;
  }
  if (version.empty()) return family;
  std::string out = family + " ";
  for (size_t i = 0; i < version.size(); ++i) out += (i ? "." : "") + version[i];
  return out;
}

bool parseFallbackLine(std::string_view line, fbRecord& out) {
  if (line.find("\"model_refusal_fallback\"") == std::string_view::npos) return false;
  boost::system::error_code ec;
  auto v = boost::json::parse(line, ec);
  if (ec || !v.is_object()) return false;
  const auto& o = v.get_object();
  if (strAt(o, "type") != "system" || strAt(o, "subtype") != "model_refusal_fallback") return false;
  fbRecord r;
  r.UUID = strAt(o, "uuid");
  r.From = stripModelSuffix(strAt(o, "originalModel"));
  r.To = stripModelSuffix(strAt(o, "fallbackModel"));
  r.Category = strAt(o, "apiRefusalCategory");
  if (r.To.empty() || sameModelID(r.From, r.To)) return false;
  int64_t ms = parseTsMs(strAt(o, "timestamp"));
  // The clock holds times up to the year 2262; a later one is taken as no time.
  constexpr int64_t kMaxMs = std::chrono::duration_cast<std::chrono::milliseconds>(Time::duration::max()).count();
  r.At = ms != 0 && ms > -kMaxMs && ms < kMaxMs ? Time(std::chrono::milliseconds(ms)) : Clock::now();
  out = std::move(r);
  return true;
}

void primeFallbackScan(Window& w, const std::string& path) {
  const int64_t size = fileSize(path).value_or(0);
  base::MutexLock l(w.mu);
  auto& fb = w.fb;
  if (!fb.primed || fb.scanPath != path) {
    fb.primed = true;
    fb.scanPath = path;
    fb.scanOff = size;
  }
  if (fb.verify) fb.armed = true;
}

std::vector<fbRecord> scanFallbacks(Window& w, const std::string& path) {
  auto sz = fileSize(path);
  if (!sz) return {};
  const int64_t size = *sz;
  int64_t off = 0;
  {
    base::MutexLock l(w.mu);
    auto& fb = w.fb;
    if (!fb.primed) {
      fb.primed = true;
      fb.scanPath = path;
      fb.scanOff = size;
    } else if (fb.scanPath.empty() && fb.scanOff == 0) {
      fb.scanPath = path;
    } else if (path != fb.scanPath || size < fb.scanOff) {
      fb.scanPath = path;
      fb.scanOff = size;
    }
    off = fb.scanOff;
  }
  if (off >= size) return {};
  if (size - off > kScanTail) off = size - kScanTail;
  std::FILE* f = base::fopen_placed(path);
  if (f == nullptr) return {};
  std::string buf(static_cast<size_t>(size - off), '\0');
  size_t got = 0;
  if (::fseeko(f, off, SEEK_SET) == 0) got = std::fread(buf.data(), 1, buf.size(), f);
  std::fclose(f);
  buf.resize(got);
  auto last = buf.rfind('\n');
  if (last == std::string::npos) return {};
  std::vector<fbRecord> out;
  std::string_view rest(buf.data(), last);
  while (!rest.empty()) {
    auto nl = rest.find('\n');
    fbRecord r;
    if (parseFallbackLine(rest.substr(0, nl), r)) out.push_back(std::move(r));
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  base::MutexLock l(w.mu);
  if (w.fb.scanPath == path) w.fb.scanOff = off + static_cast<int64_t>(last) + 1;
  return out;
}

}  // namespace zvt::window
