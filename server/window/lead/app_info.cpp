// The lead's read-only app tools: usage, accounts and catalogues.
#include <algorithm>
#include <map>

#include "base/strings.hpp"
#include "fmt/format.h"
#include "server/providers/runtime/state.hpp"
#include "server/window/accounts/runtime/list.hpp"
#include "server/window/lead/app.hpp"
#include "server/window/lead/app_text.hpp"
#include "server/window/lifecycle/engineswitch.hpp"
#include "server/window/mcp/mcp.hpp"
#include "server/window/memory/memlib.hpp"
#include "server/window/quota/quota.hpp"
#include "server/window/quota/usage.hpp"
#include "server/window/skills/skills.hpp"

namespace zvt::window {

namespace {

// Answers the lead's questions about usage, accounts, models, MCP servers, skills, memories and
// proxies as plain English lists. The tool functions gather the data, from the manager directly or
// from the first matching frame of a captured operation, and pass it to renderers that work on
// their arguments alone. Time, locale and the consent check are handed in too, so a renderer needs
// no manager. This constant is the age in seconds after which an account's quota numbers count as
// old.
constexpr int64_t kStaleAfterSec = 180;
// Both texts are appended to an account or platform line, so they begin with the separator.
constexpr const char* kNotAgreed = "; user has NOT agreed to use it yet (needed before creating conversations with it)";
constexpr const char* kAgreed = "; user has agreed to use it";

void chopNewlines(std::string& s) {
  while (s.ends_with('\n')) s.pop_back();
}

// A rejected line reads "used up" whatever its percentage, and a negative percentage means
// unknown. A reset time in numbers wins over the reset text: pct 42, resetsAt 0 and resetText
// "3pm" give "42%, resets 3pm" after the window's name.
std::string quotaLineText(const std::string& locale, const protocol::QuotaLineInfo& l) {
  std::string t = quotaKindName(locale, l.kind, l.model) + ": ";
  t += l.rejected ? "used up" : l.pct < 0 ? "unknown" : fmt::format("{}%", l.pct);
  if (l.resetsAt > 0)
    t += ", resets " + quotaWhen(l.resetsAt);
  else if (!l.resetText.empty())
    t += ", resets " + l.resetText;
  return t;
}

std::string engineUsageText(const protocol::EngineUsage& e) {
  // The note is squeezed into one line of limited length so that it cannot break the list.
  if (!e.available) return e.note.empty() ? "no data" : appOneLine(e.note, 200);
  std::vector<std::string> parts;
  if (!e.plan.empty()) parts.push_back("plan " + e.plan);
  // A window is shown if it has a label or some use. No label with 12 percent gives "session 12%";
  // no label with 0 is taken as a limit the engine does not have, and is left out. The week below
  // works the same way.
  if (!e.sessionLabel.empty() || e.sessionPct > 0) {
    std::string p = fmt::format("{} {}%", e.sessionLabel.empty() ? "session" : e.sessionLabel, e.sessionPct);
    if (!e.sessionReset.empty()) p += ", resets " + e.sessionReset;
    parts.push_back(p);
  }
  if (!e.weekLabel.empty() || e.weekPct > 0) {
    std::string p = fmt::format("{} {}%", e.weekLabel.empty() ? "week" : e.weekLabel, e.weekPct);
    if (!e.weekReset.empty()) p += ", resets " + e.weekReset;
    parts.push_back(p);
  }
  return base::join(parts, "; ");
}

}  // namespace

std::string appUsageText(const std::string& locale, int64_t nowSec, const protocol::UsageInfo& usage,
                         const std::vector<protocol::ProviderInfo>& providers) {
  // One old or missing account is enough to set this, and the hint at the end is then added once
  // for the whole answer.
  bool stale = false;
  std::string out = "Claude accounts (quota used):\n";
  for (const auto& a : usage.accounts) {
    std::string who = a.id;
    if (!a.label.empty()) who += " (" + a.label + ")";
    if (a.current) who += " [current]";
    if (a.lines.empty()) {
      out += fmt::format("- {}: no data yet (not logged in, or not checked yet)\n", who);
      stale = true;
      continue;
    }
    std::vector<std::string> parts;
    for (const auto& l : a.lines) parts.push_back(quotaLineText(locale, l));
    std::string tail;
    // Without a check time, the line gets no "as of" and its age is not judged.
    if (a.at > 0) {
      tail = " (as of " + appLocalTime(a.at, "%H:%M") + ")";
      // Both times are in seconds. Numbers checked at 1000 are still current at 1180, exactly 180
      // later, and old from 1181 on.
      if (nowSec - a.at > kStaleAfterSec) stale = true;
    }
    out += fmt::format("- {}: {}{}\n", who, base::join(parts, "; "), tail);
  }
  std::vector<std::string> engines;
  // Claude is left out here because its accounts have their own section above.
  for (const auto& e : usage.engines)
    if (e.name != "claude") engines.push_back(fmt::format("- {}: {}", e.label.empty() ? e.name : e.label, engineUsageText(e)));
  if (!engines.empty()) out += "Other engines:\n" + base::join(engines, "\n") + "\n";
  std::vector<std::string> platforms;
  // A platform that has not been used yet would print only zeros, so it is skipped.
  for (const auto& p : providers)
    if (p.turns != 0 || p.totalIn != 0 || p.totalOut != 0)
      platforms.push_back(fmt::format("- {} ({}): {} input / {} output tokens over {} turns", p.id, p.label, p.totalIn,
                                      p.totalOut, p.turns));
  if (!platforms.empty())
    out += "Third-party AI platforms (tokens counted by Orvane; their own quota is on their websites):\n" +
           base::join(platforms, "\n") + "\n";
  if (usage.turns > 0)
    out += fmt::format("Since Orvane last started: {} turns, about ${:.2f} at list prices.\n", usage.turns,
                       usage.costUsd);
  if (stale)
    out += "Some numbers are old or missing; a refresh runs in the background — call usage_get again in a minute for "
           "newer ones.\n";
  chopNewlines(out);
  return out;
}

AppResult appUsageGet(const LeadCall& c, const std::string& args) {
  if (auto s = appArgs(args, {}); !s) return base::Fail(s.error());
  Manager& m = *c.m;
  AppCapture cap;
  // Usage answers through the send function as it would to a client. The first usageInfo frame
  // that has arrived when it returns is used; with none, the tool fails rather than show empty
  // numbers.
  Usage(m, cap.send(), "");
  std::optional<protocol::UsageInfo> usage;
  for (auto& f : cap.frames())
    if (f.type == "usageInfo") {
      usage = std::move(f.usage);
      break;
    }
  if (!usage) return base::Fail(base::Error("usage is not available right now"));
  // Taken from the manager's clock and in seconds, the unit of the accounts' check times.
  const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(m.now().time_since_epoch()).count();
  return appUsageText(c.locale, now, *usage, providerInfos(m));
}

std::string appAccountsText(const std::string& current, const std::vector<protocol::AiAccount>& accounts,
                            const std::vector<protocol::ProviderInfo>& providers,
                            const std::map<std::string, std::vector<protocol::ModelChoice>>& models,
                            const std::function<bool(const std::string&)>& consented) {
  std::string out =
      fmt::format("Current account (new conversations follow it unless an engine is chosen): {}\nAI accounts:\n", current);
  for (const auto& a : accounts) {
    // Orphan accounts are hidden from the lead.
    if (a.orphan) continue;
    // A running login is named first, even if the account is logged in already.
    const char* state = a.loggingIn ? "login in progress" : a.loggedIn ? "logged in" : "not logged in";
    out += fmt::format("- {}: {} ({}), {}", a.id, a.label, a.kind, state);
    if (a.id == current) out += " [current]";
    // Consent is looked up by kind, not by account, so two accounts of one kind show the same
    // answer. Kinds that are not ACP agents get no remark about it.
    if (acpAgent(a.kind)) out += consented(a.kind) ? kAgreed : kNotAgreed;
    out += '\n';
  }
  if (!providers.empty()) {
    out += "Third-party AI platforms (use the id as engine):\n";
    for (const auto& p : providers) {
      out += fmt::format("- {}: {}", p.id, p.label);
      if (!p.company.empty()) out += " by " + p.company;
      if (!p.model.empty()) out += "; default model " + p.model;
      // Only the model ids are listed, as these are what a tool call needs; the platform's default
      // model is named separately before them.
      if (!p.models.empty()) {
        std::vector<std::string> ids;
        for (const auto& mc : p.models) ids.push_back(mc.id);
        out += "; models: " + base::join(ids, ", ");
      }
      // A platform has its own consent key, which can differ from the id shown at the start of the
      // line.
      out += consented(p.consentKey) ? kAgreed : kNotAgreed;
      out += '\n';
    }
  }
  // Gathered apart so that the heading appears only if at least one engine has models.
  std::string byEngine;
  for (const auto& [engine, list] : models) {  // a std::map: ascending byte order
    if (list.empty()) continue;
    std::vector<std::string> texts;
    for (const auto& mc : list)
      texts.push_back(mc.efforts.empty() ? mc.id : mc.id + " (effort: " + base::join(mc.efforts, "/") + ")");
    byEngine += fmt::format("- {}: {}\n", engine, base::join(texts, ", "));
  }
  if (!byEngine.empty()) out += "Models by engine:\n" + byEngine;
  chopNewlines(out);
  return out;
}

AppResult appAccountsList(const LeadCall& c, const std::string& args) {
  if (auto s = appArgs(args, {}); !s) return base::Fail(s.error());
  Manager& m = *c.m;
  std::map<std::string, std::vector<protocol::ModelChoice>> models;
  {
    // The lock covers just the copy, and the calls and rendering below run without it. An empty
    // cache leaves the models section out; the engines are not asked for their models here.
    base::MutexLock l(m.mu);
    if (m.engineModelsCache) models = *m.engineModelsCache;
  }
  return appAccountsText(m.accounts.currentAccountID(), aiAccountList(m), providerInfos(m), models,
                         [&m](const std::string& key) { return appConsented(m, key); });
}

std::string appMCPText(const std::vector<protocol::MCPServerInfo>& list) {
  if (list.empty()) return "No MCP servers are configured.";
  std::string out = fmt::format("{} MCP server(s):\n", list.size());
  for (const auto& s : list) {
    out += fmt::format("- {} ({})", s.name, s.transport.empty() ? "unknown transport" : s.transport);
    // A discovered server comes from Claude Code's settings and shows its scope and status. The
    // enabled switch belongs to Orvane's own entries, so it is printed only for those.
    if (s.source == "discovered") {
      out += ", from this computer's Claude Code settings";
      if (!s.scope.empty()) out += " (" + s.scope + ")";
      if (!s.status.empty()) out += ", status " + s.status;
    } else {
      out += s.enabled ? ", enabled in Orvane" : ", disabled in Orvane";
    }
    out += '\n';
  }
  chopNewlines(out);
  return out;
}

std::string appSkillsText(const std::vector<protocol::SkillInfo>& list) {
  if (list.empty()) return "No skills are installed.";
  std::string out = fmt::format("{} skill(s):\n", list.size());
  for (const auto& s : list) {
    out += "- " + s.name;
    if (!s.scope.empty()) out += " [" + s.scope + "]";
    // Descriptions are cut to one short line, to keep a long list readable and one skill to a
    // line.
    if (!s.description.empty()) out += ": " + appOneLine(s.description, 160);
    out += '\n';
  }
  chopNewlines(out);
  return out;
}

std::string appMemoriesText(const std::vector<protocol::MemoryEntry>& list) {
  if (list.empty()) return "The memory library is empty.";
  // The order is the caller's; nothing is sorted here, so the list must come in newest first.
  std::string out = fmt::format("{} saved memor(ies), newest first:\n", list.size());
  for (const auto& e : list) {
    out += "- " + e.name;
    if (!e.engine.empty()) out += " (" + e.engine + ")";
    // Sizes round up to whole KB: 1 byte gives 1, 1024 gives 1 and 1025 gives 2. A negative size
    // counts as 0.
    out += fmt::format(", {} KB, saved {}\n", (std::max<int64_t>(e.size, 0) + 1023) / 1024, appWhen(e.mtime));
  }
  chopNewlines(out);
  return out;
}

std::string appProxiesText(const std::vector<AppProxy>& list) {
  // An empty list still names "direct", so the lead knows that a route can be chosen without a
  // proxy.
  if (list.empty())
    return "There are no proxies or nodes on the proxy page. (\"direct\" — the same network as this computer — is "
           "always available as a vm_region route.)";
  std::string out = fmt::format("{} proxy / node entr(ies) (names and types only):\n", list.size());
  // The name is what vm_region takes as a route, so the internal id is not shown.
  for (const auto& p : list) out += fmt::format("- {} ({})\n", p.name, p.kind);
  out += "Use one of these names, or \"direct\", as the route in vm_region.";
  return out;
}

AppResult appCatalogList(const LeadCall& c, const std::string& args) {
  AppKindArgs a;
  if (auto s = appArgs(args, a.fields()); !s) return base::Fail(s.error());
  Manager& m = *c.m;
  // Surrounding space and letter case are ignored, so " MCP " works; the refusal at the end quotes
  // the kind as it was given.
  const std::string kind = base::ascii_lower(appTrim(a.kind));
  if (kind.empty()) return base::Fail(base::Error("missing \"kind\": one of mcp, skills, memories, proxies"));
  // The first frame of the type, from an operation that answers through the capture.
  auto first = [](AppCapture& cap, std::string_view type) -> std::optional<protocol::Outbound> {
    // Reading the frames closes the capture, so this must come after the operation, and once per
    // capture.
    for (auto& f : cap.frames())
      if (f.type == type) return std::move(f);
    return std::nullopt;
  };
  if (kind == "mcp") {
    AppCapture cap;
    ListMCP(m, cap.send(), "");
    auto f = first(cap, "mcpList");
    // With no mcpList frame the list counts as empty. Skills and memories below do the same.
    return appMCPText(f ? f->mcps : std::vector<protocol::MCPServerInfo>{});
  }
  if (kind == "skills") {
    AppCapture cap;
    // The lead's own window is passed along, so the skills are asked for from its point of view.
    ListSkills(m, cap.send(), "", c.windowID, "");
    auto f = first(cap, "skillList");
    return appSkillsText(f ? f->skills : std::vector<protocol::SkillInfo>{});
  }
  if (kind == "memories") {
    AppCapture cap;
    sendMemLib(m, cap.send(), "", "");
    auto f = first(cap, "memoryLib");
    return appMemoriesText(f ? f->memories : std::vector<protocol::MemoryEntry>{});
  }
  // The proxies come straight from the manager's source, without a capture.
  if (kind == "proxies") return appProxiesText(appProxies(m));
  return base::Failf("unknown kind {}: use one of mcp, skills, memories, proxies", appQ(a.kind));
}

}  // namespace zvt::window
