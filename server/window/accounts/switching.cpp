#include "server/window/accounts/switching.hpp"

#include <dirent.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <regex>

#include <fmt/format.h>

#include "base/file.hpp"
#include "base/log.hpp"
#include "base/strings.hpp"
#include "server/executor/caps.hpp"
#include "server/executor/helper.hpp"
#include "server/protocol/frames.hpp"
#include "server/window/accounts/runtime/accounts.hpp"
#include "server/window/accounts/runtime/list.hpp"
#include "server/window/accounts/runtime/replies.hpp"
#include "server/window/accounts/runtime/routebook.hpp"
#include "server/window/accounts/runtime/runtime.hpp"
#include "server/window/lifecycle/close.hpp"
#include "server/window/lifecycle/engineswitch.hpp"
#include "server/window/lifecycle/models.hpp"

namespace zvt::window {

namespace fs = std::filesystem;
using namespace accounts_internal;

namespace {

const ReplyFn kDrop = [](const protocol::Outbound&) {};

void followCurrent(Manager& m, const std::vector<std::string>& idle) {
  for (const auto& wid : idle) SetWindowEngineWithConsent(m, kDrop, "", wid, "", "", "");
}

std::string realPath(const std::string& p) {
  char buf[PATH_MAX];
  return ::realpath(p.c_str(), buf) != nullptr ? std::string(buf) : std::string();
}

bool isLinkOrMissing(const std::string& p) {
  struct stat st{};
  return ::lstat(p.c_str(), &st) != 0 || !S_ISDIR(st.st_mode);
}

base::Result<std::string> runHelper(const std::string& account, const std::string& dir, const std::string& exe,
                                    std::vector<std::string> args, std::chrono::seconds limit) {
  auto h = ZVT_TRY(executor::helperCmd(account, dir, exe, std::move(args)));
  auto [ctx, cancel] = base::Context::Background().with_timeout(limit);
  auto out = h.CombinedOutput(ctx);
  cancel();
  return out;
}

int countJsonl(const std::string& dir) {
  int n = 0;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return 0;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    std::string p = base::path_join(dir, name);
    struct stat st{};
    if (::lstat(p.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) n += countJsonl(p);
    else if (S_ISREG(st.st_mode) && name.size() > 6 && base::ascii_lower(name.substr(name.size() - 6)) == ".jsonl")
      n++;
  }
  ::closedir(d);
  return n;
}

}  // namespace

std::string CanonicalCodexSessions() {
  std::string h = base::home_dir();
  return h.empty() ? std::string() : base::path_join(h, ".codex/sessions");
}

base::Status EnsureCodexSharedSessions(const std::string& home, const std::string& pool) {
  if (home.empty() || pool.empty()) return {};
  std::error_code ec;
  fs::create_directories(pool, ec);
  if (ec) return base::Fail(base::Error("mkdir " + pool + ": " + ec.message()));
  ::chmod(pool.c_str(), 0755);
  std::string link = base::path_join(home, "sessions");
  struct stat st{};
  if (::lstat(link.c_str(), &st) != 0) return linkDir(pool, link);
  if (S_ISLNK(st.st_mode)) return {};
  return base::Fail(base::Error(
      fmt::format("{} already exists as a real directory; leaving it alone (threads there stay account-local)", link)));
}

base::Status rescueRealDir(const std::string& source, const std::string& pool) {
  struct stat st{};
  if (::lstat(source.c_str(), &st) != 0 || S_ISLNK(st.st_mode) || !S_ISDIR(st.st_mode)) return {};
  if (pool.empty()) return base::Fail(base::Error(fmt::format("no canonical pool for {}", source)));
  std::error_code ec;
  fs::create_directories(pool, ec);
  if (ec) return base::Fail(base::Error("mkdir " + pool + ": " + ec.message()));
  return mergeInto(source, pool);
}

base::Status rescueSlotData(const std::string& folder, const std::string& kind) {
  if (kind == "codex") return rescueRealDir(base::path_join(folder, "sessions"), CanonicalCodexSessions());
  return rescueRealDir(base::path_join(folder, "projects"), canonicalClaudeProjects());
}

int sessionFilesUnderDir(const std::string& folder, const std::string& kind) {
  std::string root = base::path_join(folder, kind == "codex" ? "sessions" : "projects");
  if (isLinkOrMissing(root)) return 0;
  return countJsonl(root);
}

bool ownAccountDir(const Manager& m, const std::string& id, const std::string& folder) {
  if (folder.empty() || isLinkOrMissing(folder)) return false;
  std::vector<std::string> own;
  auto dash = id.find('-');
  if (dash != std::string::npos) {
    std::string num = id.substr(dash + 1);
    if (!num.empty() && num.size() <= 2 && std::all_of(num.begin(), num.end(), [](char c) { return c >= '0' && c <= '9'; }))
      own.push_back(slotDir(id.substr(0, dash), std::stoi(num)));
  }
  if (!m.storePath.empty() && id.find('/') == std::string::npos && id != "." && id != "..")
    own.push_back(base::path_join(base::path_join(base::dir_name(m.storePath), "accounts"), id));
  const std::string real = realPath(folder);
  if (real.empty()) return false;
  for (const auto& o : own) {
    // The slot path must be a real folder (not a link) and the configured one must lead to it.
    if (!isLinkOrMissing(o) && realPath(o) == real)
      return true;
  }
  return false;
}

void removeACPKeyAccount(const std::string& folder) {
  if (folder.empty()) return;
  ::unlink(base::path_join(folder, "orvane-key").c_str());
}

bool logoutACP(Manager& m, const ReplyFn& reply, const std::string& reqId, const std::string& kind) {
  if (kind == "grok") {
    (void)runHelper(kind, "", kindExecutable(kind), {"logout"}, std::chrono::seconds(15));
    closeLoginWindow(m, kind);
    return true;
  }
  const ACPAgent* a = acpAgent(kind);
  std::string label = a ? std::string(a->label) : kind, product = a ? std::string(a->product) : kind;
  fail(reply, reqId, "%s 用的是这台电脑上 %s 自己的登录,要退出得在电脑上操作:打开终端运行「%s」,在它里面退出。",
       {label, product, kindExecutable(kind)});
  return false;
}

bool logoutEngine(Manager& m, const ReplyFn& reply, const std::string& reqId, const std::string& id) {
  if (id == "codex") {
    (void)runHelper(id, "", "codex", {"logout"}, std::chrono::seconds(10));
    closeLoginWindow(m, id);
  } else if (!logoutACP(m, reply, reqId, id)) {
    return false;
  }
  invalidateAccountEmail(m, id);
  announce(m, reply, reqId);
  return true;
}

bool clearMainAccountToken(Manager& m) {
  bool cleared = false;
  EngineBuilder build;
  std::shared_ptr<EngineRegistry> registry;
  {
    std::lock_guard l(m.accounts.mu);
    for (auto& i : m.accounts.instancesList)
      if (i.ID == "claude" && !i.Token.empty()) {
        i.Token.clear();
        cleared = true;
      }
    build = m.accounts.build;
    registry = m.accounts.registry;
    if (cleared) {
      if (auto s = SaveEngineInstances(m.storePath, m.accounts.instancesList); !s)
        base::logf("account claude: persist engines.json failed: {}", s.error().message());
    }
  }
  if (!cleared) return false;
  if (build && registry) {
    BuiltEngine e = build(EngineInstance{.ID = "claude", .Kind = "claude"});
    if (e.ok) registry->Register("claude", e.exec, e.caps, "");
  }
  return true;
}

void SetCurrentAccount(Manager& m, const ReplyFn& reply, const std::string& reqId, const std::string& given) {
  const std::string id = given.empty() ? "claude" : given;
  bool known = false;
  {
    std::lock_guard l(m.accounts.mu);
    known = id == "claude";
    for (const auto& i : m.accounts.instancesList) known = known || i.ID == id;
    if (known) {
      m.accounts.current = id;
      if (id == "claude") m.accounts.mainRemoved = false;
    }
  }
  if (!known) {
    if (!reqId.empty()) fail(reply, reqId, "未知账号");
    return;
  }
  m.saveAppConfig();
  writeCurrentAccountDirFile(m);
  announce(m, reply, reqId);
  if (accountUsageHooks().currentChanged) accountUsageHooks().currentChanged(m);
}

void RemoveAccount(Manager& m, const ReplyFn& reply, const std::string& reqId, const std::string& id) {
  if (id != "claude") return LogoutAccount(m, reply, reqId, id);
  if (m.accounts.currentAccountID() == "claude")
    return fail(reply, reqId, "当前账号不能删除:先把别的账号设为当前,再来删它。");
  auto [idle, running] = pinnedWindowIDs(m, "claude");
  if (!running.empty()) return fail(reply, reqId, "有个固定用这个账号的对话正在运行。等它跑完(或先打断它),再来删。");
  followCurrent(m, idle);
  closeLoginWindow(m, "claude");
  (void)clearMainAccountToken(m);
  m.accounts.setMainRemoved(true);
  invalidateAccountEmail(m, "claude");
  m.saveAppConfig();
  announce(m, reply, reqId);
}

namespace {

void cleanLeftover(Manager& m, const ReplyFn& reply, const std::string& reqId, const std::string& id,
                   const std::string& dir) {
  auto [idle, running] = pinnedWindowIDs(m, id);
  if (!running.empty()) return fail(reply, reqId, "有个用这个位置的对话正在运行。等它跑完(或先打断它),再来清理。");
  for (const auto& wid : idle) CloseWindow(m, wid, false);
  if (!m.accounts.beginSlotDelete(id)) return fail(reply, reqId, "这个残留槽正在清理中,稍等一下。");
  struct Unmark {
    Manager& m;
    const std::string& id;
    ~Unmark() { m.accounts.endSlotDelete(id); }
  } unmark{m, id};
  const std::string kind = id.substr(0, id.find('-'));
  if (auto s = rescueSlotData(dir, kind); !s) {
    base::logf("orphan {}: could not rescue session data under {} — refusing to delete it to avoid data loss: {}", id,
               dir, s.error().message());
    return fail(reply, reqId, "这个残留目录里还有聊天记录没能安全搬走,为避免丢失没有清理。稍后再试,或联系支持。");
  }
  if (int n = sessionFilesUnderDir(dir, kind); n >= 1) {
    base::logf("orphan {}: {} still holds {} session transcript(s) that were not moved — refusing to delete", id, dir, n);
    return fail(reply, reqId, "这个残留目录里还有 %d 份聊天记录没能搬走,为避免丢失没有清理。", {static_cast<int64_t>(n)});
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
  if (ec)
    return fail(reply, reqId,
                "删除残留账号目录失败(%s)—— 回到「AI 管理」最下面的「残留账号槽」,点那一行的「清理」再试。",
                {ec.message()});
  bool reset = false;
  {
    std::lock_guard l(m.accounts.mu);
    if (m.accounts.current == id) {
      m.accounts.current = "claude";
      reset = true;
    }
  }
  if (reset) writeCurrentAccountDirFile(m);
  invalidateAccountEmail(m, id);
  m.saveAppConfig();
  closeLoginWindow(m, id);
  dropAccountRoute(m, id);
  announce(m, reply, reqId);
}

void removeRegistered(Manager& m, const ReplyFn& reply, const std::string& reqId, const std::string& id) {
  if (isClaudeID(id)) followCurrent(m, pinnedWindowIDs(m, id).first);
  const std::string dir = m.accounts.accountDirFor(id);
  const std::string kind = m.accounts.accountKind(id);
  // Only the account's own slot folder is signed out and deleted; a hand-edited entry
  // naming another folder (the home, a shared one) leaves that folder as it is.
  const bool own = ownAccountDir(m, id, dir);
  // A key account's folder goes only once engines.json no longer names it: a kill between
  // the two leaves a slot folder without an entry (listed as left over), never an entry
  // whose key file is gone.
  const bool keyAccount = executor::IsACPKind(kind);
  if (!keyAccount && own) {
    if (kind == "codex") {
      (void)runHelper(id, dir, "codex", {"logout"}, std::chrono::seconds(10));
    } else if (m.accounts.accountToken(id).empty()) {
      (void)runHelper(id, dir, "claude", {"auth", "logout"}, std::chrono::seconds(10));
      ::unlink(base::path_join(dir, ".credentials.json").c_str());
    }
    auto rescued = rescueSlotData(dir, kind);
    int left = sessionFilesUnderDir(dir, kind);
    if (!rescued || left > 0) {
      base::logf("account {}: keeping directory {} (rescue err={}, {} transcript(s) left) — not deleting to avoid data loss",
                 id, dir, rescued ? std::string("<nil>") : rescued.error().message(), left);
    } else {
      std::error_code ec;
      fs::remove_all(dir, ec);
    }
  }
  bool reset = false;
  {
    std::lock_guard l(m.accounts.mu);
    auto& list = m.accounts.instancesList;
    list.erase(std::remove_if(list.begin(), list.end(), [&](const EngineInstance& i) { return i.ID == id; }), list.end());
    syncAccountKindsLocked(m);
    if (m.accounts.current == id) {
      m.accounts.current = "claude";
      reset = true;
    }
    if (auto s = SaveEngineInstances(m.storePath, list); !s)
      base::logf("account {}: persist engines.json failed: {}", id, s.error().message());
  }
  if (keyAccount && own) removeACPKeyAccount(dir);
  if (reset) writeCurrentAccountDirFile(m);
  invalidateAccountEmail(m, id);
  m.saveAppConfig();
  closeLoginWindow(m, id);
  dropAccountRoute(m, id);
  broadcastDeviceInfo(m);
  announce(m, reply, reqId);
}

}  // namespace

void LogoutAccount(Manager& m, const ReplyFn& reply, const std::string& reqId, const std::string& id) {
  static const std::regex idPattern("^[a-zA-Z0-9_-][a-zA-Z0-9._-]{0,63}$");
  if (id.empty()) return fail(reply, reqId, "主账号不能退出登录");
  if (!std::regex_match(id, idPattern)) return fail(reply, reqId, "这个账号已经不存在了");
  if (id == "claude") {
    if (!clearMainAccountToken(m)) return fail(reply, reqId, "主账号不能退出登录");
    invalidateAccountEmail(m, "claude");
    return announce(m, reply, reqId, true);
  }
  if (id == "codex" || executor::IsACPKind(id)) {
    (void)logoutEngine(m, reply, reqId, id);
    return;
  }
  if (auto [dir, ok] = orphanSlotDir(m, id); ok) return cleanLeftover(m, reply, reqId, id, dir);
  auto dash = id.find('-');
  if (dash != std::string::npos && dash + 1 < id.size() && !m.accounts.isRegistered(id)) {
    fail(reply, reqId, "这个残留目录已经不在了,列表已刷新。");
    m.broadcast(aiAccountsMsg(m, ""));
    return;
  }
  if (id == m.accounts.currentAccountID()) return fail(reply, reqId, "当前账号不能删除:先把别的账号设为当前,再来删它。");
  removeRegistered(m, reply, reqId, id);
}

}  // namespace zvt::window
