// Lead grants: which windows get the "orvane" MCP server, the tokens their bridges carry,
// and the dispatch of tool lists and calls to the lead tool table.
#include <execinfo.h>
#include <sys/random.h>

#include <boost/json.hpp>

#include <chrono>
#include <exception>
#include <map>
#include <memory>
#include <mutex>

#include "base/json.hpp"
#include "base/log.hpp"
#include "base/strings.hpp"
#include "server/window/approval/approval.hpp"
#include "server/window/lifecycle/engineswitch.hpp"
#include "server/window/mcp/mcp.hpp"
#include "server/window/routes/proxybook.hpp"

namespace zvt::window {

namespace {

// One text for every refusal, so the caller can't tell an unknown token from a window that no
// longer qualifies.
constexpr const char* kRefused = "lead tools are not available for this conversation";
constexpr const char* kFallbackSchema = R"({"type":"object","properties":{}})";
// Must match the key "orvane" under which mcpConfigFor lists the server; renaming one without the
// other would stop the automatic approval.
constexpr std::string_view kLeadPrefix = "mcp__orvane__";

// The locale is the one the window had when the token was drawn.
struct leadGrant {
  std::string token, locale;
};

// Per Manager: the paths, the grants, the lookup of the group manager and the table.
struct leadMCPState {
  // Guards all the fields below. It is not recursive, so helpers that lock it must not be called
  // while it is held.
  std::mutex mu;
  std::string bin, ctl;
  // byWin and byToken mirror each other: a window's token leads back to that window. Entries are
  // added and erased in both under one lock.
  std::map<std::string, leadGrant> byWin;
  std::map<std::string, std::string> byToken;
  LeadLookup lookup;
  // The table is never edited in place. SetLeadTools swaps the pointer, and a call already running
  // keeps the table it started with.
  std::shared_ptr<const std::vector<LeadToolRow>> tools = std::make_shared<std::vector<LeadToolRow>>();
};

leadMCPState& stateOf(Manager& m) { return m.slot<leadMCPState>(); }

// Returns group, member and whether the window is a lead. The lookup is copied out and called
// after the lock is released, because it goes into the group manager, which has locks of its own.
std::tuple<std::string, std::string, bool> leadMCPOn(Manager& m, const std::string& windowId) {
  LeadLookup lookup;
  {
    auto& s = stateOf(m);
    std::lock_guard l(s.mu);
    lookup = s.lookup;
  }
  if (!lookup || windowId.empty()) return {"", "", false};
  return lookup(windowId);
}

std::pair<std::string, std::string> leadMCPPaths(Manager& m) {
  auto& s = stateOf(m);
  std::lock_guard l(s.mu);
  return {s.bin, s.ctl};
}

void revokeLeadToken(Manager& m, const std::string& windowId) {
  auto& s = stateOf(m);
  std::lock_guard l(s.mu);
  auto it = s.byWin.find(windowId);
  if (it == s.byWin.end()) return;
  // The token has to go first, as it is read from the byWin entry that the next line erases.
  s.byToken.erase(it->second.token);
  s.byWin.erase(it);
}

std::string localeOfId(Manager& m, const std::string& windowId) {
  auto w = m.get(windowId);
  return w ? w->localeOf() : "";
}

// (token, locale); an empty token when the window does not qualify or no token was drawn.
std::pair<std::string, std::string> leadGrantFor(Manager& m, const std::string& windowId) {
  // Asked on each call, so a window that has stopped being a lead loses its token here.
  if (!std::get<2>(leadMCPOn(m, windowId))) {
    revokeLeadToken(m, windowId);
    return {};
  }
  const std::string locale = localeOfId(m, windowId);
  auto& s = stateOf(m);
  std::lock_guard l(s.mu);
  // A window keeps one token while it qualifies, so bridges started in earlier turns go on
  // working.
  if (auto it = s.byWin.find(windowId); it != s.byWin.end()) return {it->second.token, it->second.locale};
  unsigned char raw[32];
  size_t got = 0;
  // getrandom may be interrupted or deliver fewer bytes than asked, so the loop continues until
  // all 32 are filled. On failure no grant is stored.
  while (got < sizeof raw) {
    ssize_t n = ::getrandom(raw + got, sizeof raw - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      base::logf("lead tools: no random token for window {}: {}", windowId,
                 base::ErrnoError("getrandom", errno).message());
      return {};
    }
    got += static_cast<size_t>(n);
  }
  static const char* const kHex = "0123456789abcdef";
  std::string token;
  // Two hex digits for each byte, high half first: 0xaf becomes "af", and 32 bytes give 64
  // characters.
  for (unsigned char c : raw) token += kHex[c >> 4], token += kHex[c & 15];
  s.byWin[windowId] = {token, locale};
  s.byToken[token] = windowId;
  return {token, locale};
}

// Holding a known token is not enough: the window must still exist and still be a lead at the
// moment of the call.
std::optional<LeadCall> leadCallFor(Manager& m, const std::string& token) {
  if (token.empty()) return std::nullopt;
  std::string windowId;
  {
    auto& s = stateOf(m);
    std::lock_guard l(s.mu);
    auto it = s.byToken.find(token);
    if (it == s.byToken.end()) return std::nullopt;
    windowId = it->second;
  }
  // Comes after the block above has released the mutex, since leadMCPOn locks the same one and
  // would deadlock.
  auto [group, member, on] = leadMCPOn(m, windowId);
  auto w = m.get(windowId);
  if (!on || !w) {
    revokeLeadToken(m, windowId);
    return std::nullopt;
  }
  return LeadCall{&m, windowId, group, member, w->localeOf()};
}

std::string backtraceText() {
  void* frames[64];
  int n = ::backtrace(frames, 64);
  char** names = ::backtrace_symbols(frames, n);
  std::string out;
  // backtrace_symbols returns null when it can't allocate, which leaves the text empty. The names
  // share a single block, so one free releases them all.
  for (int i = 0; names && i < n; ++i) out += std::string("  ") + names[i] + "\n";
  ::free(names);
  return out;
}

// err alone is an error the tool reported itself. With panicked set, err holds the general text
// for the user, and the details are only in the log.
struct ranTool {
  std::string text;
  bool panicked = false;
  std::optional<base::Error> err;
};

// Turns whatever exception a tool throws into a result, so a faulty tool can't take the server
// down with it.
ranTool runLeadTool(const LeadToolRow& tool, const LeadCall& call, const std::string& args) {
  auto internal = [&] {
    return base::Error(leadMCPZh(call.locale)
                           ? "工具 " + tool.Name + " 内部出错了,这次没做成(详情在电脑端日志里)"
                           : "the tool " + tool.Name + " hit an internal error and did not finish (details are in the "
                                                       "computer's log)");
  };
  try {
    // A row without a handler takes the same path as a tool that throws, and so is logged too.
    if (!tool.Run) throw std::runtime_error("no handler");
    auto r = tool.Run(call, args);
    if (!r) return {"", false, r.error()};
    return {*r, false, std::nullopt};
  } catch (const std::exception& e) {
    base::logf("lead tool {} panicked: {}\n{}", tool.Name, e.what(), backtraceText());
  } catch (...) {
    base::logf("lead tool {} panicked: unknown exception\n{}", tool.Name, backtraceText());
  }
  return {"", true, internal()};
}

std::string leadToolListJSON(const std::vector<LeadToolRow>& rows) {
  std::string out;
  base::JsonWriter w(out);
  w.begin_array();
  for (const auto& t : rows) {
    w.begin_object();
    w.field("name", t.Name);
    w.field("description", t.Desc);
    w.key("inputSchema");
    std::string_view schema = base::trim_space(t.Schema);
    boost::system::error_code ec;
    if (!schema.empty()) boost::json::parse(schema, ec);
    // raw writes the schema without checking it, so one that is empty or doesn't parse is
    // replaced; otherwise a single bad row would break the whole list.
    w.raw(schema.empty() || ec ? std::string_view(kFallbackSchema) : schema);
    w.end_object();
  }
  w.end_array();
  return out;
}

}  // namespace

// An empty locale counts as Chinese. Case is ignored and only the start matters: "ZH-Hant" is
// true, "en" is false.
bool leadMCPZh(std::string_view locale) {
  std::string l = base::ascii_lower(locale);
  return l.empty() || l.rfind("zh", 0) == 0;
}

void SetLeadTools(Manager& m, std::vector<LeadToolRow> rows) {
  auto& s = stateOf(m);
  std::lock_guard l(s.mu);
  s.tools = std::make_shared<const std::vector<LeadToolRow>>(std::move(rows));
}

size_t leadToolCount(Manager& m) {
  auto& s = stateOf(m);
  std::lock_guard l(s.mu);
  return s.tools->size();
}

void SetLeadLookup(Manager& m, LeadLookup lookup) {
  auto& s = stateOf(m);
  std::lock_guard l(s.mu);
  s.lookup = std::move(lookup);
}

// Both paths must be non-empty before leadServer hands out an entry; clearing either turns the
// feature off for later turns.
void SetLeadMCP(Manager& m, const std::string& bin, const std::string& ctl) {
  auto& s = stateOf(m);
  std::lock_guard l(s.mu);
  s.bin = bin;
  s.ctl = ctl;
}

LeadReplyText LeadTool(Manager& m, const std::string& token, const std::string& tool, const std::string& args) {
  const auto start = std::chrono::steady_clock::now();
  std::string status = "ok", window = "-";
  LeadReplyText reply;
  // The lambda lets each case return early and still reach the one log line below it.
  [&] {
    auto call = leadCallFor(m, token);
    if (!call) {
      status = "refused";
      reply = {kRefused, true};
      return;
    }
    window = call->windowID;
    std::shared_ptr<const std::vector<LeadToolRow>> rows;
    {
      auto& s = stateOf(m);
      std::lock_guard l(s.mu);
      rows = s.tools;
    }
    // Points into *rows, which stays alive through the run because rows shares ownership, even if
    // the table is replaced meanwhile.
    const LeadToolRow* row = nullptr;
    for (const auto& r : *rows)
      if (r.Name == tool) {
        row = &r;
        break;
      }
    if (!row) {
      status = "unknown tool";
      reply = {(leadMCPZh(call->locale) ? "没有这个工具:" : "No such tool: ") + tool, true};
      return;
    }
    std::string a(base::trim_space(args));
    // Handlers get an object even when the client sends no arguments or a literal null.
    if (a.empty() || a == "null") a = "{}";
    auto ran = runLeadTool(*row, *call, a);
    if (ran.panicked) {
      status = "panic";
      reply = {ran.err->message(), true};
    } else if (ran.err) {
      status = "error";
      reply = {ran.err->message(), true};
    } else {
      reply = {ran.text, false};
    }
  }();
  auto took = std::chrono::round<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  // The tool name comes from the client, so it is shortened to 64 characters and quoted before it
  // goes into the log.
  base::logf("lead tool {} (window {}): {} in {}", base::quote(base::truncate_runes(tool, 64)), window, status,
             base::format_duration(took));
  return reply;
}

base::Result<std::string> LeadToolList(Manager& m, const std::string& token) {
  if (!leadCallFor(m, token)) return base::Fail(base::Error(kRefused));
  std::shared_ptr<const std::vector<LeadToolRow>> rows;
  {
    auto& s = stateOf(m);
    std::lock_guard l(s.mu);
    rows = s.tools;
  }
  return leadToolListJSON(*rows);
}

bool netStrictOn(Manager& m, const std::string& engine) {
  const std::string account = engine.empty() ? "claude" : engine;
  auto& b = proxyBookOf(m);
  base::MutexLock l(b.mu);
  auto it = b.data.strict.find(account);
  // The stored switch counts only if the account can be strict; a missing entry means off.
  return it != b.data.strict.end() && it->second && b.strictCapable(account);
}

bool leadEngineReady(Manager& m, const std::string& engine) {
  const std::string f = engineFamily(engine);
  return (f == "claude" || f == "codex") && !netStrictOn(m, engine);
}

// Only answers the question: unlike leadServer it neither draws nor revokes a token, and it
// doesn't ask whether the window is a lead.
bool leadToolsReady(Manager& m, const std::string& windowId) {
  auto w = m.get(windowId);
  if (!w) return false;
  auto [bin, ctl] = leadMCPPaths(m);
  return !bin.empty() && !ctl.empty() && leadEngineReady(m, effectiveEngine(m, *w));
}

// Builds the server entry that mcpConfigFor puts into the turn's configuration. If the paths or
// the engine rule it out, an existing token is revoked as well, so an older bridge loses access.
std::optional<std::string> leadServer(Manager& m, Window& w, const std::string& engine) {
  auto [bin, ctl] = leadMCPPaths(m);
  if (bin.empty() || ctl.empty() || !leadEngineReady(m, engine)) {
    revokeLeadToken(m, w.ID);
    return std::nullopt;
  }
  auto [token, locale] = leadGrantFor(m, w.ID);
  if (token.empty()) return std::nullopt;
  std::string out;
  base::JsonWriter j(out);
  j.begin_object();
  j.key("args");
  j.begin_array();
  j.string("mcp-lead");
  j.end_array();
  j.field("command", bin);
  j.key("env");
  j.begin_object();
  j.field("ORVANE_CTL", ctl);
  j.field("ORVANE_LEAD_LOCALE", locale);
  j.field("ORVANE_LEAD_TOKEN", token);
  j.end_object();
  j.field("type", "stdio");
  j.end_object();
  return out;
}

// The prefix is tested first, so the lookup runs only for this server's tools. A window that is no
// longer a lead gets no automatic approval.
bool leadToolAutoAllow(Manager& m, const std::string& windowId, const std::string& tool) {
  return tool.starts_with(kLeadPrefix) && std::get<2>(leadMCPOn(m, windowId));
}

}  // namespace zvt::window
