#include "server/window/accounts/runtime/install.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <regex>
#include <system_error>
#include <thread>

#include <boost/json.hpp>
#include <curl/curl.h>

#include "base/file.hpp"
#include "base/log.hpp"
#include "base/process.hpp"
#include "base/strings.hpp"
#include "server/executor/caps.hpp"
#include "server/executor/helper.hpp"
#include "server/protocol/frames.hpp"
#include "server/window/accounts/runtime/accounts.hpp"
#include "server/window/accounts/runtime/binpath.hpp"
#include "server/window/accounts/runtime/list.hpp"
#include "server/window/accounts/runtime/runtime.hpp"

namespace zvt::window {

namespace {

std::string homeFolder() {
  std::string h = base::home_dir();
  if (h.empty() && ::geteuid() == 0) h = "/root";
  return h;
}

// One install step: its combined output on failure, nothing on success.
std::optional<std::string> step(std::vector<std::string> argv, bool addHome) {
  base::Environ env = base::Environ::current();
  if (addHome && !env.has("HOME"))
    if (std::string h = homeFolder(); !h.empty()) env.set("HOME", h);
  auto out = executor::runProgram(std::move(argv), std::chrono::minutes(15), std::move(env));
  if (!out) return out.error().message();
  if (out->status.ok()) return std::nullopt;
  std::string text(base::trim_space(out->out + out->err));
  if (text.empty()) text = "exit status " + std::to_string(out->status.code);
  return text;
}

bool loopbackURL(const std::string& url) {
  for (const char* p : {"http://127.0.0.1:", "http://127.0.0.1/", "http://localhost:", "http://localhost/", "http://[::1]"})
    if (url.starts_with(p)) return true;
  return false;
}

// npm install -g, then into ~/.local; never with sudo.
std::optional<std::string> npmSteps(const std::string& pkg, std::vector<std::string>& outputs, bool addHome) {
  if (auto o = step({"npm", "install", "-g", pkg}, addHome); !o) return std::nullopt;
  else outputs.push_back(*o);
  if (std::string h = homeFolder(); !h.empty()) {
    if (auto o = step({"npm", "install", "-g", "--prefix", base::path_join(h, ".local"), pkg}, addHome); !o)
      return std::nullopt;
    else outputs.push_back(*o);
  }
  return std::string("failed");
}

size_t collect(char* data, size_t size, size_t n, void* user) {
  auto* s = static_cast<std::string*>(user);
  if (s->size() > (1u << 20)) return 0;
  s->append(data, size * n);
  return size * n;
}

bool isExecutableFile(const std::string& p) {
  struct stat st{};
  return ::stat(p.c_str(), &st) == 0 && !S_ISDIR(st.st_mode) && (st.st_mode & 0111) != 0;
}

}  // namespace

std::string enginePackage(std::string_view kind) {
  if (kind == "claude") return "@anthropic-ai/claude-code";
  if (kind == "codex") return "@openai/codex";
  if (kind == "copilot") return "@github/copilot";
  return {};
}

std::string versionFromOutput(const std::string& output) {
  static const std::regex ver("^v?\\d+\\.\\d+");
  std::string word;
  for (char c : output + " ") {
    if (std::isspace(static_cast<unsigned char>(c)) == 0) {
      word += c;
      continue;
    }
    if (!word.empty() && std::regex_search(word, ver)) return word[0] == 'v' ? word.substr(1) : word;
    word.clear();
  }
  auto lines = base::split(output, '\n');
  return lines.empty() ? std::string() : std::string(base::trim_space(lines.front()));
}

std::string engineLocalVersion(std::string_view kind) {
  if (!isKnownEngineKind(kind)) return {};
  auto out = executor::runProgram({kindExecutable(kind), "--version"}, std::chrono::seconds(8));
  if (!out || !out->status.ok()) return {};
  return versionFromOutput(out->out + out->err);
}

std::string npmLatestVersion(const std::string& package) {
  const std::string base = accountSettings().npmRegistry;
  if (package.empty() || base.empty()) return {};
  CURL* curl = curl_easy_init();
  if (curl == nullptr) return {};
  char* esc = curl_easy_escape(curl, package.c_str(), static_cast<int>(package.size()));
  std::string url = base;
  if (!url.ends_with("/")) url += "/";
  url += esc != nullptr ? esc : "";
  url += "/latest";
  curl_free(esc);
  std::string body;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 6000L);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
  CURLcode rc = curl_easy_perform(curl);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(curl);
  if (rc != CURLE_OK || status != 200) return {};
  std::error_code ec;
  auto v = boost::json::parse(body, ec);
  if (ec || !v.is_object()) return {};
  const auto* ver = v.as_object().if_contains("version");
  return ver != nullptr && ver->is_string() ? std::string(ver->as_string()) : std::string();
}

