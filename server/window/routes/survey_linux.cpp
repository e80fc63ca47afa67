// The survey on Linux: listening sockets from <root>/net/tcp{,6}, their owners through the
// descriptors in <root>/<pid>/fd, names from comm and cmdline, socket paths from net/unix.
#include <dirent.h>
#include <unistd.h>

#include <map>
#include <set>

#include "base/file.hpp"
#include "base/strings.hpp"
#include "server/window/routes/survey.hpp"

namespace zvt::window::routes {

namespace {

// Bounds for one read: 16 MiB for a socket listing, 4096 bytes for a line of it, 64 KiB for comm
// or cmdline. A listing past its bound is an error, while an overlong line is skipped.
constexpr size_t kNetListingMax = size_t{16} << 20;
constexpr size_t kLineMax = 4096;
constexpr size_t kProcSmallMax = size_t{64} << 10;

// The whole listing, or an error when it cannot be read or went past the bound.
base::Result<std::string> listing(const std::string& path) {
  auto h = base::read_placed_head(path, kNetListingMax);
  if (!h) return base::Fail(h.error());
  // Reading just the head would drop sockets without a sign of it, so a cut listing is refused as
  // a whole.
  if (h->cut) return base::Fail(ErrCannotSurvey, path + ": too long");
  return std::move(h->data);
}

// The views handed to f point into text, so f must copy what it keeps. A last line without a
// newline is still delivered.
template <typename F>
void eachLine(std::string_view text, F&& f) {
  size_t i = 0;
  while (i < text.size()) {
    size_t j = text.find('\n', i);
    if (j == std::string_view::npos) j = text.size();
    if (j - i <= kLineMax) f(text.substr(i, j - i));
    i = j + 1;
  }
}

std::vector<std::string_view> fields(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
    size_t j = i;
    while (j < s.size() && s[j] != ' ' && s[j] != '\t') ++j;
    if (j > i) out.push_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

bool allDigits(std::string_view s) {
  // Nineteen digits fit a 64-bit unsigned long, so std::stoul on an accepted string cannot throw.
  return !s.empty() && s.size() <= 19 && s.find_first_not_of("0123456789") == std::string_view::npos;
}

// Listening sockets of one listing: inode → port. False when the listing is not one.
bool readTCP(const std::string& path, std::map<unsigned long, int>& out) {
  auto text = listing(path);
  if (!text) return false;
  bool header = false;
  eachLine(*text, [&](std::string_view line) {
    auto f = fields(line);
    if (!header) {
      // Rows count only after a recognised header; without one, readTCP returns false and adds
      // nothing.
      header = f.size() >= 10 && f[0] == "sl" && f[1] == "local_address";
      return;
    }
    // 0A is the kernel's code for LISTEN. The row "0: 0100007F:1F9B 00000000:0000 0A ... 111 1"
    // has its state in f[3] and its inode in f[9]; the header has more fields because rows join
    // some columns with a colon.
    if (f.size() < 10 || f[3] != "0A") return;
    auto colon = f[1].rfind(':');
    if (colon == std::string_view::npos) return;
    std::string hex(f[1].substr(colon + 1));
    // Four hex digits keep the port within 65535: 1F9B becomes 8091.
    if (hex.empty() || hex.size() > 4 || hex.find_first_not_of("0123456789ABCDEFabcdef") != std::string::npos) return;
    if (!allDigits(f[9])) return;
    int port = static_cast<int>(std::stoul(hex, nullptr, 16));
    unsigned long inode = std::stoul(std::string(f[9]));
    if (port > 0) out.emplace(inode, port);
  });
  return header;
}

std::string small(const std::string& path) {
  auto h = base::read_placed_head(path, kProcSmallMax);
  return h ? std::move(h->data) : std::string();
}

}  // namespace

base::Result<std::vector<listener>> procListeners(const std::string& root) {
  std::map<unsigned long, int> byInode;
  // Both listings are read before the test, since one alone is enough: a system without IPv6 has
  // no tcp6.
  const bool v4 = readTCP(root + "/net/tcp", byInode);
  const bool v6 = readTCP(root + "/net/tcp6", byInode);
  if (!v4 && !v6) return base::Fail(ErrCannotSurvey, ErrCannotSurvey.name);

  // Owners: the processes holding a descriptor on each listening socket.
  std::map<unsigned long, pid_t> owner;
  if (DIR* d = opendir(root.c_str())) {
    while (dirent* e = readdir(d)) {
      if (!allDigits(e->d_name)) continue;
      const std::string fdDir = root + "/" + e->d_name + "/fd";
      DIR* fds = opendir(fdDir.c_str());
      // The fd folder of another user's process usually cannot be opened, and a process may end
      // meanwhile. Its sockets then stay without an owner.
      if (!fds) continue;
      while (dirent* fe = readdir(fds)) {
        if (fe->d_name[0] == '.') continue;
        char buf[64];
        ssize_t n = readlink((fdDir + "/" + fe->d_name).c_str(), buf, sizeof buf - 1);
        // "socket:[" and "]" make nine characters, so a shorter or failed read holds no inode, and
        // the substr length below stays positive.
        if (n <= 9) continue;
        std::string_view link(buf, static_cast<size_t>(n));
        if (!link.starts_with("socket:[") || link.back() != ']') continue;
        // For "socket:[111]", twelve characters long, this takes three from position 8: 111.
        auto num = link.substr(8, link.size() - 9);
        if (!allDigits(num)) continue;
        unsigned long inode = std::stoul(std::string(num));
        // When several processes share a socket, the first one found is kept.
        if (byInode.count(inode)) owner.emplace(inode, static_cast<pid_t>(std::stol(e->d_name)));
      }
      closedir(fds);
    }
    closedir(d);
  }

  std::vector<listener> out;
  std::set<std::pair<int, pid_t>> seen;
  for (const auto& [inode, port] : byInode) {
    listener l;
    l.port = port;
    auto it = owner.find(inode);
    // A listener without a visible owner is kept and marked, so that the caller can judge it
    // instead of missing it.
    if (it == owner.end()) {
      l.ownerHidden = true;
    } else {
      l.pid = it->second;
      l.name = std::string(base::trim_space(small(root + "/" + std::to_string(l.pid) + "/comm")));
    }
    // One process listening on the same port over IPv4 and IPv6 has two inodes but gives one
    // entry.
    if (seen.emplace(l.port, l.pid).second) out.push_back(std::move(l));
  }
  return out;
}

base::Result<std::vector<std::string>> procUnixSockets(const std::string& root) {
  auto text = listing(root + "/net/unix");
  if (!text) return base::Fail(ErrCannotSurvey, ErrCannotSurvey.name);
  std::vector<std::string> out;
  std::set<std::string> seen;
  bool header = false;
  eachLine(*text, [&](std::string_view line) {
    if (!header) {
      header = line.find("RefCount") != std::string_view::npos;
      return;
    }
    // Seven columns, then the path (which may hold blanks).
    std::string_view rest = line;
    // Each pass drops one column. An unnamed socket ends at the seventh, where no blank follows,
    // and is skipped.
    for (int i = 0; i < 7; ++i) {
      while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
      auto b = rest.find(' ');
      if (b == std::string_view::npos) return;
      rest = rest.substr(b);
    }
    std::string p(base::trim_space(rest));
    // Abstract sockets are listed with a leading @ and so fail this test.
    if (p.starts_with("/") && seen.insert(p).second) out.push_back(std::move(p));
  });
  if (!header) return base::Fail(ErrCannotSurvey, ErrCannotSurvey.name);
  return out;
}

std::map<pid_t, std::string> procCommandLines(const std::string& root, const std::vector<pid_t>& pids) {
  std::map<pid_t, std::string> out;
  for (pid_t pid : pids) {
    if (pid <= 0) continue;
    // Arguments are separated by null bytes. Trailing ones go first so that they don't turn into
    // blanks: "node\0server.js\0" becomes "node server.js".
    std::string raw = small(root + "/" + std::to_string(pid) + "/cmdline");
    while (!raw.empty() && raw.back() == '\0') raw.pop_back();
    for (char& ch : raw)
      if (ch == '\0') ch = ' ';
    // A process that has gone or has no command line gets no entry, so callers must look a pid up
    // before using it.
    if (!raw.empty()) out.emplace(pid, std::move(raw));
  }
  return out;
}

}  // namespace zvt::window::routes
