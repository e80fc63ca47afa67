/*
 * Turns a request into what a claude process is started with: an argument list, an environment and
 * a settings text with hooks. For the settings, settingsText yields the base text,
 * writeHookSettings and addCompactKeepHooks fill a HookSettings, and render merges the two into
 * one JSON text. claudeArgv names files through the paths in TurnFiles and writes none itself. No
 * state is kept between calls except in the HookSettings the caller passes along, where the order
 * of adding decides the order of hooks within an event.
 */
#include "server/executor/claude_config.hpp"

#include <cmath>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "base/file.hpp"
#include "base/json.hpp"
#include "base/strings.hpp"
#include "server/providers/sensitive.hpp"

namespace zvt::executor {

namespace json = boost::json;

namespace {

// The match is exact and case-sensitive. An empty string is no mode either, so claudeArgv then
// leaves the flag out.
bool valid_permission_mode(std::string_view m) {
  static constexpr std::string_view modes[] = {"default", "acceptEdits", "plan", "bypassPermissions",
                                               "dontAsk", "auto", "manual"};
  for (auto x : modes)
    if (m == x) return true;
  return false;
}

}  // namespace

std::string ShellQuote(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    // Inside single quotes a shell treats nothing but the quote itself as special, so a quote ends
    // the string, adds an escaped quote and opens a new string: it's becomes 'it'\''s'. An empty s
    // still gives '', which keeps its place as an argument.
    if (c == '\'')
      out += "'\\''";
    else
      out.push_back(c);
  }
  out += "'";
  return out;
}

bool SafeWindowID(std::string_view id) {
  // The bytes are read as unsigned: with a signed char, UTF-8 bytes from 0x80 up would be
  // negative, fall below 0x20 and be refused. An empty id passes.
  for (unsigned char c : id)
    if (c < 0x20 || c == 0x7f || c == '"' || c == '\'' || c == '`' || c == '\\') return false;
  return true;
}

bool WritableJSON(const json::value& v) {
  // Walks the tree with its own stack of pointers into v, so deep nesting does not use up the call
  // stack.
  std::vector<const json::value*> todo{&v};
  while (!todo.empty()) {
    const json::value* x = todo.back();
    todo.pop_back();
    if (x->is_double() && !std::isfinite(x->get_double())) return false;
    if (x->is_array())
      for (const auto& e : x->get_array()) todo.push_back(&e);
    if (x->is_object())
      for (const auto& kv : x->get_object()) todo.push_back(&kv.value());
  }
  return true;
}

// Groups are not merged: two calls with the same event and matcher give two entries in the output.
void HookSettings::add(std::string_view event, std::string_view matcher, std::vector<HookHandler> hooks) {
  groups_.push_back({std::string(event), std::string(matcher), std::move(hooks)});
}

// A non-empty argv takes precedence; h.shell is read only when argv is empty.
void HookSettings::write_handler(std::string& out, const HookHandler& h) const {
  base::JsonWriter w(out);
  w.begin_object();
  w.field("type", "command");
  if (!h.argv.empty()) {
    // For argv {"/opt/my zvt", "__hook"} the exec form gives command "/opt/my zvt" with args
    // ["__hook"], and the shell form one command, '/opt/my zvt' '__hook'.
    if (exec_form_) {
      w.field("command", h.argv[0]);
      w.key("args");
      w.begin_array();
      for (size_t i = 1; i < h.argv.size(); ++i) w.string(h.argv[i]);
      w.end_array();
    } else {
      std::vector<std::string> parts;
      for (auto& a : h.argv) parts.push_back(ShellQuote(a));
      w.field("command", base::join(parts, " "));
    }
  } else {
    // The user's line is not quoted, so the shell still expands things such as $HOME in it.
    w.field("command", h.shell);
  }
  if (h.timeout > 0) w.field("timeout", h.timeout);
  w.end_object();
}

