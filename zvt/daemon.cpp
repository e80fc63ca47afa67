#include "zvt/daemon.hpp"

#include <openssl/rand.h>
#include <openssl/sha.h>
#include <sys/stat.h>

#include <chrono>

#include <fmt/format.h>

#include "base/file.hpp"
#include "base/process.hpp"
#include "base/strings.hpp"

namespace zvt::cli {

namespace {

std::string hex(const unsigned char* p, size_t n) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < n; ++i) out += kHex[p[i] >> 4], out += kHex[p[i] & 15];
  return out;
}

// The port part of host:port, or empty when the text does not split.
std::pair<std::string, std::string> split_addr(const std::string& a, bool* ok) {
  *ok = false;
  if (!a.empty() && a[0] == '[') {
    size_t end = a.find("]:");
    if (end == std::string::npos) return {};
    *ok = true;
    return {a.substr(1, end - 1), a.substr(end + 2)};
  }
  size_t c = a.rfind(':');
  if (c == std::string::npos || a.find(':') != c) return {};
  *ok = true;
  return {a.substr(0, c), a.substr(c + 1)};
}

}  // namespace

std::string hookSocketPath(const Config& c) {
  bool ok = false;
  auto [host, port] = split_addr(c.Addr, &ok);
  if (!ok || port.empty()) port = "7280";
  std::string dir = c.StatePath.empty() ? "." : base::dir_name(c.StatePath);
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(dir.data()), dir.size(), d);
  return "/tmp/tarn-hook-" + port + "-" + hex(d, 4) + ".sock";
}

std::string findClaudeBin(const std::string& setting) {
  if (!setting.empty() && setting[0] == '/') return setting;
  if (auto p = base::look_path(setting.empty() ? "claude" : setting)) return *p;
  const std::string home = base::home_dir();
  std::vector<std::string> places;
  if (!home.empty()) places = {home + "/.local/bin/claude", home + "/.claude/local/claude"};
  places.push_back("/opt/homebrew/bin/claude");
  places.push_back("/usr/local/bin/claude");
  if (!home.empty()) {
    places.push_back(home + "/.npm-global/bin/claude");
    places.push_back(home + "/.bun/bin/claude");
  }
  for (const auto& p : places) {
    struct stat st{};
    if (::stat(p.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) return p;
  }
  return setting;
}

std::string insecureListenAddr(const std::string& addr) {
  bool ok = false;
  auto [host, port] = split_addr(addr, &ok);
  if (ok && (host == "0.0.0.0" || host == "::" || host.empty())) return "127.0.0.1:" + port;
  return addr;
}

std::string pingID(const std::string& room) {
  if (room.empty()) return "";
  std::string in = "zvt-ping-v1:" + room;
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(in.data()), in.size(), d);
  return hex(d, 8);
}

std::string randomHex(size_t n) {
  std::vector<unsigned char> buf(n);
  if (RAND_bytes(buf.data(), static_cast<int>(n)) != 1) {
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch());
    return fmt::format("{:x}", ns.count());
  }
  return hex(buf.data(), n);
}

UpdateChoice chooseUpdateChannel(const Config& c, const std::string& label, const UpdateFacts& f) {
  if (!c.AutoUpdate) return {"", "turned off (-auto-update=false or ZVT_AUTO_UPDATE=0)"};
  if (label.empty()) return {"", "development build"};
  if (f.appManaged) return {"", "managed by the Orvane desktop app, which updates itself"};
  if (!c.Instance.empty()) return {"", "secondary instance (-instance " + c.Instance + ")"};
  if (f.sourceCheckout) return {"", "running from a source checkout"};
  if (f.replaceable) return {f.viaNpm ? "npm" : "installer", ""};
  return {"", f.reason.empty() ? "cannot replace the binary without a password" : f.reason};
}

base::Status RunDaemon(Config&, const std::vector<std::string>&) {
  return base::Failf("server mode is not available yet in this build");
}

}  // namespace zvt::cli
