// Sign-in failure reports in logs/: what the sign-in command printed, with secrets masked,
// so that a failed sign-in can be looked into afterwards.
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <ctime>

#include <fmt/format.h>

#include "base/file.hpp"
#include "base/strings.hpp"
#include "server/window/accounts/runtime/logintext.hpp"
#include "server/i18n/translate.hpp"
#include "server/protocol/frames.hpp"
#include "server/window/accounts/signin.hpp"

namespace zvt::window {

namespace {

std::string isoNow() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  ::localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  long off = tm.tm_gmtoff;
  if (off == 0) return std::string(buf) + "Z";
  char sign = off < 0 ? '-' : '+';
  off = off < 0 ? -off : off;
  return fmt::format("{}{}{:02}:{:02}", buf, sign, off / 3600, (off % 3600) / 60);
}

std::string datedName(const std::string& base) {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  ::localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%d-%H%M%S", &tm);
  return base + "-" + buf + ".log";
}

}  // namespace

void pruneOldLogs(const std::string& dir, const std::string& prefix, size_t keep) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return;
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (!name.starts_with(prefix)) continue;
    struct stat st{};
    if (::lstat(base::path_join(dir, name).c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
    names.push_back(name);
  }
  ::closedir(d);
  if (names.size() <= keep) return;
  std::sort(names.begin(), names.end());
  for (size_t i = 0; i + keep < names.size(); ++i) ::unlink(base::path_join(dir, names[i]).c_str());
}

protocol::Outbound loginNoURLFrame(const std::string& reqId, const pendingLogin& login) {
  const int64_t n = login.forensics().nbytes;
  if (n == 0)
    return protocol::ErrorK(reqId, "",
                            "登录程序起来了,但一个字节都没输出。多半是它没装好、或者被安全软件挡住了 —— "
                            "取证日志:.kiln-gate/logs/account-login-nourl.log");
  if (n >= 200)
    return protocol::ErrorK(reqId, "",
                            "登录程序输出了 %d 字节但没有登录链接,可能是它先要求选登录方式或报了错。"
                            "取证日志:.kiln-gate/logs/account-login-nourl.log",
                            {n});
  return protocol::ErrorK(reqId, "",
                          "登录程序只输出了终端初始化序列(%d 字节),没打印登录链接。"
                          "取证日志:.kiln-gate/logs/account-login-nourl.log",
                          {n});
}

std::string loginNoURLMessage(const pendingLogin& login) {
  protocol::Outbound f = loginNoURLFrame("", login);
  return i18n::T("zh", f.MsgKey, f.MsgArgs);
}

void dumpLoginFailure(const std::string& storePath, const std::string& nameIn, const pendingLogin& login) {
  if (storePath.empty()) return;
  const std::string dir = base::path_join(base::dir_name(storePath), "logs");
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return;
  const std::string raw = maskSecrets(login.output(), signInSettings().tokenPrefix, login.submitted);
  const std::string readable = stripEscapes(raw);
  LoginForensics f = login.forensics();
  std::string chunks;
  for (size_t i = 0; i < f.chunks.size(); ++i) chunks += (i ? ", " : "") + f.chunks[i];
  std::string report = fmt::format("time: {}\naccount: {}\ncmdline: {}\nconfig dir: {}\nfinished: {}\n", isoNow(),
                                   login.id, login.cmdline, login.dir, login.ended() ? "true" : "false");
  report += fmt::format("bytes read: {}\nfirst byte: {}\nchunks: {}\n", f.nbytes,
                        f.gotByte ? fmt::format("{}ms", f.firstByte.count()) : std::string("(从未收到任何字节)"),
                        chunks);
  report += "\n----- raw pty bytes (masked, %q) -----\n" + base::quote(raw) + "\n";
  report += "\n----- raw pty bytes (hex) -----\n" + hexDump(raw) + "\n";
  report += "\n----- readable (all escapes stripped) -----\n" + readable + "\n";
  const std::string name = nameIn.empty() ? "account-login-fail.log" : nameIn;
  const std::string base = name.ends_with(".log") ? name.substr(0, name.size() - 4) : name;
  (void)base::write_file_atomic(base::path_join(dir, datedName(base)), report, 0600);
  pruneOldLogs(dir, base + "-", 5);
  (void)base::write_file_atomic(base::path_join(dir, name), report, 0600);
}

}  // namespace zvt::window