// Works in three steps: parse and check the base, build the merged "hooks" object as text, then
// write the base out again with that text in place of its own hooks. With no base and no groups
// the result is {"hooks":{}}.
base::Result<std::string> HookSettings::render(std::string_view base_text) const {
  json::object base_obj;
  if (!base::trim_space(base_text).empty()) {
    json::error_code ec;
    json::value v = json::parse(json::string_view(base_text.data(), base_text.size()), ec);
    if (ec) return base::Failf("settings: {}", ec.message());
    if (!v.is_object()) return base::Failf("settings: not a JSON object");
    // Has to come before the merge, because the base's values are serialized again below.
    if (!WritableJSON(v)) return base::Failf("settings: a number is too large");
    base_obj = std::move(v.as_object());
  }
  // Points into base_obj, which therefore must not change until the hooks text is built. Null
  // means the base has no hooks.
  const json::object* base_hooks = nullptr;
  if (auto* h = base_obj.if_contains("hooks")) {
    if (!h->is_object()) return base::Failf("settings: \"hooks\" is not an object");
    base_hooks = &h->as_object();
  }

  // Events in order: the base's own first, then ours in the order first added.
  std::vector<std::string> events;
  if (base_hooks != nullptr)
    for (auto& kv : *base_hooks) events.emplace_back(kv.key());
  // An event the base already has is not listed twice, which would repeat its key in the output. A
  // base with Stop and PreToolUse, plus our PreToolUse and PostToolUse, gives Stop, PreToolUse,
  // PostToolUse.
  for (auto& g : groups_)
    if (std::find(events.begin(), events.end(), g.event) == events.end()) events.push_back(g.event);

  std::string hooks;
  {
    base::JsonWriter w(hooks);
    w.begin_object();
    for (auto& ev : events) {
      w.key(ev);
      w.begin_array();
      if (base_hooks != nullptr)
        if (auto* arr = base_hooks->if_contains(ev)) {
          if (!arr->is_array()) return base::Failf("settings: hooks of {} are not a list", base::quote(ev));
          for (auto& item : arr->as_array()) w.raw(json::serialize(item));
        }
      for (auto& g : groups_) {
        // The groups of the different events share one list, so each event picks out its own and
        // keeps them in the order added.
        if (g.event != ev) continue;
        std::string group;
        base::JsonWriter gw(group);
        gw.begin_object();
        gw.field("matcher", g.matcher);
        gw.key("hooks");
        gw.begin_array();
        for (auto& h : g.hooks) {
          std::string one;
          write_handler(one, h);
          gw.raw(one);
        }
        gw.end_array();
        gw.end_object();
        w.raw(group);
      }
      w.end_array();
    }
    w.end_object();
  }

  std::string out;
  base::JsonWriter w(out);
  w.begin_object();
  bool wrote_hooks = false;
  // Walking the base in its own key order leaves its other settings where they were, and the
  // merged hooks take the place of the old ones.
  for (auto& kv : base_obj) {
    w.key(std::string_view(kv.key()));
    if (kv.key() == "hooks") {
      w.raw(hooks);
      wrote_hooks = true;
    } else {
      w.raw(json::serialize(kv.value()));
    }
  }
  if (!wrote_hooks) {
    w.key("hooks");
    w.raw(hooks);
  }
  w.end_object();
  return out;
}

void writeHookSettings(HookSettings& s, const Request& req, const std::string& own_bin,
                       const std::string& hook_sock) {
  // Added before the request's rules, so it stands ahead of them under PreToolUse.
  s.add("PreToolUse", "*", {HookHandler{{own_bin, "__hook", hook_sock, req.WindowID}, {}, kApprovalHookTimeout}});
  for (const HookRule& r : req.Hooks) {
    // Whatever is not exactly "PostToolUse" counts as PreToolUse, an empty or unknown event
    // included.
    std::string_view event = r.event == "PostToolUse" ? "PostToolUse" : "PreToolUse";
    s.add(event, r.matcher.empty() ? "*" : r.matcher, {HookHandler{{}, r.command, 0}});
  }
}

// The "pre" hook is told the budget, the part size and the part count; the "part" hooks are told
// their own number, from 1 to 16. Both take the count from kKeepPartCount, so they agree on how
// many parts there are.
void addCompactKeepHooks(HookSettings& s, const std::string& own_bin, const CompactKeep& keep) {
  if (!keep.on()) return;
  std::string tokens = std::to_string(keep.Tokens);
  s.add("PreCompact", "manual|auto",
        {HookHandler{{own_bin, "__compact", "pre", keep.Dir, tokens, std::string(kKeepPartTokens),
                      std::to_string(kKeepPartCount)},
                     {},
                     kPreCompactTimeout}});
  std::vector<HookHandler> parts;
  for (int n = 1; n <= kKeepPartCount; ++n)
    parts.push_back(HookHandler{{own_bin, "__compact", "part", keep.Dir, std::to_string(n)}, {}, kPartHookTimeout});
  s.add("SessionStart", "compact", std::move(parts));
}

base::Environ claudeEnvFrom(base::Environ env, const std::string& config_dir, const std::string& token,
                            const std::string& no_proxy_host,
                            const std::vector<std::string>& provider_env, int64_t compact_window) {
  // An inherited window must not reach the process: the value set at the end is for runs without a
  // provider, and a provider run gets none from compact_window.
  env.unset("CLAUDE_CODE_AUTO_COMPACT_WINDOW");
  if (!provider_env.empty()) {
    // The provider's settings must not mix with the user's own sign-in.
    std::vector<std::string> drop;
    // The names are collected first, so env does not change while its entries are being walked.
    for (auto& [name, value] : env.entries())
      if (providers::ProviderSensitiveVar(name)) drop.push_back(name);
    for (auto& n : drop) env.unset(n);
    for (auto& entry : provider_env) {
      // Splits at the first '=', so a value may hold more of them. Entries without '=' or without
      // a name are skipped, and of two entries with the same name the later one wins.
      auto eq = entry.find('=');
      if (eq == std::string::npos || eq == 0) continue;
      env.set(std::string_view(entry).substr(0, eq), std::string_view(entry).substr(eq + 1));
    }
  }
  // Set after the provider's entries, so a non-empty directory or token overrides theirs. An empty
  // one leaves whatever is there.
  if (!config_dir.empty()) env.set("CLAUDE_CONFIG_DIR", config_dir);
  if (!token.empty()) env.set("CLAUDE_CODE_OAUTH_TOKEN", token);
  if (!no_proxy_host.empty()) {
    // Both spellings are in use among programs, and each keeps its own list: with
    // NO_PROXY=localhost and no no_proxy, host h gives NO_PROXY=localhost,h and no_proxy=h. A host
    // already listed, in any ASCII case, is not added again.
    for (std::string_view name : {"NO_PROXY", "no_proxy"}) {
      std::string cur = env.get(name).value_or("");
      bool present = false;
      for (auto part : base::split(cur, ','))
        if (base::iequals_ascii(base::trim_space(part), no_proxy_host)) present = true;
      if (!present) env.set(name, cur.empty() ? no_proxy_host : cur + "," + no_proxy_host);
    }
  }
  if (provider_env.empty() && compact_window > 0)
    env.set("CLAUDE_CODE_AUTO_COMPACT_WINDOW", std::to_string(compact_window));
  return env;
}

