/*
 * Puts paths, names, modes and listings into the forms that remote file requests share, and counts
 * how much a server may make them hold. The functions keep no shared state: cleanRemote yields the
 * absolute path that baseName then splits, and sortEntries compares names through lowerName, which
 * writes its folded letters with putUTF8. The running state is in the two budgets, which belong to
 * the caller and add up from call to call until a cap is passed.
 */
#include "server/remotes/fs.hpp"

#include <sys/stat.h>
#include <unicode/uchar.h>

#include <algorithm>
#include <cctype>

#include "base/strings.hpp"
#include "server/remotes/rules.hpp"

namespace zvt::remotes {

// A ".." drops the last kept element and does nothing at the root, so the result cannot climb
// above it: "/a/../../x" keeps a, drops it, ignores the second ".." and gives "/x". Only the text
// is worked on; links are not resolved.
std::string cleanRemote(std::string_view path) {
  const std::string t = trimSpace(path);
  if (t.empty()) return "";
  // These are views into t, so t must stay unchanged until out is built.
  std::vector<std::string_view> parts;
  std::string_view rest = t;
  while (!rest.empty()) {
    const size_t at = rest.find('/');
    std::string_view el = rest.substr(0, at);
    rest = at == std::string_view::npos ? std::string_view() : rest.substr(at + 1);
    if (el.empty() || el == ".") continue;
    if (el == "..") {
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(el);
  }
  std::string out;
  for (auto el : parts) {
    out += '/';
    out += el;
  }
  return out.empty() ? "/" : out;
}

std::string baseName(std::string_view cleaned) {
  if (cleaned.empty()) return ".";
  if (cleaned == "/") return "/";
  const size_t at = cleaned.rfind('/');
  return std::string(at == std::string_view::npos ? cleaned : cleaned.substr(at + 1));
}

// The 255 limit counts bytes, so a name of three-byte characters ends at 85 of them.
bool validName(std::string_view name) {
  if (name.empty() || name == "." || name == ".." || name.size() > 255) return false;
  for (unsigned char c : name)
    if (c == '/' || c < 32 || c == 127) return false;
  return true;
}

namespace {

void putUTF8(std::string& out, UChar32 c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// Each code point case-folded (ICU's simple folding, the lower case of nearly every letter);
// bytes that are not UTF-8 stay as they are.
std::string lowerName(const std::string& s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    // The lead byte gives the length: 0xC3 >> 5 is 6, so two bytes. A stray continuation byte
    // gives 0 and is copied alone, and reading resumes at the byte after it.
    size_t n = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
    bool ok = n > 0 && i + n <= s.size();
    UChar32 c = n == 1 ? b : n == 2 ? (b & 0x1F) : n == 3 ? (b & 0x0F) : (b & 0x07);
    for (size_t k = 1; ok && k < n; ++k) {
      const auto cb = static_cast<unsigned char>(s[i + k]);
      ok = (cb & 0xC0) == 0x80;
      c = (c << 6) | (cb & 0x3F);
    }
    if (!ok) {
      out += s[i++];
      continue;
    }
    putUTF8(out, n == 1 ? static_cast<UChar32>(std::tolower(b)) : u_foldCase(c, U_FOLD_CASE_DEFAULT));
    i += n;
  }
  return out;
}

}  // namespace

// Names are folded once before the sort, not in each comparison. The sort moves indexes only,
// because the comparison reads entries and keys by their original positions; the entries
// themselves move once the order is final.
void sortEntries(std::vector<RemoteEntry>& entries) {
  std::vector<std::pair<std::string, size_t>> keys;
  keys.reserve(entries.size());
  for (size_t i = 0; i < entries.size(); ++i) keys.emplace_back(lowerName(entries[i].name), i);
  std::vector<size_t> order(entries.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    const auto& x = entries[a];
    const auto& y = entries[b];
    if (x.dir != y.dir) return x.dir;
    if (keys[a].first != keys[b].first) return keys[a].first < keys[b].first;
    return x.name < y.name;
  });
  std::vector<RemoteEntry> sorted;
  sorted.reserve(entries.size());
  for (size_t i : order) sorted.push_back(std::move(entries[i]));
  entries = std::move(sorted);
}

std::string modeText(uint32_t mode) {
  std::string out;
  const uint32_t type = mode & S_IFMT;
  if (type == S_IFDIR) out += 'd';
  if (type == S_IFLNK) out += 'L';
  if (type == S_IFBLK || type == S_IFCHR) out += 'D';
  if (type == S_IFIFO) out += 'p';
  if (type == S_IFSOCK) out += 'S';
  if (mode & S_ISUID) out += 'u';
  if (mode & S_ISGID) out += 'g';
  if (type == S_IFCHR) out += 'c';
  if (mode & S_ISVTX) out += 't';
  // The dash appears only when neither a type nor a special bit gave a letter, so a regular setuid
  // file starts with "u", not "-u".
  if (out.empty()) out = "-";
  const char* letters = "rwxrwxrwx";
  for (int i = 0; i < 9; ++i) out += (mode & (0400u >> i)) ? letters[i] : '-';
  return out;
}

// A name is counted with a little more for the record it becomes.
Res<> ListBudget::take(size_t nameBytes) {
  entries++;
  bytes += nameBytes + 32;
  // Counting comes before the test, so entry 100,000 still fits and the next one is refused. A
  // 20-byte name costs 52 bytes.
  if (entries > kListEntriesMax || bytes > kListingMax) return FailErr(kListTooMany);
  return {};
}

Res<> WalkBudget::take(size_t nameBytes) {
  entries++;
  bytes += nameBytes + 32;
  if (entries > kWalkEntriesMax || bytes > kListingMax) return FailErr(kWalkTooMany, {kWalkEntriesMax});
  return {};
}

Res<> WalkBudget::depth(size_t level) {
  if (level > kWalkDepthMax) return FailErr(kWalkTooDeep, {kWalkDepthMax});
  return {};
}

}  // namespace zvt::remotes
