/*
 * Keeps a plain-text ledger inside an uploads folder, one base name per line. Note appends a line,
 * Owned reads the lines back as a set, and Forget rewrites the file without the given names or
 * deletes it. One mutex, shared by all folders, is held around the file access in these three
 * functions, so a rewrite by Forget cannot lose a line that Note appends meanwhile in the same
 * process.
 */
#include "server/uploads/uploads.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>

#include "base/file.hpp"
#include "base/safe_path.hpp"
#include "base/strings.hpp"

namespace zvt::uploads {

namespace {

std::mutex& listMu() {
  static std::mutex mu;
  return mu;
}

// Takes no lock itself: Owned and Forget already hold the mutex, which is not recursive. A name
// noted twice collapses into one set entry.
std::set<std::string> readList(const std::string& folder) {
  std::set<std::string> names;
  auto text = base::read_placed(base::path_join(folder, kListName), base::kStateFileMax);
  if (!text) return names;
  for (auto line : base::split(*text, '\n')) {
    line = base::trim_space(line);
    if (!line.empty()) names.emplace(line);
  }
  return names;
}

}  // namespace

void Note(const std::string& folder, std::string_view name) {
  std::string base = base::base_name(base::trim_space(name));
  // The ledger's own name is refused, so it never lists itself as an upload.
  if (base.empty() || base == "." || base == kListName) return;
  std::lock_guard lock(listMu());
  // A ledger planted as a link must not lead the append anywhere else.
  char* real = ::realpath(folder.c_str(), nullptr);
  if (real == nullptr) return;
  auto dir = base::open_dir_nofollow(real);
  std::free(real);
  if (!dir) return;
  auto fd = base::open_at_nofollow(dir->get(), kListName, O_WRONLY | O_CREAT | O_APPEND | O_NONBLOCK, 0600);
  if (!fd) return;
  base += '\n';
  [[maybe_unused]] ssize_t n = ::write(fd->get(), base.data(), base.size());
}

std::set<std::string> Owned(const std::string& folder) {
  std::lock_guard lock(listMu());
  return readList(folder);
}

void Forget(const std::string& folder, const std::set<std::string>& removed) {
  if (removed.empty()) return;
  std::lock_guard lock(listMu());
  auto names = readList(folder);
  for (const auto& n : removed) names.erase(n);
  std::string path = base::path_join(folder, kListName);
  if (names.empty()) {
    ::unlink(path.c_str());
    return;
  }
  std::string text;
  for (const auto& n : names) text += n + "\n";
  (void)base::write_file_atomic(path, text, 0600);
}

}  // namespace zvt::uploads