namespace {
// Every tool of the agent besides Read, Grep and Glob.
constexpr const char* kReviewDenied =
    "Agent,AskUserQuestion,Bash,BashOutput,CronCreate,CronDelete,CronList,Edit,EnterWorktree,ExitPlanMode,"
    "ExitWorktree,KillShell,ListAgents,Monitor,MultiEdit,NotebookEdit,ReportFindings,ScheduleWakeup,SendMessage,"
    "Skill,SlashCommand,Task,TaskStop,TodoWrite,ToolSearch,WebFetch,WebSearch,Workflow,Write";
}  // namespace

// Review is tested before OneShot, so it wins when both are set. These two forms return early and
// use neither the turn's files nor the request's permission mode.
std::vector<std::string> claudeArgv(const std::string& bin, const Request& req,
                                    const std::string& default_permission, const TurnFiles& files) {
  std::vector<std::string> a{bin, "-p", "--output-format", "stream-json", "--input-format", "stream-json",
                             "--verbose"};
  // Values that come from outside use the "=" form, so none can pass for a flag.
  auto model_and_effort = [&] {
    if (!req.Model.empty() && req.Model != "default") a.push_back("--model=" + req.Model);
    if (!req.Effort.empty()) a.push_back("--effort=" + req.Effort);
  };
  if (req.Review) {
    if (!req.SessionID.empty()) {
      // The fork lets the review start from the conversation without adding to the session itself.
      a.push_back("--resume=" + req.SessionID);
      a.push_back("--fork-session");
    }
    // A review changes nothing: reading tools only, and neither MCP servers nor hooks of the
    // user's, which could write. A resumed session still lists the tools it was started with
    // whatever --tools says; only a denial takes them out of the request.
    a.insert(a.end(), {"--no-session-persistence", "--tools", "Read,Grep,Glob", std::string("--disallowedTools=") + kReviewDenied,
                       "--strict-mcp-config", "--permission-mode=default", "--settings", R"({"disableAllHooks":true})"});
    model_and_effort();
    return a;
  }
  if (req.OneShot) {
    // A one-shot run takes text a user wrote: no tools, MCP servers, hooks or session, and
    // the plain permission mode whatever the account's settings say.
    a.insert(a.end(), {"--tools", "", "--strict-mcp-config", "--no-session-persistence", "--permission-mode=default",
                       "--settings", R"({"disableAllHooks":true})"});
    model_and_effort();
    return a;
  }
  // Fork has an effect only together with a session to resume.
  if (!req.SessionID.empty()) {
    a.push_back("--resume=" + req.SessionID);
    if (req.Fork) a.push_back("--fork-session");
  }
  model_and_effort();
  std::string perm = req.PermissionMode.empty() ? default_permission : req.PermissionMode;
  // A mode that is not known drops the flag; it does not fall back to default_permission, which
  // stands in just for an empty one.
  if (valid_permission_mode(perm)) a.push_back("--permission-mode=" + perm);
  if (!files.settings.empty()) a.insert(a.end(), {"--settings", files.settings});
  if (!files.mcp.empty()) a.insert(a.end(), {"--mcp-config", files.mcp});
  // A named file wins over the inline text. A text above kInlineSystemAppend bytes is passed on
  // through the file alone, so the caller has to have written one.
  if (!files.system_append.empty())
    a.insert(a.end(), {"--append-system-prompt-file", files.system_append});
  else if (!req.SystemAppend.empty() && req.SystemAppend.size() <= kInlineSystemAppend)
    a.push_back("--append-system-prompt=" + req.SystemAppend);
  return a;
}

base::Result<std::string> settingsText(const Request& req) {
  std::string_view sp = base::trim_space(req.SettingsPath);
  // A leading brace after trimming marks inline JSON. It is not parsed here; render reports a bad
  // text.
  if (sp.starts_with("{")) return std::string(sp);
  if (sp.empty()) return std::string();
  auto text = base::read_placed(std::string(sp), base::kStateFileMax);
  if (!text) return base::Fail(text.error().wrap("settings"));
  return *text;
}

}  // namespace zvt::executor
