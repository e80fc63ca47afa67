// Reading the claude agent's `mcp list` and writing one server's entry.
#include <map>

#include "base/json.hpp"
#include "base/strings.hpp"
#include "server/window/mcp/mcp.hpp"

namespace zvt::window {

using protocol::MCPServerInfo;

namespace {

// A std::map iterates in key order, so the members come out sorted without further work.
void writeStringMap(base::JsonWriter& w, std::string_view key, const std::map<std::string, std::string>& m) {
  w.key(key);
  w.begin_object();
  for (const auto& [k, v] : m) w.field(k, v);
  w.end_object();
}

}  // namespace

// Keys are sorted only because the calls stand in alphabetical order: args, command, env, type, or
// headers, type, url. A new field has to go in at its place, or the text stops being in the order
// callers compare.
std::string mcpEntryJSON(const MCPServerInfo& s) {
  std::string out;
  base::JsonWriter w(out);
  w.begin_object();
  if (s.transport == "http") {
    if (!s.headers.empty()) writeStringMap(w, "headers", s.headers);
    w.field("type", "http");
    w.field("url", s.url);
  } else {
    if (!s.args.empty()) {
      w.key("args");
      w.begin_array();
      for (const auto& a : s.args) w.string(a);
      w.end_array();
    }
    w.field("command", s.command);
    if (!s.env.empty()) writeStringMap(w, "env", s.env);
    w.field("type", "stdio");
  }
  w.end_object();
  return out;
}

std::string engineFamily(std::string_view engine) {
  for (std::string_view f : {"codex", "gemini", "grok", "copilot"}) {
    // The size check keeps the index in range. "codex-work" matches codex; "codexy" matches
    // nothing and ends up as claude.
    if (engine == f || (engine.starts_with(f) && engine.size() > f.size() && engine[f.size()] == '-'))
      return std::string(f);
  }
  return "claude";
}

std::string normalizeMCPStatus(std::string_view status) {
  const std::string s = base::ascii_lower(status);
  if (s.empty()) return "";
  // The order of these tests decides when several words occur. "Failed to connect" lacks the "ed"
  // and so falls through to "error".
  if (s.find("connected") != std::string::npos) return "connected";
  if (s.find("auth") != std::string::npos) return "needs-auth";
  if (s.find("pending") != std::string::npos) return "pending";
  return "error";
}

std::vector<MCPServerInfo> parseMCPList(std::string_view out) {
  std::vector<MCPServerInfo> list;
  for (std::string_view raw : base::split(out, '\n')) {
    std::string_view line = base::trim_space(raw);
    if (line.empty() || line.starts_with("Checking MCP")) continue;
    size_t colon = line.find(": ");
    if (colon == std::string_view::npos) continue;
    MCPServerInfo s;
    s.name = std::string(base::trim_space(line.substr(0, colon)));
    std::string_view rest = base::trim_space(line.substr(colon + 2));
    std::string_view target = rest, status;
    // The last dash is taken because a command may contain " - " itself: "a - b - pending start"
    // gives the target "a - b". Without one, the whole rest is the target and the status stays
    // empty.
    if (size_t dash = rest.rfind(" - "); dash != std::string_view::npos) {
      target = base::trim_space(rest.substr(0, dash));
      status = base::trim_space(rest.substr(dash + 3));
    }
    s.source = "discovered";
    s.readOnly = true;
    s.status = normalizeMCPStatus(status);
    s.enabled = base::ascii_lower(status).find("connected") != std::string::npos;
    if (target.starts_with("http://") || target.starts_with("https://")) {
      // The agent marks a remote server's kind after its address.
      for (std::string_view mark : {" (HTTP)", " (SSE)"})
        if (target.ends_with(mark)) target = base::trim_space(target.substr(0, target.size() - mark.size()));
      s.transport = "http";
      s.url = std::string(target);
    } else {
      s.transport = "stdio";
      s.command = std::string(target);
    }
    list.push_back(std::move(s));
  }
  return list;
}

std::optional<std::string> mcpServerJSON(const MCPServerInfo& s) {
  // Only the field that the transport uses is checked; a url on a stdio server does not make up
  // for an empty command.
  if (s.transport == "http" ? s.url.empty() : s.command.empty()) return std::nullopt;
  return mcpEntryJSON(s);
}

}  // namespace zvt::window
