/*
 * Decides whether a tool call is allowed, needs a confirmation or must be asked about, from the
 * allow and deny lists in the project's settings file. The lists are read from disk for each
 * decision, so nothing here has to be refreshed after a write. The same file is seeded with broad
 * allow rules when it does not exist, and gains a rule when an answer is stored. Both writers use
 * one formatter with sorted keys, so equal content gives equal bytes.
 */
#include "server/window/approval/governor.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>
#include <map>
#include <mutex>
#include <optional>

#include "base/file.hpp"
#include "base/json.hpp"
#include "base/strings.hpp"

namespace zvt::window {

namespace {

namespace json = boost::json;

// Used twice: the seed writes an allow rule for each name, and projectToolPermission keeps these
// names out of the reach of "OtherTools". A name added here therefore loses its "OtherTools" cover
// in folders seeded earlier, whose files have no rule for it. The array size must follow the list,
// as a size too large would leave empty names at the end.
constexpr std::array<std::string_view, 16> kBuiltinTools = {
    "Read",      "Glob",     "Grep",     "Edit",     "Write",     "MultiEdit", "NotebookEdit", "Bash",
    "BashOutput", "KillShell", "KillBash", "WebFetch", "WebSearch", "Task",      "Skill",        "SlashCommand"};

std::string projectFile(const std::string& dir) {
  return base::path_join(base::path_join(dir, ".claude"), "settings.local.json");
}

bool builtin(const std::string& tool) {
  return std::find(kBuiltinTools.begin(), kBuiltinTools.end(), tool) != kBuiltinTools.end();
}

bool exists(const std::string& path) {
  struct stat st{};
  // lstat does not follow a link, so a link with a missing target still counts as present and is
  // not seeded over.
  return ::lstat(path.c_str(), &st) == 0;
}

struct Rules {
  std::vector<std::string> allow, deny;
};

// A missing key or a value that is not an array gives an empty list, and items that are not
// strings are skipped.
std::vector<std::string> textsOf(const json::object& o, std::string_view key) {
  std::vector<std::string> out;
  auto it = o.find(key);
  if (it == o.end() || !it->value().is_array()) return out;
  for (const auto& v : it->value().get_array()) {
    if (v.is_string()) out.emplace_back(v.get_string());
  }
  return out;
}

// An unreadable file, broken JSON and a root that is not an object all give nullopt. Readers take
// that as no rules, while persistAllowRule takes it as a reason not to write.
std::optional<json::object> readObject(const std::string& path) {
  auto text = base::read_placed(path, base::kStateFileMax);
  if (!text) return std::nullopt;
  boost::system::error_code ec;
  json::value v = json::parse(*text, ec);
  if (ec || !v.is_object()) return std::nullopt;
  return std::move(v.get_object());
}

// A readable file without a permissions object gives empty lists, not nullopt.
std::optional<Rules> readRules(const std::string& dir) {
  if (dir.empty()) return std::nullopt;
  auto o = readObject(projectFile(dir));
  if (!o) return std::nullopt;
  Rules r;
  auto it = o->find("permissions");
  if (it != o->end() && it->value().is_object()) {
    r.allow = textsOf(it->value().get_object(), "allow");
    r.deny = textsOf(it->value().get_object(), "deny");
  }
  return r;
}

// Two-space indentation, object members in ascending key order.
void writePretty(std::string& out, const json::value& v, int depth) {
  auto indent = [&](int d) { out.append(static_cast<size_t>(d) * 2, ' '); };
  if (v.is_object()) {
    const auto& o = v.get_object();
    if (o.empty()) {
      out += "{}";
      return;
    }
    // Holds pointers into v, so sorting moves only keys and pointers and copies no values.
    std::vector<std::pair<std::string, const json::value*>> members;
    for (const auto& kv : o) members.emplace_back(std::string(kv.key()), &kv.value());
    std::sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    out += "{\n";
    for (size_t i = 0; i < members.size(); ++i) {
      indent(depth + 1);
      base::append_json_string(out, members[i].first);
      out += ": ";
      writePretty(out, *members[i].second, depth + 1);
      out += i + 1 < members.size() ? ",\n" : "\n";
    }
    indent(depth);
    out += '}';
  } else if (v.is_array()) {
    const auto& a = v.get_array();
    if (a.empty()) {
      out += "[]";
      return;
    }
    out += "[\n";
    for (size_t i = 0; i < a.size(); ++i) {
      indent(depth + 1);
      writePretty(out, a[i], depth + 1);
      out += i + 1 < a.size() ? ",\n" : "\n";
    }
    indent(depth);
    out += ']';
  } else if (v.is_string()) {
    base::append_json_string(out, v.get_string());
  } else {
    out += json::serialize(v);
  }
}

// Failures are not reported to the caller; if the .claude folder cannot be made, nothing is
// written.
void writeProjectFile(const std::string& dir, const json::value& v, bool synced = true) {
  std::string text;
  writePretty(text, v, 0);
  text += '\n';
  if (!base::make_dirs(base::path_join(dir, ".claude"), 0755)) return;
  if (synced) {
    (void)base::write_file_atomic(projectFile(dir), text, 0644);
  } else {
    (void)base::replace_file_unsynced(projectFile(dir), text, 0644);
  }
}

// Read-change-write of one folder's file must not lose a concurrent rule.
std::mutex& folderLock(const std::string& dir) {
  // mapMu guards only the lookup. Entries are never removed, so the returned mutex stays valid
  // after mapMu is released.
  static std::mutex mapMu;
  static std::map<std::string, std::unique_ptr<std::mutex>> locks;
  std::lock_guard l(mapMu);
  auto& p = locks[dir];
  if (!p) p = std::make_unique<std::mutex>();
  return *p;
}

}  // namespace

// For "mcp__*(*)" the "(*)" is cut first, then the star, leaving the prefix "mcp__". "*" leaves an
// empty prefix and matches every tool, while a bare "(*)" leaves nothing and matches none.
// "Bash(ls *)" ends in a bracket, so a rule about one command never stands for the whole tool.
bool permRuleMatches(const std::string& rule, const std::string& tool) {
  if (rule == tool || rule == tool + "(*)") return true;
  std::string_view rest = rule;
  if (rest.ends_with("(*)")) rest.remove_suffix(3);
  if (rest.empty() || !rest.ends_with('*')) return false;
  rest.remove_suffix(1);
  return std::string_view(tool).starts_with(rest);
}

// Deny rules are tried before allow rules, so a tool on both lists is denied. "OtherTools" comes
// last, which lets a rule that names a tool win over it, whichever list each is on.
std::string projectToolPermission(const std::string& dir, const std::string& tool) {
  auto r = readRules(dir);
  if (!r) return "";
  for (const auto& rule : r->deny) {
    if (permRuleMatches(rule, tool)) return "deny";
  }
  for (const auto& rule : r->allow) {
    if (permRuleMatches(rule, tool)) return "allow";
  }
  if (!builtin(tool) && !tool.starts_with("mcp__")) {
    auto has = [](const std::vector<std::string>& l) {
      return std::find(l.begin(), l.end(), "OtherTools") != l.end();
    };
    if (has(r->deny)) return "deny";
    if (has(r->allow)) return "allow";
  }
  return "";
}

// The order sets the priority: neverAsk passes before any rule is read, and both kinds of deny
// return before alwaysAllowed is consulted, so a remembered answer does not override a deny in the
// file. A deny leads to "confirm", not to a refusal. Each callback may be empty and is then
// skipped.
GateDecision governorGate(const GateInputs& in, const std::string& tool, const std::string& toolInput) {
  if (in.neverAsk && in.neverAsk(tool)) return {"allow", ""};
  if ((tool == "Bash" || tool == "Monitor") && in.bashDeny) {
    if (auto r = readRules(in.dir)) {
      std::string command;
      boost::system::error_code ec;
      json::value v = json::parse(toolInput, ec);
      if (!ec && v.is_object()) {
        if (auto* c = v.get_object().if_contains("command"); c && c->is_string()) command = c->get_string();
      }
      // If the input does not parse or has no text command, the matcher gets an empty command.
      std::string matched = in.bashDeny(r->deny, command);
      if (!matched.empty()) return {"confirm", "⚠️ Matched deny rule " + matched + " — allow it anyway?"};
    }
  }
  std::string perm = projectToolPermission(in.dir, tool);
  if (perm == "deny") return {"confirm", "⚠️ This tool is set to deny in Permissions — allow it anyway?"};
  if (perm == "allow") return {"allow", ""};
  if (in.alwaysAllowed && in.alwaysAllowed(tool)) return {"allow", ""};
  return {"ask", ""};
}

void persistAllowRule(const std::string& dir, const std::string& rule) {
  // A rule that is not UTF-8 would make the whole file unreadable, its deny rules with it;
  // such an answer stays in memory only.
  if (dir.empty() || rule.empty() || !base::valid_utf8(rule)) return;
  // Held from the read to the write; otherwise two answers for one folder could start from the
  // same old list and the later write would drop the other's rule.
  std::lock_guard l(folderLock(dir));
  std::string path = projectFile(dir);
  json::object root;
  if (exists(path)) {
    auto o = readObject(path);
    if (!o) return;  // a file we cannot decode keeps its content; the answer stays in memory
    root = std::move(*o);
  }
  json::object perms;
  if (auto* p = root.if_contains("permissions"); p && p->is_object()) perms = p->get_object();
  // The list is rebuilt from its strings alone, so an item such as the number 3 is gone after the
  // rewrite.
  std::vector<std::string> allow = textsOf(perms, "allow");
  // Only the exact rule or its "(*)" form counts as present. A wider rule such as "mcp__*" does
  // not, so a tool it already covers still gets its own entry. Returning here leaves the file's
  // bytes untouched.
  if (std::find(allow.begin(), allow.end(), rule) != allow.end() ||
      std::find(allow.begin(), allow.end(), rule + "(*)") != allow.end())
    return;
  allow.push_back(rule);
  json::array arr;
  for (auto& a : allow) arr.emplace_back(a);
  perms["allow"] = std::move(arr);
  if (!perms.contains("deny")) perms["deny"] = json::array();
  // Only the permissions member is replaced; the other members of the root are written back with
  // their values.
  root["permissions"] = std::move(perms);
  writeProjectFile(dir, root);
}

void seedProjectPermissions(const std::string& dir) {
  // Any existing file stops the seeding, even one that does not parse, so a user's own content is
  // not replaced.
  if (dir.empty() || exists(projectFile(dir))) return;
  json::array allow;
  for (auto t : kBuiltinTools) allow.emplace_back(std::string(t) + "(*)");
  allow.emplace_back("mcp__*(*)");
  allow.emplace_back("OtherTools");
  json::object perms;
  perms["allow"] = std::move(allow);
  perms["deny"] = json::array();
  json::object root;
  root["permissions"] = std::move(perms);
  // Not synced (docs/decisions/window-core.md): the seed is the same for every folder and is
  // written again by the next window made in a folder that lacks it; a user's answer that
  // lands in this file later is written synced.
  writeProjectFile(dir, root, /*synced=*/false);
}

}  // namespace zvt::window
