// groups.json: reading it once, repairing what was read, and the coalescing save task.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <thread>

#include "base/file.hpp"
#include "base/log.hpp"
#include "base/timer.hpp"
#include "base/workers.hpp"
#include "server/group/group.hpp"
#include "server/protocol/decode.hpp"

namespace zvt::group {

namespace {

// Renames without replacing an existing file.
int renameNoReplace(const char* from, const char* to) {
  return ::renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE);
}

base::Status writeAtomic(const std::string& path, const std::string& bytes) {
  ZVT_TRYV(base::make_dirs(base::dir_name(path), 0755));
  // The file holds whole chats: the temporary file is owner-only from its first moment. Its
  // name is base's own, so the start's sweep takes what a crash left.
  return base::write_file_atomic(path, bytes, 0600);
}

// The temporary files of earlier versions (".groups-XXXXXX.tmp"), which no sweep knew.
void removeOldTemps(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return;
  const uid_t me = ::geteuid();
  while (dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n.size() != std::string_view(".groups-XXXXXX.tmp").size() || !n.starts_with(".groups-") || !n.ends_with(".tmp"))
      continue;
    struct stat st{};
    if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) || st.st_uid != me)
      continue;
    ::unlinkat(::dirfd(d), e->d_name, 0);
  }
  ::closedir(d);
}

}  // namespace

std::function<int(const char*, const char*)> renameFile = renameNoReplace;

std::string encodeState(const stateFile& s) {
  std::string out;
  base::JsonWriter w(out, "  ");
  protocol::Encoder e{w, {}};
  protocol::encode_value(e, s);
  if (!e.fault.empty()) protocol::report_encode_fault(stateFile::kName, e.fault);
  return out;
}

base::Result<stateFile> decodeState(std::string_view text) { return protocol::parse_record<stateFile>(text); }

namespace {

void cleanJobs(std::vector<job>& jobs) {
  std::erase_if(jobs, [](const job& j) { return j.ID.empty() || j.MemberID.empty(); });
}

int64_t clampInt(int64_t v, int64_t lo, int64_t def, int64_t hi) {
  if (v < lo) return def;
  return v > hi ? hi : v;
}

void normalize(groupRec& g) {
  std::erase_if(g.Members, [](const memberRec& mb) { return mb.ID.empty(); });
  // A null message decodes as an empty record.
  std::erase_if(g.Msgs, [](const msgRec& m) { return m.ID.empty() && m.Seq == 0 && m.Kind.empty(); });
  int64_t high = 0;
  for (const auto& m : g.Msgs) high = std::max(high, m.Seq);
  cleanJobs(g.Queue);
  cleanJobs(g.Out);
  g.MaxBusy = clampInt(g.MaxBusy, 1, 3, 20);
  g.ChainLimit = clampInt(g.ChainLimit, 1, 20, 200);
  if (high >= g.NextSeq) g.NextSeq = high + 1;
  if (g.NextSeq < 1) g.NextSeq = 1;
  g.sent = g.NextSeq - 1;
}

}  // namespace

void Manager::load() {
  if (path_.empty()) return;
  removeOldTemps(base::dir_name(path_));
  auto text = base::read_placed(path_, base::kStateFileMax);
  if (!text) {
    if (text.error().is(base::ErrNotExist)) return;
    setAside("unreadable", text.error().message());
    return;
  }
  auto st = decodeState(*text);
  if (!st) {
    setAside("corrupt", st.error().message());
    return;
  }
  for (auto& g : st->Groups) {
    if (g.ID.empty()) continue;
    normalize(g);
    groups_.push_back(std::make_shared<groupRec>(std::move(g)));
  }
}

void Manager::setAside(const std::string& reason, const std::string& err) {
  std::string target = fmt::format("{}.{}-{}", path_, reason, static_cast<int64_t>(std::time(nullptr)));
  // An earlier copy of the same second is kept: the new one gets a numbered name.
  int rc = renameFile(path_.c_str(), target.c_str());
  for (int n = 2; rc != 0 && errno == EEXIST && n < 100; n++) {
    std::string alt = fmt::format("{}.{}", target, n);
    rc = renameFile(path_.c_str(), alt.c_str());
    if (rc == 0) target = alt;
  }
  if (rc != 0) {
    loadFailed_ = true;
    base::logf("groups.json: {} ({}) and cannot be moved aside ({}) - leaving it untouched and not saving group "
               "changes this run",
               reason, err, std::strerror(errno));
    return;
  }
  base::logf("groups.json: {} ({}) - moved it to {}; starting with no groups", reason, err, target);
}

std::optional<std::string> Manager::snapshotLocked() {
  if (loadFailed_) return std::nullopt;
  stateFile s;
  s.Version = 1;
  s.Groups.reserve(groups_.size());
  for (const auto& g : groups_) s.Groups.push_back(*g);
  return encodeState(s);
}

