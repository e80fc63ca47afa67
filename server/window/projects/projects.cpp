/*
 * Answers two client requests: one for a new quick folder, one for the folders earlier Claude
 * sessions worked in. For the list, the project store is walked in name order, transcripts are
 * read until one names a working folder, and repeated folders are dropped before the rest are
 * sorted by age. Reading is bounded in lines and in bytes per line, so a huge transcript costs
 * limited memory. Unreadable folders and files count as empty and do not fail the request.
 */
#include "server/window/projects/projects.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <boost/json.hpp>
#include <cerrno>
#include <chrono>
#include <set>

#include "base/file.hpp"
#include "base/safe_path.hpp"
#include "server/protocol/frames.hpp"
#include "server/window/lifecycle/quickdir.hpp"

namespace zvt::window {

namespace {

constexpr int kLinesRead = 50;
// A longer line is skipped rather than held whole in memory.
constexpr size_t kLineCap = 1 << 20;

struct Entry {
  std::string name;
  bool dir = false;
  int64_t mtimeNs = 0;
};

std::vector<Entry> listSorted(const std::string& folder) {
  std::vector<Entry> out;
  DIR* d = ::opendir(folder.c_str());
  if (d == nullptr) return out;
  const int fd = ::dirfd(d);
  while (dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n == "." || n == "..") continue;
    Entry it;
    it.name = std::string(n);
    struct stat st {};
    // Flags of 0 follow symbolic links, so a link to a folder counts as a folder. If the stat
    // fails, the name stays listed as a non-folder with time 0.
    if (::fstatat(fd, e->d_name, &st, 0) == 0) {
      it.dir = S_ISDIR(st.st_mode);
      it.mtimeNs = int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    }
    out.push_back(std::move(it));
  }
  ::closedir(d);
  std::sort(out.begin(), out.end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });
  return out;
}

std::string cwdOfLine(std::string_view line) {
  if (line.empty()) return "";
  boost::system::error_code ec;
  auto v = boost::json::parse(line, ec);
  if (ec || !v.is_object()) return "";
  const auto* c = v.as_object().if_contains("cwd");
  return c != nullptr && c->is_string() ? std::string(c->get_string()) : "";
}

}  // namespace

std::string cwdFromJSONL(const std::string& file) {
  // A pipe planted among the transcripts must not hold the listing.
  base::Fd fd(::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) return "";
  struct stat st {};
  // The check is on the open descriptor, so it concerns the very file that is read below.
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return "";
  std::string line;
  bool overlong = false;
  int lines = 0;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    std::string_view chunk(buf, size_t(n));
    // A chunk can hold several lines and a line can span several chunks; `line` carries the
    // unfinished part into the next read.
    while (!chunk.empty()) {
      size_t nl = chunk.find('\n');
      std::string_view part = chunk.substr(0, nl);
      if (!overlong) {
        // Once over the cap, the rest of the line is discarded up to its newline, where the flag
        // is cleared again.
        if (line.size() + part.size() > kLineCap) {
          overlong = true;
          line.clear();
        } else {
          line.append(part);
        }
      }
      if (nl == std::string_view::npos) break;
      chunk.remove_prefix(nl + 1);
      if (!overlong) {
        if (auto cwd = cwdOfLine(line); !cwd.empty()) return cwd;
      }
      line.clear();
      overlong = false;
      // Blank, malformed and overlong lines count towards the limit too.
      if (++lines >= kLinesRead) return "";
    }
  }
  // The last line may lack a newline. After a closing newline `line` is empty and gives "".
  return overlong ? "" : cwdOfLine(line);
}

std::string projectCWD(const std::string& folder) {
  for (const auto& e : listSorted(folder)) {
    if (e.dir || !e.name.ends_with(".jsonl")) continue;
    if (auto cwd = cwdFromJSONL(base::path_join(folder, e.name)); !cwd.empty()) return cwd;
  }
  return "";
}

void QuickDir(const Manager& m, const ReplyFn& reply, const std::string& reqId) {
  auto dir = quickWindowDir(m, std::chrono::system_clock::now());
  protocol::Outbound f;
  f.reqId = reqId;
  if (!dir) {
    f.type = "error";
    f.message = dir.error().message();
  } else {
    f.type = "quickDir";
    f.path = *dir;
  }
  reply(f);
}

void ListProjects(const ReplyFn& reply, const std::string& reqId, const std::string& homeIn) {
  const std::string home = homeIn.empty() ? base::home_dir() : homeIn;
  if (home.empty()) return reply(protocol::ErrorK(reqId, "", "找不到用户目录"));
  const std::string store = base::path_join(home, ".claude/projects");
  struct Found {
    protocol::ProjectInfo info;
    int64_t mtimeNs;
  };
  std::vector<Found> found;
  std::set<std::string> seen;
  for (const auto& e : listSorted(store)) {
    if (!e.dir) continue;
    std::string cwd = projectCWD(base::path_join(store, e.name));
    // The first project folder in name order keeps a working folder, along with its own
    // modification time; later ones naming the same folder are dropped even if newer.
    if (cwd.empty() || !seen.insert(cwd).second) continue;
    protocol::ProjectInfo p;
    p.path = cwd;
    p.name = base::base_name(cwd);
    found.push_back({std::move(p), e.mtimeNs});
  }
  // Being stable, the sort leaves projects with equal times in name order.
  std::stable_sort(found.begin(), found.end(), [](const Found& a, const Found& b) { return a.mtimeNs > b.mtimeNs; });
  protocol::Outbound f;
  f.type = "projectList";
  f.reqId = reqId;
  for (auto& p : found) f.projects.push_back(std::move(p.info));
  reply(f);
}

}  // namespace zvt::window