void CheckEngineUpdate(Manager&, const ReplyFn& reply, const std::string& reqId, const std::string& engine) {
  const std::string kind = engine.empty() ? "claude" : engine;
  protocol::Outbound f;
  f.type = "engineUpdateInfo";
  f.reqId = reqId;
  f.engine = kind;
  f.serverVersion = engineLocalVersion(kind);
  f.latestVersion = npmLatestVersion(enginePackage(kind));
  reply(f);
}

void engineProgress(Manager& m, const std::string& kind, int64_t pct, const std::string& key, i18n::Args args) {
  m.broadcast(protocol::EngineInstallProgressK(kind, pct, key, std::move(args)));
}

std::function<void()> progressHeartbeat(Manager& m, const std::string& kind, int64_t start, int64_t end,
                                        const std::string& key) {
  struct Beat {
    std::mutex mu;
    std::condition_variable cv;
    bool stopped = false;
    std::thread t;
  };
  auto b = std::make_shared<Beat>();
  const auto every = accountSettings().heartbeatEvery;
  try {
    b->t = std::thread([&m, b, kind, start, end, key, every] {
      int64_t v = start;
      std::unique_lock l(b->mu);
      while (!b->cv.wait_for(l, every, [&] { return b->stopped; })) {
        if (v >= end) continue;
        ++v;
        // Sent under the beat's lock, so no tick follows the stop.
        engineProgress(m, kind, v, key);
      }
    });
  } catch (const std::system_error&) {
    // No thread for the ticks: the install goes on without them.
  }
  return [b] {
    {
      std::lock_guard l(b->mu);
      if (b->stopped) return;
      b->stopped = true;
    }
    b->cv.notify_all();
    if (b->t.joinable()) b->t.join();
  };
}

std::string tailLines(const std::string& text, int n) {
  std::vector<std::string> lines;
  for (auto line : base::split(base::trim_space(text), '\n')) {
    std::string_view l = base::trim_space(line);
    if (!l.empty()) lines.emplace_back(l);
  }
  std::string out;
  for (size_t i = lines.size() > static_cast<size_t>(n) ? lines.size() - n : 0; i < lines.size(); ++i) {
    if (!out.empty()) out += " | ";
    out += lines[i];
  }
  return out;
}

namespace {

std::string withTail(std::string hint, const std::vector<std::string>& outputs) {
  std::string all;
  for (const auto& o : outputs) all += o + "\n";
  if (std::string t = tailLines(all, 2); !t.empty()) hint += " [" + t + "]";
  return hint;
}

std::string configuredScript(const std::string& kind) {
  auto& s = accountSettings().installScripts;
  auto it = s.find(kind);
  return it == s.end() ? std::string() : it->second;
}

}  // namespace

std::string allowedInstallScript(const std::string& kind) {
  if (!accountSettings().allowInstallScripts) return {};
  std::string url = configuredScript(kind);
  if (url.starts_with("https://") || loopbackURL(url)) return url;
  return {};
}

base::Error scriptInstallError(const std::string& kind, const std::vector<std::string>& outputs) {
  std::string url = configuredScript(kind);
  if (!url.empty()) {
    std::string c = "curl -fsSL " + url + " | bash";
    return base::Error(withTail("自动安装未成功,请在电脑上手动运行: " + c + " | auto-install failed — run manually: " + c, outputs));
  }
  return base::Error(withTail(
      "这个引擎还不能在这种系统上一键安装,请照它官网的说明在电脑上安装 | one-tap install is not available for this engine on this system — install it by hand",
      outputs));
}