void Manager::flush() { flushAnswering({}); }

void Manager::flushAnswering(const std::function<void()>& answer) {
  flushWaiting_++;
  std::lock_guard fl(flushMu_);
  flushWaiting_--;
  std::vector<Outbound> frames;
  std::optional<size_t> listAt;  // where the group list is among `frames`
  size_t listEntries = 0;
  bool save = false;
  int64_t v = 0;
  {
    std::lock_guard l(mu_);
    for (auto& g : groups_) {
      size_t start = g->Msgs.size();
      while (start > 0 && g->Msgs[start - 1].Seq > g->sent) start--;
      for (size_t i = start; i < g->Msgs.size(); i++) {
        Outbound f;
        f.type = "groupMsg";
        f.groupId = g->ID;
        f.msg = g->Msgs[i].copyMsg();
        frames.push_back(std::move(f));
      }
      if (!g->Msgs.empty() && g->Msgs.back().Seq > g->sent) g->sent = g->Msgs.back().Seq;
    }
    if (dirty_) {
      listAt = frames.size();
      frames.push_back(frameLocked(""));
      listEntries = listEntriesLocked();
      dirty_ = false;
    }
    save = unsaved_ && !path_.empty();
    unsaved_ = false;
    v = ver_;
  }
  // What clients are shown (and the answers that follow) is on disk first; changes that come
  // while a save runs share the next one.
  if (save) {
    requestSave(v);
    std::unique_lock s(saveMu_);
    saveCond_.wait(s, [&] { return doneVer_ >= v; });
  }
  if (answer) answer();
  // A change made meanwhile, with its flush already queued, sends a newer list once that one
  // is saved: this one is left out, so a burst of changes sends the whole list a few times,
  // not once per change.
  bool superseded = false;
  if (listAt && flushWaiting_.load() > 0) {
    std::lock_guard l(mu_);
    superseded = dirty_;
  }
  for (size_t i = 0; i < frames.size(); i++) {
    if (listAt && i == *listAt) {
      if (!superseded) broadcastList(frames[i], listEntries);
      continue;
    }
    host_->Broadcast(frames[i]);
  }
}

namespace {

// About a thousand groups and members a second to each client; short lists are not held.
std::chrono::steady_clock::duration listPause(size_t entries) {
  constexpr size_t kUnpaced = 50;
  return entries < kUnpaced ? std::chrono::steady_clock::duration::zero() : std::chrono::milliseconds(entries);
}

}  // namespace

size_t Manager::listEntriesLocked() const {
  size_t n = groups_.size();
  for (const auto& g : groups_) n += g->Members.size();
  return n;
}

void Manager::broadcastList(const Outbound& f, size_t entries) {
  auto p = pace_;
  std::lock_guard l(p->mu);
  if (p->armed) return;  // the waiting send takes the newest list when it goes
  const auto now = std::chrono::steady_clock::now();
  if (now >= p->next) {
    p->next = now + listPause(entries);
    host_->Broadcast(f);
    return;
  }
  p->armed = true;
  std::weak_ptr<ListPace> w = p;
  base::after_func(p->next - now, [w] {
    base::go([w] {
      auto p = w.lock();
      if (!p) return;
      std::lock_guard l(p->mu);
      p->armed = false;
      if (p->m == nullptr) return;
      Outbound list;
      size_t n = 0;
      {
        std::lock_guard ml(p->m->mu_);
        list = p->m->frameLocked("");
        n = p->m->listEntriesLocked();
      }
      p->next = std::chrono::steady_clock::now() + listPause(n);
      p->m->host_->Broadcast(list);
    });
  });
}

void Manager::requestSave(int64_t v) {
  {
    std::lock_guard s(saveMu_);
    if (v > reqVer_) reqVer_ = v;
    if (saving_ || doneVer_ >= v) return;
    saving_ = true;
  }
  base::go([this] { saveLoop(); });
}

void Manager::saveLoop() {
  for (;;) {
    std::optional<std::string> snap;
    int64_t v;
    {
      std::lock_guard l(mu_);
      snap = snapshotLocked();
      v = ver_;
    }
    if (snap) {
      if (auto st = writeAtomic(path_, *snap); !st) base::logf("groups.json: write failed: {}", st.error().message());
    }
    std::lock_guard s(saveMu_);
    if (snap) writes_++;
    if (v > doneVer_) doneVer_ = v;
    saveCond_.notify_all();
    if (doneVer_ >= reqVer_) {
      saving_ = false;
      return;
    }
  }
}

bool Manager::WaitSaved(std::chrono::milliseconds limit) {
  std::unique_lock s(saveMu_);
  return saveCond_.wait_for(s, limit, [this] { return !saving_ && doneVer_ >= reqVer_; });
}

int64_t Manager::writesForTest() {
  std::lock_guard s(saveMu_);
  return writes_;
}

}  // namespace zvt::group
