/*
 * Makes a copy of a session file that another engine can continue, leaving out records selected by
 * a rule. carrySession picks the rule from the new engine and calls forkSession, which streams the
 * file line by line into a ".part" file and renames it when complete. Children of a left-out
 * record are linked to its nearest kept ancestor, so the parent chain stays whole. If nothing had
 * to be left out, the copy is thrown away and the original session goes on.
 */
#include "server/window/record/carry.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <cerrno>
#include <fstream>
#include <map>
#include <ext/stdio_filebuf.h>

#include "base/file.hpp"
#include "base/log.hpp"
#include "server/window/record/rewrite.hpp"
#include "server/window/record/sessions.hpp"

namespace zvt::window {

namespace json = boost::json;

namespace {

constexpr size_t kBuffer = 1 << 20;

// A missing key and a value of another type both read as empty, so callers need no separate check.
std::string textAt(const json::object& o, std::string_view key) {
  auto it = o.find(key);
  return it != o.end() && it->value().is_string() ? std::string(it->value().get_string()) : std::string();
}

// The pointer refers into o and is valid only as long as o is.
const json::object* objectAt(const json::object& o, std::string_view key) {
  auto it = o.find(key);
  return it != o.end() && it->value().is_object() ? &it->value().get_object() : nullptr;
}

// Any record that doesn't have the expected shape is kept: the answer is true only after every
// check has matched.
bool dropped(const json::object& rec, DropRule rule) {
  std::string type = textAt(rec, "type");
  if (rule == DropRule::kProvider) {
    if (type != "attachment") return false;
    const json::object* a = objectAt(rec, "attachment");
    if (!a) return false;
    std::string at = textAt(*a, "type");
    return at == "deferred_tools_delta" || at == "mcp_instructions_delta" || at == "agent_listing_delta" ||
           at == "skill_listing";
  }
  if (type != "assistant") return false;
  const json::object* msg = objectAt(rec, "message");
  if (!msg) return false;
  std::string model = textAt(*msg, "model");
  // A reply that names no model is kept, like one by a claude- model.
  if (model.empty() || model.starts_with("claude-")) return false;
  auto it = msg->find("content");
  if (it == msg->end() || !it->value().is_array() || it->value().get_array().empty()) return false;
  // One block of another type keeps the whole reply: [thinking] is dropped, [thinking, text]
  // stays. An empty content list was already kept above.
  for (const auto& block : it->value().get_array()) {
    if (!block.is_object()) return false;
    std::string bt = textAt(block.get_object(), "type");
    if (bt != "thinking" && bt != "redacted_thinking") return false;
  }
  return true;
}

void replaceAll(std::string& s, std::string_view from, std::string_view to) {
  if (from.empty()) return;
  // The search resumes behind the inserted text, so a replacement that contains the searched text
  // can't loop forever.
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
    s.replace(at, from.size(), to);
}

bool blank(std::string_view s) {
  return s.find_first_not_of(" \t\r\n\f\v") == std::string_view::npos;
}

// Writes through a buffer; the first error sticks.
class Out {
 public:
  // Doesn't own fd, and has no destructor that flushes: the caller must call flush() before
  // closing, or the last part of the data is lost.
  explicit Out(int fd) : fd_(fd) { buf_.reserve(kBuffer); }
  void write(std::string_view s) {
    buf_.append(s);
    if (buf_.size() >= kBuffer) flush();
  }
  bool flush() {
    size_t off = 0;
    // write may take only part of the data, so off advances by what was accepted. After an error
    // the buffer is still emptied and later calls write nothing, while err_ keeps the first cause.
    while (ok_ && off < buf_.size()) {
      ssize_t n = ::write(fd_, buf_.data() + off, buf_.size() - off);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        err_ = errno;
        ok_ = false;
        break;
      }
      off += size_t(n);
    }
    buf_.clear();
    return ok_;
  }
  bool ok() const { return ok_; }
  int err() const { return err_; }

 private:
  int fd_;
  std::string buf_;
  bool ok_ = true;
  int err_ = 0;
};

}  // namespace

// Edits the text instead of serializing the parsed record again, so the other bytes of the line
// stay as they were. If the exact "field":"old" isn't found, the record comes back unchanged.
std::string relinkField(std::string rec, std::string_view field, std::string_view oldValue,
                        std::string_view newValue) {
  // Both values are the decoded texts: written back as JSON literals, so a quote or a
  // backslash in an id neither misses the field nor breaks the record.
  const std::string key = "\"" + std::string(field) + "\":";
  std::string from = key + jsonLiteral(oldValue);
  auto at = rec.find(from);
  if (at == std::string::npos) return rec;
  std::string to = key + (newValue.empty() ? std::string("null") : jsonLiteral(newValue));
  rec.replace(at, from.size(), to);
  return rec;
}

