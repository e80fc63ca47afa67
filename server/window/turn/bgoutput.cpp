/*
 * Answers a client that asks what a background task has printed lately. BgOutput copies what it
 * needs from the window under its lock, then finds and reads the file with the lock released. The
 * kind of path found picks the reader: a link must lead to a sub-agent transcript, which is parsed
 * as JSON lines, while a plain file gives its last cleaned lines. Both readers look only at a
 * bounded tail and return nothing for a file they refuse, which the client sees as state "none".
 */
#include "server/window/turn/bgoutput.hpp"

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <deque>

#include <boost/json.hpp>

#include "base/file.hpp"
#include "base/strings.hpp"
#include "server/executor/tools.hpp"
#include "server/protocol/frames.hpp"
#include "server/window/record/sessions.hpp"
#include "server/window/turn/bgtail.hpp"

namespace zvt::window {

namespace {

namespace json = boost::json;

// Nanoseconds are cut, not rounded: 5 s and 1,999,999 ns give 5001.
int64_t msOf(const struct stat& st) {
  return static_cast<int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1'000'000;
}

std::string realPath(const std::string& p) {
  char buf[PATH_MAX];
  if (::realpath(p.c_str(), buf) == nullptr) return {};
  return buf;
}

// A link is followed only into a sub-agent transcript of the user's own Claude projects.
std::string agentTarget(const std::string& link) {
  // The link is resolved before the name and the folder are tested, so both tests see the real
  // file. The root is resolved too, or a projects folder reached through a link would never match.
  std::string target = realPath(link);
  if (target.empty() || !isAgentTranscript(target)) return {};
  std::string root = realPath(claudeProjectsRoot());
  if (root.empty() || !base::path_within(target, root) || target == root) return {};
  return target;
}

std::string textOf(const json::object& o, std::string_view key) {
  auto* v = o.if_contains(key);
  return v != nullptr && v->is_string() ? std::string(v->as_string()) : std::string();
}

void addProgressOf(const json::object& item, std::deque<std::string>& entries) {
  std::string type = textOf(item, "type");
  if (type == "text") {
    int taken = 0;
    const std::string text = textOf(item, "text");
    for (auto part : base::split(text, '\n')) {
      std::string line(base::trim_space(cleanOutputLine(part)));
      if (line.empty()) continue;
      // Blank lines were skipped above, so the mark appears only when a fifth line with text
      // exists: six such lines add four entries and "…", four lines followed by blanks add just
      // four.
      if (taken == 4) {
        entries.emplace_back("…");
        break;
      }
      entries.push_back(truncateRunes(line, kBgLineRunes));
      ++taken;
    }
  } else if (type == "tool_use") {
    auto* input = item.if_contains("input");
    std::string summary = executor::SummarizeTool(textOf(item, "name"), input != nullptr ? json::serialize(*input) : "");
    summary = summary.substr(0, summary.find('\n'));
    entries.push_back(truncateRunes("● " + std::string(base::trim_space(cleanOutputLine(summary))), kBgLineRunes));
  }
}

}  // namespace

bool isAgentTranscript(const std::string& path) {
  return path.ends_with(".jsonl") && base::base_name(base::dir_name(path)) == "subagents";
}

std::optional<OutputRead> readBgOutput(const std::string& path) {
  auto f = openOwnedOutput(path);
  if (!f) return std::nullopt;
  OutputRead out;
  out.ms = msOf(f->st);
  // An empty file still returns its time with empty text, which BgOutput reports as "empty" and
  // not as "none".
  if (f->st.st_size == 0) return out;
  auto t = tailBytes(f->fd.get(), f->st.st_size, kBgOutputBytes);
  auto lines = lastOutputLines(t.bytes, t.start > 0, kBgOutputLines);
  out.text = base::join(lines.lines, "\n");
  out.truncated = lines.earlier;
  return out;
}

std::optional<OutputRead> readAgentProgress(const std::string& path) {
  // O_NOFOLLOW refuses a link only in the last part of the path, so the caller resolves the path
  // first. O_NONBLOCK keeps the open from hanging on a pipe, which the regular-file test then
  // turns away.
  base::Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat st {};
  if (!fd.valid() || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || !ownedByUser(st)) return std::nullopt;
  OutputRead out;
  out.ms = msOf(st);
  auto t = tailBytes(fd.get(), st.st_size, kAgentProgressBytes);
  std::string_view bytes = t.bytes;
  if (t.start > 0) {
    // A tail that starts inside the file may begin in the middle of a JSON line, so everything up
    // to the first newline is dropped.
    size_t nl = bytes.find('\n');
    bytes = nl == std::string_view::npos ? std::string_view() : bytes.substr(nl + 1);
  }
  std::deque<std::string> entries;
  for (auto raw : base::split(bytes, '\n')) {
    std::string_view line = base::trim_space(raw);
    if (!line.starts_with("{")) continue;
    json::error_code ec;
    // A line still being written does not parse and is passed over like a foreign one.
    json::value v = json::parse(line, ec);
    if (ec || !v.is_object() || textOf(v.as_object(), "type") != "assistant") continue;
    auto* msg = v.as_object().if_contains("message");
    if (msg == nullptr || !msg->is_object()) continue;
    auto* content = msg->as_object().if_contains("content");
    if (content == nullptr || !content->is_array()) continue;
    for (const auto& item : content->as_array())
      if (item.is_object()) addProgressOf(item.as_object(), entries);
    while (entries.size() > kAgentProgressEntries) entries.pop_front();
  }
  out.text = base::join(std::vector<std::string>(entries.begin(), entries.end()), "\n");
  return out;
}

void BgOutput(Manager& m, const ReplyFn& reply, const std::string& reqId, const std::string& windowId,
              const std::string& taskId) {
  auto w = m.get(windowId);
  if (!w) {
    reply(protocol::ErrorK(reqId, windowId, "窗口不存在"));
    return;
  }
  protocol::BgOutputInfo info;
  info.taskId = taskId;
  // The state moves on as the checks succeed, and every early return sends the one reached so far;
  // send captures info by reference for that.
  info.state = "gone";
  auto send = [&] {
    protocol::Outbound f;
    f.type = "bgOutput";
    f.reqId = reqId;
    f.windowId = windowId;
    f.bgOutput = info;
    reply(f);
  };
  bool listed = false;
  std::string session, path;
  {
    base::MutexLock l(w->mu);
    for (const auto& t : w->bgTaskList) listed |= t.id == taskId;
    session = w->claudeSession;
    // refreshBgTails stores paths of plain files only, so a sub-agent's link is looked up anew by
    // bgOutputPath.
    if (auto it = w->bgTails.find(taskId); it != w->bgTails.end()) path = it->second.path;
  }
  if (taskId.empty() || !listed) return send();
  info.state = "none";
  if (path.empty()) path = bgOutputPath(session, taskId);
  if (path.empty()) return send();
  struct stat st {};
  // lstat shows the link itself; stat would follow it and the branch below would never be taken.
  if (::lstat(path.c_str(), &st) != 0) return send();
  if (S_ISLNK(st.st_mode)) {
    std::string target = agentTarget(path);
    if (target.empty()) return send();
    auto p = readAgentProgress(target);
    if (!p) return send();
    info.agent = true;
    info.ms = p->ms;
    info.text = std::move(p->text);
  } else {
    auto p = readBgOutput(path);
    if (!p) return send();
    info.ms = p->ms;
    info.text = std::move(p->text);
    info.truncated = p->truncated;
  }
  info.state = info.text.empty() ? "empty" : "ok";
  send();
}

}  // namespace zvt::window
