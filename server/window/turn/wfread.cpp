#include "server/window/turn/wfread.hpp"

#include <algorithm>
#include <cstdint>
#include <map>

#include <boost/json.hpp>
#include <fmt/format.h>
#include <re2/re2.h>

#include "base/file.hpp"
#include "base/json.hpp"
#include "base/lines.hpp"
#include "server/window/core/winid.hpp"

namespace zvt::window {

namespace {

namespace json = boost::json;

constexpr size_t kJournalLineMax = 4u << 20;
constexpr size_t kTranscriptLineMax = 8u << 20;

const json::object* objectAt(const json::object& o, std::string_view k) {
  auto* v = o.if_contains(k);
  return v != nullptr && v->is_object() ? &v->get_object() : nullptr;
}

std::string strAt(const json::object& o, std::string_view k) {
  auto* v = o.if_contains(k);
  return v != nullptr && v->is_string() ? std::string(v->get_string()) : "";
}

int64_t intAt(const json::object& o, std::string_view k) {
  auto* v = o.if_contains(k);
  if (v == nullptr) return 0;
  if (v->is_int64()) return v->get_int64();
  if (v->is_uint64()) return static_cast<int64_t>(std::min<uint64_t>(v->get_uint64(), INT64_MAX));
  if (v->is_double()) return base::whole_number(v->get_double());
  return 0;
}

}  // namespace

std::string agentFile(const std::string& dir, const std::string& agentID) {
  return base::path_join(dir, "agent-" + agentID + ".jsonl");
}

std::vector<wfAgentState> readWorkflowJournal(const std::string& path) {
  std::vector<wfAgentState> out;
  std::map<std::string, size_t> at;
  base::for_each_line(path, kJournalLineMax, [&](std::string_view line) {
    json::error_code ec;
    json::value v = json::parse(line, ec);
    if (ec || !v.is_object()) return true;
    const auto& o = v.get_object();
    std::string id = strAt(o, "agentId");
    // An id names the agent's transcript, so it must be a plain name.
    if (id.empty() || !safeWindowId(id)) return true;
    std::string type = strAt(o, "type");
    std::string status = type == "started" ? "running" : type == "result" ? "done" : type == "failed" ? "error" : "";
    if (status.empty()) return true;
    if (auto it = at.find(id); it != at.end()) {
      out[it->second].status = status;
    } else {
      at[id] = out.size();
      out.push_back({id, status});
    }
    return true;
  });
  return out;
}

std::string workflowAgentLabel(const std::string& dir, const std::string& agentID, int ordinal) {
  static const RE2 marker(R"(\[\[AGENT:\s*([^\]]{1,40})\]\])");
  std::string label = fmt::format("Subtask {}", ordinal);
  base::for_each_line(agentFile(dir, agentID), kTranscriptLineMax, [&](std::string_view line) {
    std::string got;
    if (RE2::PartialMatch(line, marker, &got)) label = got;
    return false;
  });
  return label;
}

std::pair<int64_t, int64_t> readAgentTokens(const std::string& dir, const std::string& agentID) {
  std::map<std::string, std::pair<int64_t, int64_t>> byMessage;
  base::for_each_line(agentFile(dir, agentID), kTranscriptLineMax, [&](std::string_view line) {
    json::error_code ec;
    json::value v = json::parse(line, ec);
    if (ec || !v.is_object() || strAt(v.get_object(), "type") != "assistant") return true;
    const json::object* msg = objectAt(v.get_object(), "message");
    if (msg == nullptr) return true;
    std::string id = strAt(*msg, "id");
    if (id.empty()) return true;
    const json::object* usage = objectAt(*msg, "usage");
    int64_t out = usage ? intAt(*usage, "output_tokens") : 0;
    int64_t in = usage ? intAt(*usage, "input_tokens") + intAt(*usage, "cache_creation_input_tokens") : 0;
    auto& best = byMessage[id];
    best.first = std::max(best.first, out);
    best.second = std::max(best.second, in);
    return true;
  });
  int64_t out = 0, in = 0;
  for (const auto& [id, t] : byMessage) {
    out += t.first;
    in += t.second;
  }
  return {out, in};
}

}  // namespace zvt::window