base::Result<Forked> forkSession(const std::string& path, DropRule rule) {
  // The old id is taken from the file name, not from the records; the 6 is the length of ".jsonl".
  std::string oldId = base::base_name(path);
  if (oldId.ends_with(".jsonl")) oldId.resize(oldId.size() - 6);
  auto placed = base::open_placed(path);
  if (!placed) return base::Fail(placed.error());
  __gnu_cxx::stdio_filebuf<char> inBuf(placed->fd.release(), std::ios::in | std::ios::binary);
  std::istream in(&inBuf);
  std::string newId = newSessionID();
  std::string target = base::path_join(base::dir_name(path), newId + ".jsonl");
  std::string part = target + ".part";
  // O_EXCL makes an existing file an error instead of overwriting it, and mode 0600 keeps the
  // conversation readable by its owner only.
  int fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return base::Fail(base::ErrnoError("create " + part, errno));
  // Closes fd, so it may be used only while fd is still open; the failure paths from close onward
  // remove the file themselves.
  auto discard = [&](base::Error e) -> base::Result<Forked> {
    ::close(fd);
    ::unlink(part.c_str());
    return base::Fail(std::move(e));
  };
  const std::string search = "\"sessionId\":\"" + oldId + "\"";
  const std::string replacement = "\"sessionId\":\"" + newId + "\"";
  std::map<std::string, std::string> relink;  // left-out uuid → the parent its children take
  Out out(fd);
  int count = 0;
  std::string line;
  while (std::getline(in, line)) {
    if (blank(line)) continue;
    boost::system::error_code ec;
    json::value v = json::parse(line, ec);
    // A line that isn't a JSON object is copied along with just the session id changed, and is not
    // counted as dropped.
    if (ec || !v.is_object()) {
      replaceAll(line, search, replacement);
      out.write(line);
      out.write("\n");
      continue;
    }
    const json::object& rec = v.get_object();
    auto parentOf = [&](std::string_view key) -> std::optional<std::string> {
      auto it = rec.find(key);
      if (it == rec.end() || !it->value().is_string()) return std::nullopt;
      return std::string(it->value().get_string());
    };
    if (dropped(rec, rule)) {
      count++;
      std::string uuid = textAt(rec, "uuid");
      if (!uuid.empty()) {
        std::string parent = parentOf("parentUuid").value_or("");
        // The parent is resolved when it is stored, so one lookup is enough later. In the chain A,
        // B, C, D with B and C dropped, B maps to A, C's parent B also becomes A, and D is linked
        // to A. This relies on parents standing before their children in the file.
        if (auto it = relink.find(parent); !parent.empty() && it != relink.end()) parent = it->second;
        relink[uuid] = parent;
      }
      continue;
    }
    for (std::string_view key : {"parentUuid", "logicalParentUuid"}) {
      auto p = parentOf(key);
      if (!p) continue;
      // A child of a dropped first record finds an empty parent here, which relinkField writes as
      // null, making the child a root.
      if (auto it = relink.find(*p); it != relink.end()) line = relinkField(line, key, *p, it->second);
    }
    replaceAll(line, search, replacement);
    out.write(line);
    out.write("\n");
    if (!out.ok()) break;
  }
  // getline ends the loop both at the end of the file and on a read error; without this check a
  // half-read session would pass for a full copy.
  if (in.bad()) return discard(base::Error("read " + path + ": read error"));
  if (!out.ok()) return discard(base::ErrnoError("write " + part, out.err()));
  // Checked before the last flush, since the copy isn't needed when it would differ only in its
  // id.
  if (count == 0) {
    ::close(fd);
    ::unlink(part.c_str());
    return Forked{};
  }
  if (!out.flush()) return discard(base::ErrnoError("write " + part, out.err()));
  // Closing comes before the rename so that a late write error is caught while the file still has
  // its ".part" name. A failed close isn't repeated, as the descriptor must not be used again.
  if (::close(fd) != 0) {
    int e = errno;
    ::unlink(part.c_str());
    return base::Fail(base::ErrnoError("close " + part, e));
  }
  if (::rename(part.c_str(), target.c_str()) != 0) {
    int e = errno;
    ::unlink(part.c_str());
    return base::Fail(base::ErrnoError("rename " + part, e));
  }
  return Forked{newId, count};
}

// Both engines must be of the claude kind. A failure on the way also yields "", so the switch
// itself goes through without the old session.
std::string carrySession(Manager&, Window& w, const std::string& oldEngine, const std::string& newEngine) {
  if (baseKind(oldEngine) != "claude" || baseKind(newEngine) != "claude") return "";
  std::string session;
  {
    // The id is copied out so that finding and copying the file happen without holding the
    // window's mutex.
    base::MutexLock l(w.mu);
    session = w.claudeSession;
  }
  if (session.empty()) return "";
  std::string file = findSessionIn(session, w.Dir);
  if (file.empty()) return "";
  DropRule rule = newEngine.starts_with("provider-") ? DropRule::kProvider : DropRule::kClaude;
  auto forked = forkSession(file, rule);
  if (!forked) {
    base::logf("engine switch: window {} — could not copy session {} for {} ({}); starting fresh with the digest",
               w.ID, session, newEngine, forked.error().message());
    return "";
  }
  // An empty id here means that nothing was dropped, not that something failed; the original
  // session is then returned below.
  if (!forked->id.empty()) {
    base::logf("engine switch: window {} — {} carries on a copy of session {} as {} ({} record(s) it can't take left out)",
               w.ID, newEngine, session, forked->id, forked->dropped);
    return forked->id;
  }
  base::logf("engine switch: window {} — {} carries on session {} as is", w.ID, newEngine, session);
  return session;
}

}  // namespace zvt::window
