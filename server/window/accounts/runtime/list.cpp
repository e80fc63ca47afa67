/*
 * Builds the account rows and engine states that the clients show. aiAccountList copies the
 * configured accounts under the accounts lock and releases it before it asks for sign-in states,
 * because those checks run engine commands that can take seconds. The answers go through one cache
 * keyed by account id, which accountEmail and kindAuthStatusForID read first and fill last.
 * Leftover slot folders join as rows of their own, the rows are sorted, and aiAccountsMsg splits
 * them over the lists of the reply. The helpers here take the accounts lock themselves, so they
 * are called without it.
 */
#include "server/window/accounts/runtime/list.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <regex>
#include <set>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "base/file.hpp"
#include "base/strings.hpp"
#include "server/executor/acp.hpp"
#include "server/executor/caps.hpp"
#include "server/executor/helper.hpp"
#include "server/window/accounts/runtime/accounts.hpp"
#include "server/window/accounts/runtime/runtime.hpp"

namespace zvt::window {

namespace json = boost::json;

namespace {

// A real folder: a link is never taken for a slot, however it points.
bool realDir(const std::string& p) {
  struct stat st{};
  // lstat describes the link itself where stat would follow it, so a link to a folder fails
  // S_ISDIR.
  return ::lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Follows links, unlike realDir: a sign-in file may be a link, and only a dangling one counts as
// absent.
bool fileExists(const std::string& p) {
  struct stat st{};
  return ::stat(p.c_str(), &st) == 0;
}

std::string stripCSI(const std::string& s) {
  // Static, so the pattern is compiled once. ESC "[32mok" ESC "[0m" becomes "ok".
  static const std::regex csi("\x1b\\[[0-9;]*[A-Za-z]");
  return std::regex_replace(s, csi, "");
}

// The error-code form of parse reports bad text without throwing; valid JSON that is no object,
// such as "[]", gives nullopt as well.
std::optional<json::object> parseObject(std::string_view text) {
  std::error_code ec;
  json::value v = json::parse(json::string_view(text.data(), text.size()), ec);
  if (ec || !v.is_object()) return std::nullopt;
  return v.as_object();
}

// An entry past kEmailCacheTTL reads as missing and is left for store to overwrite. The steady
// clock keeps a change of the wall clock from stretching or cutting its life.
std::optional<std::pair<std::string, bool>> cached(Manager& m, const std::string& id) {
  std::lock_guard l(m.accounts.mu);
  auto it = m.accounts.emailByID.find(id);
  if (it == m.accounts.emailByID.end() || std::chrono::steady_clock::now() - it->second.at >= kEmailCacheTTL)
    return std::nullopt;
  return std::pair{it->second.email, it->second.loggedIn};
}

// Signed-out answers are kept too, so a signed-out account does not start its command again on
// every listing.
void store(Manager& m, const std::string& id, const std::string& email, bool loggedIn) {
  std::lock_guard l(m.accounts.mu);
  m.accounts.emailByID[id] = {email, loggedIn, std::chrono::steady_clock::now()};
}

// The kinds that can have numbered slot folders. orphanSlots and orphanSlotDir both read this, so
// an id that the first lists is one the second can resolve.
constexpr std::string_view kSlotKinds[] = {"claude", "codex", "gemini"};

}  // namespace

// Any kind not tested here, the empty one included, is labelled "Claude".
std::string kindLabel(std::string_view kind) {
  if (kind == "codex") return "Codex";
  if (kind == "gemini") return "Gemini";
  if (kind == "grok") return "Grok";
  if (kind == "copilot") return "Copilot";
  return "Claude";
}

AuthStatus claudeAuthEmail(const std::string& id, const std::string& folder, const std::string& token) {
  base::Environ extra;
  if (!token.empty()) extra.set("CLAUDE_CODE_OAUTH_TOKEN", token);
  auto h = executor::helperCmd(id, folder, "claude", {"auth", "status"}, extra);
  if (!h) return {};
  AuthStatus out;
  // Set before the command runs: from here on a timeout, unreadable output or a missing field
  // returns ran = true with loggedIn = false, while an early return above leaves ran false.
  out.ran = true;
  // Rows are asked one after another, so the time limit keeps one hanging engine from holding up
  // the whole list.
  auto [ctx, cancel] = base::Context::Background().with_timeout(std::chrono::seconds(8));
  auto text = h->Output(ctx);
  cancel();
  if (!text) return out;
  auto obj = parseObject(*text);
  if (!obj) return out;
  const json::value* in = obj->if_contains("loggedIn");
  // Without a boolean "loggedIn" the account counts as signed out and the address is not read.
  if (in == nullptr || !in->is_bool()) return out;
  out.loggedIn = in->as_bool();
  // Token and key sign-ins print no address; the row then shows none.
  if (const json::value* e = obj->if_contains("email"); e != nullptr && e->is_string())
    out.email = std::string(e->as_string());
  return out;
}

std::pair<std::string, bool> accountEmail(Manager& m, const std::string& id, const std::string& folder,
                                          const std::string& token) {
  if (auto c = cached(m, id)) return *c;
  // Asked with an empty token so that the answer is about the folder's own sign-in; that one wins
  // over the token when both work.
  AuthStatus first = claudeAuthEmail(id, folder, "");
  std::pair<std::string, bool> got{first.email, first.loggedIn};
  if (!first.loggedIn && !token.empty()) {
    // The token counts only when the engine accepts it.
    AuthStatus withToken = claudeAuthEmail(id, folder, token);
    // A refused token leaves the first answer standing.
    if (withToken.loggedIn) got = {withToken.email, true};
  }
  // When the first command could not be prepared nothing is cached, so the next listing tries
  // again at once.
  if (first.ran) store(m, id, got.first, got.second);
  return got;
}

// Asks the engine first and takes its status line as the row's text. Whenever that gives no
// positive answer, the presence of auth.json decides.
std::pair<std::string, bool> codexAuthStatus(const std::string& id, const std::string& folder) {
  std::string examined = folder;
  // An empty folder means the default account. Only the file check gets the resolved home;
  // helperCmd still receives the folder as given.
  if (examined.empty()) examined = engineHomeDir("codex", "");
  const bool hasAuth = !examined.empty() && fileExists(base::path_join(examined, "auth.json"));
  if (auto h = executor::helperCmd(id, folder, "codex", {"login", "status"})) {
    auto [ctx, cancel] = base::Context::Background().with_timeout(std::chrono::seconds(6));
    auto out = h->run(ctx);
    cancel();
    if (out) {
      // Both streams are read, so it does not matter which one carries the status. Escapes go
      // before trimming, so output made only of colour codes ends up empty.
      std::string text(base::trim_space(stripCSI(out->out + out->err)));
      if (out->status.ok() && !text.empty() && text.find("Not logged in") == std::string::npos) {
        std::string first;
        for (auto line : base::split(text, '\n')) {
          std::string_view l = base::trim_space(line);
          // A warning about the home folder comes before the status itself.
          if (l.empty() || base::ascii_lower(l).starts_with("warning")) continue;
          first = std::string(l);
          break;
        }
        // Reached when every line is a warning. The text is not empty here, so there is a first
        // line to take.
        if (first.empty()) first = std::string(base::trim_space(base::split(text, '\n').front()));
        // The line may show part of the key; the row says only what kind of sign-in it is.
        if (base::ascii_lower(first).find("api key") != std::string::npos) first = "API Key";
        return {first, true};
      }
    }
  }
  if (hasAuth) return {"ChatGPT", true};
  return {"", false};
}

bool copilotKeychainLogin() {
  const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  // With no session bus there is nobody to ask, so no program is started.
  if (bus == nullptr || *bus == '\0') return false;
  if (!base::look_path("gdbus")) return false;
  // SearchItems lists matching items without unlocking or reading any secret.
  auto out = executor::runProgram({"gdbus", "call", "--session", "--dest", "org.freedesktop.secrets", "--object-path",
                                   "/org/freedesktop/secrets", "--method", "org.freedesktop.Secret.Service.SearchItems",
                                   "{'service': <'copilot-cli'>}"},
                                  std::chrono::seconds(3));
  if (!out || !out->status.ok()) return false;
  // Found items come back as object paths under the collections, and locked ones are listed too. A
  // reply without such a path means no match.
  return out->out.find("/org/freedesktop/secrets/collection/") != std::string::npos;
}

std::pair<std::string, bool> copilotAuthStatus(const std::string& folder) {
  if (auto text = base::read_placed(base::path_join(folder, "config.json"), base::kStateFileMax)) {
    // The file is searched as text, not parsed. One of these two names must occur before a "login"
    // value counts: {"last_logged_in_user":{"login":"ada"}} gives "ada", while a "login" in a file
    // with neither name is ignored.
    if (text->find("logged_in_users") != std::string::npos || text->find("last_logged_in_user") != std::string::npos) {
      static const std::regex login("\"login\"\\s*:\\s*\"([^\"\\\\]{1,64})\"");
      std::smatch mt;
      if (std::regex_search(*text, mt, login) && !mt[1].str().empty()) return {mt[1].str(), true};
    }
  }
  // Reached when the config is missing or names no user; the keychain shows that a sign-in exists
  // but not whose, hence the general text.
  if (copilotKeychainLogin()) return {"GitHub", true};
  return {"", false};
}

std::pair<std::string, bool> acpAuthStatus(const std::string& kind, const std::string& keyFolder) {
  // An account with its own folder is judged by its key alone. Falling through would show the
  // default home's sign-in on that account's row.
  if (!keyFolder.empty()) {
    if (!executor::ReadACPKey(keyFolder).empty()) return {"API Key", true};
    return {"", false};
  }
  std::string dir = engineHomeDir(kind, "");
  if (dir.empty()) return {"", false};
  if (kind == "gemini") {
    // This file alone decides whether the account is signed in; google_accounts.json only supplies
    // a better name, and "Google" stands in when it has none.
    if (!fileExists(base::path_join(dir, "oauth_creds.json"))) return {"", false};
    if (auto text = base::read_placed(base::path_join(dir, "google_accounts.json"), base::kStateFileMax))
      if (auto obj = parseObject(*text))
        if (const json::value* a = obj->if_contains("active"); a != nullptr && a->is_string() && !a->as_string().empty())
          return {std::string(a->as_string()), true};
    return {"Google", true};
  }
  if (kind == "grok") {
    auto text = base::read_placed(base::path_join(dir, "auth.json"), base::kStateFileMax);
    // More than two characters are needed, so an empty object "{}" counts as signed out.
    if (text && base::trim_space(*text).size() > 2) return {"xAI", true};
    return {"", false};
  }
  if (kind == "copilot") return copilotAuthStatus(dir);
  return {"", false};
}

std::pair<std::string, bool> kindAuthStatusForID(Manager& m, const std::string& id, const std::string& kind,
                                                 const std::string& folder) {
  if (auto c = cached(m, id)) return *c;
  std::pair<std::string, bool> got;
  // A kind that is neither codex nor ACP keeps the empty, signed-out pair.
  if (kind == "codex") got = codexAuthStatus(id, folder);
  else if (executor::IsACPKind(kind)) got = acpAuthStatus(kind, folder);
  // The usage report names the account better than the sign-in status does.
  if (got.second) {
    // The hook may be unset and may return "". It changes only the name, never the signed-in flag.
    if (auto& named = accountUsageHooks().cachedEngineAccount) {
      if (std::string a = named(m, id); !a.empty()) got.first = std::move(a);
    }
  }
  // Stored after the renaming, so a cache hit returns the better name too.
  store(m, id, got.first, got.second);
  return got;
}

bool loginWaiting(Manager& m, const std::string& id) {
  std::lock_guard l(m.accounts.mu);
  auto it = m.accounts.pending.find(id);
  // An entry that is null or already finished does not count as waiting.
  return it != m.accounts.pending.end() && it->second && !it->second->finished.load();
}

std::vector<protocol::AiAccount> orphanSlots(Manager& m) {
  std::vector<protocol::AiAccount> out;
  // With a corrupt store the account list cannot tell which folders are in use, and folders of
  // real accounts would be offered as leftovers.
  if (engineStoreCorrupt(m.storePath)) return out;
  std::set<std::string> used;
  {
    std::lock_guard l(m.accounts.mu);
    for (const auto& i : m.accounts.instancesList) used.insert(i.ID);
    // A sign-in under way counts as use, so its folder is not shown as a leftover meanwhile.
    for (const auto& [id, p] : m.accounts.pending) used.insert(id);
  }
  for (auto kind : kSlotKinds) {
    // Numbers start at 2 because the bare kind is the id of the default account. orphanSlotDir
    // accepts the same range, and the two must change together.
    for (int n = 2; n <= 99; ++n) {
      std::string id = fmt::format("{}-{}", kind, n);
      if (used.count(id) != 0 || !realDir(slotDir(kind, n))) continue;
      protocol::AiAccount a;
      a.id = id;
      a.kind = std::string(kind);
      std::string upper(kind);
      // The slot kinds all start with a lower-case ASCII letter, so this shift is enough: slot 3
      // of "codex" reads "Codex Account 3 (leftover)".
      upper[0] = static_cast<char>(upper[0] - 'a' + 'A');
      a.label = upper + fmt::format(" Account {} (leftover)", n);
      a.orphan = true;
      out.push_back(std::move(a));
    }
  }
  return out;
}

// Turns a client's id back into a folder, accepting only what orphanSlots could have produced and
// checking its use again, since the client's list may be old by now.
std::pair<std::string, bool> orphanSlotDir(Manager& m, const std::string& id) {
  auto dash = id.find('-');
  if (dash == std::string::npos) return {"", false};
  std::string kind = id.substr(0, dash), num = id.substr(dash + 1);
  if (std::find(std::begin(kSlotKinds), std::end(kSlotKinds), kind) == std::end(kSlotKinds)) return {"", false};
  // One or two digits only, which also means stoi below cannot throw.
  if (num.empty() || num.size() > 2 || !std::all_of(num.begin(), num.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return {"", false};
  int n = std::stoi(num);
  // Printing the number back refuses other spellings: "codex-07" gives 7, which prints as "7" and
  // not "07".
  if (n < 2 || n > 99 || fmt::format("{}", n) != num) return {"", false};
  {
    std::lock_guard l(m.accounts.mu);
    for (const auto& i : m.accounts.instancesList)
      if (i.ID == id) return {"", false};
    if (m.accounts.pending.count(id) != 0) return {"", false};
  }
  std::string dir = slotDir(kind, n);
  if (!realDir(dir)) return {"", false};
  return {dir, true};
}

std::vector<protocol::AiAccount> aiAccountList(Manager& m) {
  std::vector<EngineInstance> list;
  std::string current;
  bool hidden;
  {
    std::lock_guard l(m.accounts.mu);
    list = m.accounts.instancesList;
    // An empty current id stands for the main account.
    current = m.accounts.current.empty() ? "claude" : m.accounts.current;
    hidden = m.accounts.mainHiddenLocked();
  }
  // The main account may have an entry in the list, which only supplies its token and label; its
  // row is built separately below.
  std::string mainLabel = "Claude Main account", mainToken;
  for (const auto& i : list) {
    if (i.ID != "claude") continue;
    mainToken = i.Token;
    if (!i.Label.empty()) mainLabel = i.Label;
  }
  std::vector<protocol::AiAccount> rows;
  if (!hidden) {
    protocol::AiAccount a;
    a.id = a.kind = "claude";
    a.label = mainLabel;
    std::tie(a.email, a.loggedIn) = accountEmail(m, "claude", "", mainToken);
    a.current = current == "claude";
    rows.push_back(std::move(a));
  }
  for (const auto& i : list) {
    // The main account has been handled above, and when it is hidden it must not come back in
    // through this loop.
    if (i.ID.empty() || i.ID == "claude") continue;
    protocol::AiAccount a;
    a.id = i.ID;
    a.kind = i.Kind.empty() ? "claude" : i.Kind;
    a.label = i.Label.empty() ? i.ID : i.Label;
    std::string folder = ExpandHome(i.AccountDir);
    if (a.kind == "claude") std::tie(a.email, a.loggedIn) = accountEmail(m, i.ID, folder, i.Token);
    else std::tie(a.email, a.loggedIn) = kindAuthStatusForID(m, i.ID, a.kind, folder);
    a.current = i.ID == current;
    rows.push_back(std::move(a));
  }
  // Default accounts use the kind itself as id and exist only while the program is installed. The
  // empty folder passed below selects the engine's own home.
  for (std::string_view kind : {"codex", "gemini", "grok", "copilot"}) {
    if (!engineCLIInstalled(kind)) continue;
    protocol::AiAccount a;
    a.id = a.kind = std::string(kind);
    a.label = kindLabel(kind);
    std::tie(a.email, a.loggedIn) = kindAuthStatusForID(m, a.id, a.kind, "");
    a.loggingIn = executor::IsACPKind(kind) && loginWaiting(m, a.id);
    rows.push_back(std::move(a));
  }
  for (auto& o : orphanSlots(m)) rows.push_back(std::move(o));
  // Ids compare as text, so "claude-10" comes before "claude-2".
  std::stable_sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) {
    return a.kind != b.kind ? a.kind < b.kind : a.id < b.id;
  });
  return rows;
}

std::vector<protocol::EngineStatus> engineStates(Manager& m) {
  std::set<std::string> installing;
  {
    std::lock_guard l(m.accounts.mu);
    // Copied so that the lock is not held while each program is looked up.
    installing = m.accounts.installing;
  }
  std::vector<protocol::EngineStatus> out;
  for (const auto& kind : knownEngineKinds())
    out.push_back({kind, engineCLIInstalled(kind), installing.count(kind) != 0});
  return out;
}

protocol::Outbound aiAccountsMsg(Manager& m, const std::string& reqId) {
  protocol::Outbound f;
  f.type = "aiAccounts";
  f.reqId = reqId;
  for (auto& a : aiAccountList(m)) {
    // Leftover rows stay in accounts whatever their kind; only real accounts of ACP kinds go to
    // moreAccounts.
    if (!a.orphan && executor::IsACPKind(a.kind)) f.moreAccounts.push_back(std::move(a));
    else f.accounts.push_back(std::move(a));
  }
  f.current = m.accounts.currentAccountID();
  for (auto& s : engineStates(m)) {
    if (executor::IsACPKind(s.kind)) f.moreEngineStates.push_back(std::move(s));
    else f.engineStates.push_back(std::move(s));
  }
  return f;
}

void ListAiAccounts(Manager& m, const ReplyFn& reply, const std::string& reqId) { reply(aiAccountsMsg(m, reqId)); }

}  // namespace zvt::window
