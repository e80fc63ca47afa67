/*
 * Turns a Markdown-style checklist file into counts, items and suspicious lines, and also
 * fingerprints, deletes and renders it. Reading goes from a path split into three parts, through a
 * folder opened without following a link, to a bounded text that the line parser walks once. The
 * parser and the file signature share that bounded read, so content past the limit affects
 * neither. Failures are not reported: an unreadable file yields an empty detail or an empty
 * signature.
 */
#include "server/window/checklist/parse.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <re2/re2.h>

#include <cerrno>

#include "base/safe_path.hpp"
#include "base/strings.hpp"
#include "server/i18n/translate.hpp"
#include "server/window/checklist/checklist.hpp"

namespace zvt::window {

namespace {

// Accepts "- [x] text" and "* [ ] text", indented or not. The text must hold a non-space
// character, so a bare "- [ ]" is left to the near-miss pattern.
const RE2& itemRe() {
  static const RE2 re(R"re(^\s*[-*]\s*\[( |x|X|!)\]\s*(.*\S)\s*$)re");
  return re;
}
const RE2& nearMissRe() {
  static const RE2 re(R"re(^\s*[-*]\s*\[[^\]]*\])re");
  return re;
}
// The optional count captures the number before the slash, and a trailing remark needs a separator
// first: "[测试:失败 3/5,超时]" fits, while "[测试:通过了]" does not and is left to the loose pattern.
const RE2& strictTagRe() {
  static const RE2 re(
      R"re(\[测试[:：]\s*(通过|失败)(?:\s*(\d+)\s*/\s*\d+)?(?:[\s·・.。,，、;；:：|—–\-(（\[]+[^\]]*)?\])re");
  return re;
}
const RE2& looseTagRe() {
  static const RE2 re(R"re(\[测试[:：][^\]]*\])re");
  return re;
}
const RE2& parallelRe() {
  static const RE2 re(R"re(\[(并行|并行中|parallel)\])re");
  return re;
}
const RE2& codeSpanRe() {
  static const RE2 re("`[^`]*`");
  return re;
}

std::string trimmed(std::string_view s) { return std::string(base::trim_space(s)); }

// Splits a path into the folder above .quorrel, the .quorrel name and the file name.
struct pathParts {
  std::string top, sub, file;
};
std::optional<pathParts> splitPath(const std::string& path) {
  size_t f = path.rfind('/');
  // f == 0 is refused so that f - 1 below cannot wrap around. "/a/.quorrel/x.md" gives "/a",
  // ".quorrel" and "x.md".
  if (f == std::string::npos || f == 0) return std::nullopt;
  size_t s = path.rfind('/', f - 1);
  if (s == std::string::npos) return std::nullopt;
  pathParts p{path.substr(0, s), path.substr(s + 1, f - s - 1), path.substr(f + 1)};
  if (p.top.empty()) p.top = "/";
  if (p.sub.empty() || p.file.empty()) return std::nullopt;
  return p;
}

std::optional<base::Fd> openSubFolder(const pathParts& p) {
  int top = ::open(p.top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (top < 0) return std::nullopt;
  base::Fd topFd(top);
  auto dir = base::open_at_nofollow(topFd.get(), p.sub, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (!dir) return std::nullopt;
  return std::move(*dir);
}

}  // namespace

std::string supChecklistPath(const std::string& dir, std::string_view windowId) {
  std::string d = dir;
  while (d.size() > 1 && d.back() == '/') d.pop_back();
  return d + "/.quorrel/checklist-" + supShortID(windowId) + ".md";
}

std::optional<std::string> readChecklistHead(const std::string& path) {
  auto parts = splitPath(path);
  if (!parts) return std::nullopt;
  auto dir = openSubFolder(*parts);
  if (!dir) return std::nullopt;
  // O_NONBLOCK keeps the open from waiting on a FIFO; the fstat on the opened descriptor then
  // rejects everything but a regular file.
  auto f = base::open_at_nofollow(dir->get(), parts->file, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (!f) return std::nullopt;
  struct stat st{};
  if (::fstat(f->get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  std::string out(kChecklistReadMax, '\0');
  size_t got = 0;
  while (got < out.size()) {
    ssize_t n = ::read(f->get(), out.data() + got, out.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // a read error keeps what was read
    got += size_t(n);
  }
  out.resize(got);
  return out;
}

std::pair<std::string, int64_t> parseTestTag(std::string_view text) {
  std::string word, fails;
  if (!RE2::PartialMatch(text, strictTagRe(), &word, &fails)) return {"", 0};
  if (word == "通过") return {"pass", 0};
  int64_t n = 0;
  // Ten or more digits are not converted, which keeps stoll from throwing; such a count, like a
  // zero or missing one, ends up as 1 failure.
  if (!fails.empty() && fails.size() <= 9) n = std::stoll(fails);
  return {"fail", n > 0 ? n : 1};
}

checklistDetail parseChecklistText(std::string_view text) {
  checklistDetail d;
  for (std::string_view line : base::split(text, '\n')) {
    std::string mark, body;
    if (RE2::FullMatch(line, itemRe(), &mark, &body)) {
      const bool markBlocked = mark == "!";
      const bool checked = mark == "x" || mark == "X";
      auto [test, fails] = parseTestTag(body);
      if (test.empty()) {
        std::string bare = body;
        // Text in backticks is dropped first, so an item that merely quotes a malformed tag is not
        // listed as odd.
        RE2::GlobalReplace(&bare, codeSpanRe(), "");
        if (RE2::PartialMatch(bare, looseTagRe()) && d.oddLines.size() < kChecklistOddMax)
          d.oddLines.push_back(trimmed(line));
      }
      // Blocked wins over ticked: "- [x] build [测试:失败 3/5]" adds to blocked and checked but not to
      // done.
      const bool blocked = markBlocked || (test == "fail" && fails > 2);
      if (blocked)
        d.blocked++;
      else if (checked)
        d.done++;
      d.total++;
      if (checked) d.checked++;
      // The counts above go on past this cap, so total can exceed items.size().
      if (d.items.size() < kChecklistItemsMax) {
        protocol::SupItem it;
        std::string shown = body;
        RE2::GlobalReplace(&shown, strictTagRe(), "");
        it.parallel = RE2::PartialMatch(shown, parallelRe());
        RE2::GlobalReplace(&shown, parallelRe(), "");
        shown = trimmed(shown);
        // An item made of nothing but tags would show as blank, so its raw body is shown instead.
        if (shown.empty()) shown = body;
        std::string_view cut = base::truncate_runes(shown, 200);
        it.text = cut.size() < shown.size() ? std::string(cut) + "…" : shown;
        it.done = checked;
        it.blocked = blocked;
        it.test = test;
        it.testFails = fails;
        it.verified = checked;
        d.items.push_back(std::move(it));
      }
      continue;
    }
    if (RE2::PartialMatch(line, nearMissRe()) && d.oddLines.size() < kChecklistOddMax)
      d.oddLines.push_back(trimmed(line));
  }
  return d;
}

checklistDetail parseChecklistDetail(const std::string& path) {
  auto text = readChecklistHead(path);
  if (!text) return {};
  return parseChecklistText(*text);
}

// Covers only the state and text of the parsed items, so editing a note line between them leaves
// it unchanged.
std::string checklistSig(const std::vector<protocol::SupItem>& items) {
  std::string s;
  for (const auto& it : items) {
    s += it.blocked ? "!" : it.done ? "x" : "-";
    s += it.text;
    s += "\n";
  }
  return s;
}

// FNV-1a over the lines without their trailing blanks, skipping blank lines; indentation and note
// lines do count. Text with no visible line gives an empty string.
std::string supFileSigText(std::string_view text) {
  uint64_t h = 14695981039346656037ull;
  bool any = false;
  auto feed = [&](unsigned char c) {
    h ^= c;
    h *= 1099511628211ull;
  };
  for (std::string_view line : base::split(text, '\n')) {
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r')) line.remove_suffix(1);
    if (line.empty()) continue;
    any = true;
    for (char c : line) feed(static_cast<unsigned char>(c));
    // Marks the line end, so "ab" then "c" hashes different bytes than "a" then "bc".
    feed('\n');
  }
  if (!any) return "";
  char buf[17];
  std::snprintf(buf, sizeof buf, "%llx", static_cast<unsigned long long>(h));
  return buf;
}

std::string supFileSig(const std::string& path) {
  auto text = readChecklistHead(path);
  return text ? supFileSigText(*text) : "";
}

// AT_REMOVEDIR removes only an empty folder, so another window's checklist keeps the folder in
// place. Both unlink results are ignored.
void supClearChecklist(const std::string& path) {
  auto parts = splitPath(path);
  if (!parts) return;
  int top = ::open(parts->top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (top < 0) return;
  base::Fd topFd(top);
  {
    auto dir = base::open_at_nofollow(topFd.get(), parts->sub, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (!dir) return;  // missing, or a link: nothing of ours to delete
    (void)::unlinkat(dir->get(), parts->file.c_str(), 0);
  }
  (void)::unlinkat(topFd.get(), parts->sub.c_str(), AT_REMOVEDIR);
}

std::string supChecklistLines(const std::vector<protocol::SupItem>& items, const std::string& locale) {
  std::string out;
  for (size_t i = 0; i < items.size(); i++) {
    // With 45 items, 40 rows are shown and the last line reports the remaining 5.
    if (i == 40) {
      out += "\n…… " + i18n::T(locale, "其余 %d 项", {int64_t(items.size() - 40)});
      break;
    }
    if (i > 0) out += "\n";
    const auto& it = items[i];
    out += it.blocked ? "⏸ " : it.done ? "✅ " : "⬜️ ";
    out += it.text;
  }
  return out;
}

}  // namespace zvt::window