base::Error classifyInstallError(const std::string& package, const std::vector<std::string>& outputs) {
  const std::string c = "npm i -g " + package;
  std::string all;
  for (const auto& o : outputs) all += base::ascii_lower(o) + "\n";
  auto has = [&](std::initializer_list<const char*> words) {
    for (const char* w : words)
      if (all.find(w) != std::string::npos) return true;
    return false;
  };
  std::string hint;
  if (has({"executable file not found", "command not found", "npm: not found"}))
    hint = "未检测到 Node.js,请先在电脑上安装 Node 或手动运行: " + c + " | Node.js not found — install Node or run: " + c;
  else if (has({"eacces", "permission denied", "rejected by your operating system"}))
    hint = "npm 全局目录无写入权限,请在电脑上运行: " + c + " --prefix ~/.local" + " | npm global dir not writable — run: " + c +
           " --prefix ~/.local";
  else if (has({"etimedout", "econnreset", "enetunreach", "eai_again", "enotfound", "npm err! network"}))
    hint = "网络异常,请检查电脑网络后重试或手动运行: " + c + " | network error — check the computer's connection or run: " + c;
  else
    hint = "自动安装未成功,请在电脑上手动运行: " + c + " | auto-install failed — run manually: " + c;
  return base::Error(withTail(hint, outputs));
}

base::Status installEngineCLI(const std::string& kind, const std::string& package) {
  std::vector<std::string> outputs;
  if (!package.empty()) {
    if (!npmSteps(package, outputs, true)) return {};
  }
  if (std::string url = allowedInstallScript(kind); !url.empty()) {
    auto o = step({"bash", "-c", "set -o pipefail; curl -fsSL " + url + " | bash"}, true);
    if (!o) return {};
    outputs.push_back(*o);
  }
  if (package.empty()) return base::Fail(scriptInstallError(kind, outputs));
  return base::Fail(classifyInstallError(package, outputs));
}

base::Status upgradeEngineCLI(const std::string& kind, const std::string& package) {
  std::vector<std::string> outputs;
  if (kind == "claude") {
    auto o = step({"claude", "update"}, false);
    if (!o) return {};
    outputs.push_back(*o);
  }
  if (!package.empty()) {
    if (!npmSteps(package + "@latest", outputs, false)) return {};
  }
  if (std::string url = allowedInstallScript(kind); !url.empty() && kind != "claude") {
    auto o = step({"bash", "-c", "set -o pipefail; curl -fsSL " + url + " | bash"}, false);
    if (!o) return {};
    outputs.push_back(*o);
  }
  if (package.empty()) return base::Fail(scriptInstallError(kind, outputs));
  return base::Fail(classifyInstallError(package, outputs));
}

bool registerKindEngine(Manager& m, const std::string& kind) {
  if (kind != "codex" && !executor::IsACPKind(kind)) return false;
  EngineBuilder build;
  std::shared_ptr<EngineRegistry> registry;
  {
    std::lock_guard l(m.accounts.mu);
    build = m.accounts.build;
    registry = m.accounts.registry;
  }
  if (!build || !registry || registry->Enabled(kind)) return false;
  BuiltEngine e = build(EngineInstance{.ID = kind, .Kind = kind});
  if (!e.ok) return false;
  registry->Register(kind, e.exec, e.caps, kind == "codex" ? "" : kindLabel(kind));
  return true;
}

std::pair<std::string, std::vector<std::string>> huntEngineBinary(const std::string& exe) {
  std::vector<std::string> tried;
  if (std::string h = base::home_dir(); !h.empty())
    for (const char* d : {".local/bin", ".npm-global/bin", ".claude/local", "bin"})
      tried.push_back(base::path_join(base::path_join(h, d), exe));
  for (const char* d : {"/root/.local/bin/", "/root/.claude/local/", "/opt/homebrew/bin/"}) tried.push_back(d + exe);
  if (auto out = executor::runProgram({"npm", "prefix", "-g"}, std::chrono::seconds(8)); out && out->status.ok())
    if (std::string p(base::trim_space(out->out)); !p.empty()) tried.push_back(base::path_join(base::path_join(p, "bin"), exe));
  for (const auto& c : tried)
    if (isExecutableFile(c)) return {c, tried};
  return {"", tried};
}

std::function<void(Manager&)>& deviceInfoHook() {
  static std::function<void(Manager&)> fn;
  return fn;
}

