/*
 * Applies a client's single edit to the markdown checklist in a window's folder and sends out the
 * supervisor frame on request. An edit runs under one process-wide lock: the file is read and
 * split into lines, the lines that are items are indexed, the client's index and text are checked
 * against them, and the changed lines replace the file through a temporary one. Lines that are not
 * items are carried through untouched. Editing does not broadcast; PushChecklist is a separate
 * call.
 */
#include "server/window/checklist/checklist.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <re2/re2.h>

#include <cerrno>
#include <mutex>
#include <vector>

#include "base/file.hpp"
#include "base/random.hpp"
#include "base/safe_path.hpp"
#include "base/strings.hpp"

namespace zvt::window {

namespace {

constexpr std::string_view kFolder = ".quorrel";
// A checklist is markdown a person reads; a larger file is not one.
constexpr size_t kChecklistMax = size_t{8} << 20;
constexpr std::string_view kStale = "清单已被改动,请刷新后重试";

// Group 1 is the mark, group 2 the text without surrounding blanks. The text needs at least one
// visible character, so a bare "- [ ]" is not an item and takes no index.
const RE2& itemPattern() {
  static const RE2 re(R"re(^\s*[-*]\s*\[( |x|X|!)\]\s*(.*\S)\s*$)re");
  return re;
}

// Matches a test result such as "[测试: 通过 3/3]", with an optional count and an optional remark
// before the closing bracket. Its groups do not capture, which firstTag relies on.
const RE2& tagPattern() {
  static const RE2 re(
      R"re(\[测试[:：]\s*(?:通过|失败)(?:\s*\d+\s*/\s*\d+)?(?:[\s·・.。,，、;；:：|—–\-(（\[]+[^\]]*)?\])re");
  return re;
}

std::mutex& editLock() {
  static std::mutex mu;  // one for every window's checklist
  return mu;
}

// Exact inverse of joining with newlines: "a\n" gives "a" and "", and an empty text gives one
// empty line, never an empty list.
std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t at = text.find('\n', start);
    if (at == std::string::npos) break;
    out.push_back(text.substr(start, at - start));
    start = at + 1;
  }
  out.push_back(text.substr(start));
  return out;
}

std::string trimmed(std::string_view s) { return std::string(base::trim_space(s)); }

// PartialMatch hands back captured groups only, so the whole tag pattern is wrapped in one.
std::string firstTag(const std::string& body) {
  static const RE2 captured("(" + tagPattern().pattern() + ")");
  std::string found;
  return RE2::PartialMatch(body, captured, &found) ? found : "";
}

std::string withoutTags(std::string body) {
  RE2::GlobalReplace(&body, tagPattern(), "");
  return trimmed(body);
}