namespace {

void broadcastDeviceInfoHook(Manager& m) {
  if (auto& f = deviceInfoHook()) f(m);
}

void runEngineInstall(Manager& m, const ReplyFn& reply, const std::string& reqId, const std::string& kind,
                      const std::string& package, bool installed) {
  std::string before;
  base::Status result;
  if (installed) {
    before = engineLocalVersion(kind);
    engineProgress(m, kind, 5, "正在准备更新…");
    engineProgress(m, kind, 25, "正在下载并安装最新版…");
    auto stop = progressHeartbeat(m, kind, 25, 78, "正在下载并安装最新版…");
    result = upgradeEngineCLI(kind, package);
    stop();
  } else {
    engineProgress(m, kind, 10, "正在下载并安装…");
    auto stop = progressHeartbeat(m, kind, 10, 78, "正在下载并安装…");
    result = installEngineCLI(kind, package);
    stop();
  }
  if (result) engineProgress(m, kind, 85, "正在验证安装…");
  {
    std::lock_guard l(m.accounts.mu);
    m.accounts.installing.erase(kind);
  }
  const std::string exe = kindExecutable(kind);
  if (result) {
    EnsureUserBinPath();
    if (!base::look_path(exe)) {
      auto [found, tried] = huntEngineBinary(exe);
      if (!found.empty()) {
        const std::string dest = "/usr/local/bin/" + exe;
        struct stat st{};
        bool placed = false;
        // Only a missing entry or a link is replaced; a real program there stays.
        bool free = ::lstat(dest.c_str(), &st) != 0 || S_ISLNK(st.st_mode);
        if (free) {
          ::unlink(dest.c_str());
          placed = ::symlink(found.c_str(), dest.c_str()) == 0;
        }
        if (!placed) {
          const char* p = ::getenv("PATH");
          std::string path = base::dir_name(found) + (p != nullptr && *p != '\0' ? std::string(":") + p : "");
          ::setenv("PATH", path.c_str(), 1);
        }
      }
      if (!base::look_path(exe)) {
        std::string list;
        for (const auto& t : tried) list += (list.empty() ? "" : " ") + t;
        result = base::Fail(base::Error("installer finished but " + exe + " is not in PATH; checked: " + list));
      }
    }
  }
  if (!result) {
    const std::string text = result.error().message();
    engineProgress(m, kind, 100, installed ? "更新失败:%s" : "安装失败:%s", {text});
    reply(protocol::ErrorK(reqId, "", "安装失败:%s", {text}));
    m.broadcast(aiAccountsMsg(m, ""));
    return;
  }
  const std::string v = engineLocalVersion(kind);
  auto f = protocol::EngineInstallProgressK(kind, 100, "安装完成(%s)", {v});
  if (installed && !v.empty() && v == before) f = protocol::EngineInstallProgressK(kind, 100, "已是最新版(%s)", {v});
  else if (installed && !v.empty() && !before.empty())
    f = protocol::EngineInstallProgressK(kind, 100, "已更新:%s → %s", {before, v});
  f.ok = true;
  f.serverVersion = v;
  m.broadcast(f);
  registerKindEngine(m, kind);
  m.broadcast(aiAccountsMsg(m, ""));
  broadcastDeviceInfoHook(m);
}

}  // namespace

void InstallEngine(Manager& m, const ReplyFn& reply, const std::string& reqId, const std::string& kind) {
  if (!isKnownEngineKind(kind)) return reply(protocol::ErrorK(reqId, "", "未知引擎"));
  const std::string package = enginePackage(kind);
  const bool installed = engineCLIInstalled(kind);
  if (installed) registerKindEngine(m, kind);
  bool running;
  {
    std::lock_guard l(m.accounts.mu);
    running = !m.accounts.installing.insert(kind).second;
  }
  // A second request while one runs only gets the list, which shows it running.
  if (running) return reply(aiAccountsMsg(m, reqId));
  m.broadcast(aiAccountsMsg(m, ""));
  if (m.runDetached([&m, reply, reqId, kind, package, installed] { runEngineInstall(m, reply, reqId, kind, package, installed); }))
    return;
  // No thread for the install: refused, and the list no longer shows it running.
  {
    std::lock_guard l(m.accounts.mu);
    m.accounts.installing.erase(kind);
  }
  m.broadcast(aiAccountsMsg(m, ""));
  reply(protocol::ErrorK(reqId, "", "安装失败:%s", {std::string("no thread could be started")}));
}

}  // namespace zvt::window