// The window's folder, opened as the user chose it; below it nothing follows a link, so an
// agent's link cannot move the write out of the window folder.
base::Result<base::Fd> windowFolder(const Window& w) {
  int fd = ::open(w.Dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return base::Fail(base::sys_error("open window folder", errno));
  return base::Fd(fd);
}

// Writes a temporary file in the same folder and renames it over the old one, so a reader finds
// either the old checklist or the new one, not a partial write. The result takes the temporary
// file's 0600 mode, whatever the old file had.
base::Status writeLines(int folder, const std::string& name, const std::vector<std::string>& lines) {
  auto dir = base::make_dirs_nofollow(folder, kFolder, 0755);
  if (!dir) return base::Fail(dir.error());
  std::string text = base::join(lines, "\n");
  if (text.empty() || text.back() != '\n') text += '\n';
  const std::string tmp = ".checklist-" + base::random_hex(8) + ".tmp";
  auto out = base::open_at_nofollow(dir->get(), tmp, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (!out) return base::Fail(out.error());
  // errno is saved first because unlinkat may overwrite it.
  auto fail = [&](std::string_view what) {
    int e = errno;
    ::unlinkat(dir->get(), tmp.c_str(), 0);
    return base::Fail(base::sys_error(what, e));
  };
  for (size_t done = 0; done < text.size();) {
    ssize_t n = ::write(out->get(), text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail("write checklist");
    done += size_t(n);
  }
  // Closed by hand before the rename, so that a close error is reported while the old checklist is
  // still in place.
  if (::close(out->release()) != 0) return fail("close checklist");
  if (::renameat(dir->get(), tmp.c_str(), dir->get(), name.c_str()) != 0) return fail("rename checklist");
  return base::Ok();
}

}  // namespace

// The result becomes part of a file name, so separators and dots are dropped rather than replaced:
// "a.B" gives "ab".
std::string supShortID(std::string_view windowId) {
  std::string out;
  for (char c : windowId) {
    char l = base::ascii_lower(std::string(1, c))[0];
    if ((l >= 'a' && l <= 'z') || (l >= '0' && l <= '9')) out += l;
    if (out.size() == 8) break;
  }
  return out.empty() ? "window" : out;
}

std::optional<ChecklistError> EditChecklist(Manager& m, const std::string& windowId, const std::string& op,
                                            int64_t index, const std::string& want, const std::string& text) {
  auto w = m.get(windowId);
  if (!w) return ChecklistError{"窗口不存在", {}};
  // Held from reading to renaming, so two client edits cannot both start from the same old text.
  // It does not hold back other writers of the file; the comparison with want is there for those.
  std::lock_guard l(editLock());
  const std::string name = "checklist-" + supShortID(windowId) + ".md";
  auto folder = windowFolder(*w);
  if (!folder) return ChecklistError{folder.error().message(), {}};

  std::optional<std::string> content;
  if (auto dir = base::open_at_nofollow(folder->get(), kFolder, O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
    // O_NONBLOCK keeps the open from waiting for a writer if the name turns out to be a FIFO.
    if (auto f = base::open_at_nofollow(dir->get(), name, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC)) {
      if (auto r = base::read_placed_fd(f->get(), name, kChecklistMax)) content = std::move(*r);
    }
  }
  if (!content && op != "add") return ChecklistError{"清单文件不存在", {}};
  std::vector<std::string> lines = splitLines(content.value_or(""));
  std::vector<size_t> items;
  for (size_t i = 0; i < lines.size(); i++)
    if (RE2::FullMatch(lines[i], itemPattern())) items.push_back(i);

  auto write = [&]() -> std::optional<ChecklistError> {
    if (auto st = writeLines(folder->get(), name, lines); !st) return ChecklistError{st.error().message(), {}};
    return std::nullopt;
  };

  if (op == "add") {
    std::string body = trimmed(text);
    if (body.empty()) return ChecklistError{"内容不能为空", {}};
    std::string line = "- [ ] " + body;
    // A new item goes right below the last one, which keeps trailing notes under the list; without
    // items it goes to the end.
    if (items.empty())
      lines.push_back(line);
    else
      lines.insert(lines.begin() + int64_t(items.back()) + 1, line);
    return write();
  }

  if (index < 0 || index >= int64_t(items.size())) return ChecklistError{std::string(kStale), {}};
  std::string& line = lines[items[size_t(index)]];
  std::string mark, body;
  (void)RE2::FullMatch(line, itemPattern(), &mark, &body);
  // Tags are left out of the file's side of the comparison, so a test result added since the
  // client's last view does not make the edit stale. This check comes before the operation is
  // looked at, so an unknown operation on a stale item is reported as stale.
  if (withoutTags(body) != trimmed(want)) return ChecklistError{std::string(kStale), {}};

  if (op == "edit") {
    std::string next = trimmed(text);
    if (next.empty()) return ChecklistError{"内容不能为空", {}};
    // The client edits the text without its tag, so the old line's first tag is put back behind
    // the new words.
    if (std::string tag = firstTag(body); !tag.empty()) next += " " + tag;
    // Only blanks and the bullet can precede the mark, so the first ']' closes it; indent, bullet
    // and mark survive the rewording.
    line = line.substr(0, line.find(']') + 1) + " " + next;
    return write();
  }
  if (op == "delete") {
    lines.erase(lines.begin() + int64_t(items[size_t(index)]));
    return write();
  }
  if (op == "toggle") {
    size_t open = line.find('[');
    // Only a blank mark becomes x; x, X and ! all go back to blank.
    if (open + 1 < line.size()) line[open + 1] = mark == " " ? 'x' : ' ';
    return write();
  }
  return ChecklistError{"不支持的操作 %q", {op}};
}

// An unknown window sends nothing. When no builder is set, or it reports no frame, clients get a
// frame with a default update instead of silence.
void PushChecklist(Manager& m, const std::string& windowId) {
  auto w = m.get(windowId);
  if (!w) return;
  protocol::Outbound f;
  bool present = false;
  if (auto& build = m.slot<ChecklistState>().supervisorFrame) std::tie(f, present) = build(m, *w);
  if (!present) {
    f = protocol::Outbound{};
    f.type = "supervisor";
    f.windowId = windowId;
    f.sup = protocol::SupervisorUpdate{};
  }
  m.broadcast(f);
}

}  // namespace zvt::window
