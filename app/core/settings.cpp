/*
 * Keeps the app's settings as a map of texts and flags, stored in one JSON file. load reads the
 * file into the map; from then on the getters answer from memory, and each change rewrites the
 * whole file through save. A file that cannot be read or parsed is renamed first, where that
 * works, so the next save does not replace it.
 */
#include "app/core/settings.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "app/core/xdg.hpp"
#include "base/file.hpp"
#include "base/json.hpp"
#include "base/log.hpp"

namespace orvane {

namespace base = zvt::base;

std::string xdgDir(const char* var, const char* fallback) {
  const char* v = std::getenv(var);
  // Only an absolute path counts; an empty or relative value gives the fallback under the home
  // folder.
  if (v && v[0] == '/') return v;
  return base::path_join(base::home_dir(), fallback);
}

std::string Settings::defaultPath() { return xdgDir("XDG_CONFIG_HOME", ".config") + "/orvane/settings.json"; }

namespace {

// Keeps a file the app cannot read under a name of its own, never over an earlier one.
void setAside(const std::string& path, const std::string& why) {
  const std::string stamp = fmt::format("{}.bad-{}", path, static_cast<int64_t>(std::time(nullptr)));
  std::string target = stamp;
  // RENAME_NOREPLACE makes the check and the move one step, so two loads cannot both take the same
  // name.
  int rc = ::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE);
  // Only a taken name leads to another try: a second file in the same second ends in ".2", and the
  // last one tried is ".99".
  for (int n = 2; rc != 0 && errno == EEXIST && n < 100; n++) {
    target = fmt::format("{}.{}", stamp, n);
    rc = ::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE);
  }
  // Gone meanwhile: another load of this app moved it and said so.
  if (rc != 0 && errno == ENOENT) return;
  if (rc != 0) {
    base::logf("settings: {} cannot be read ({}) and cannot be moved aside ({})", path, why, std::strerror(errno));
    return;
  }
  base::logf("settings: {} cannot be read ({}) - moved it to {}; starting with the defaults", path, why, target);
}

}  // namespace

Settings Settings::load(const std::string& path) {
  Settings s(path);
  auto text = base::read_placed(path, base::kStateFileMax);
  if (!text) {
    struct stat st {};
    // A missing file is the normal first start and stays silent. lstat also finds a dangling link,
    // which is then moved aside itself.
    if (!path.empty() && ::lstat(path.c_str(), &st) == 0) setAside(path, text.error().message());
    return s;
  }
  boost::system::error_code ec;
  auto v = boost::json::parse(*text, ec);
  if (ec || !v.is_object()) {
    setAside(path, ec ? ec.message() : std::string("not a JSON object"));
    return s;
  }
  // Numbers, nulls, arrays and objects are left out, so the next save drops them from the file.
  for (const auto& [k, val] : v.as_object()) {
    if (val.is_bool()) s.values_[std::string(k)] = val.as_bool();
    else if (val.is_string()) s.values_[std::string(k)] = std::string(val.as_string());
  }
  return s;
}

void Settings::removeTemporaries(const std::string& path) {
  if (path.empty()) return;
  if (int n = base::remove_atomic_temps(base::dir_name(path)); n > 0)
    base::logf("settings: removed {} temporary file(s) an interrupted save left", n);
}

std::optional<std::string> Settings::text(const std::string& key) const {
  auto it = values_.find(key);
  if (it == values_.end()) return std::nullopt;
  if (auto* s = std::get_if<std::string>(&it->second)) return *s;
  return std::nullopt;
}

bool Settings::flag(const std::string& key) const {
  auto it = values_.find(key);
  if (it != values_.end()) {
    if (auto* b = std::get_if<bool>(&it->second)) return *b;
  }
  // Reached when the key is absent or holds a text; kShowMenuBarIcon is the one flag that is then
  // on.
  return key == kShowMenuBarIcon;
}

base::Status Settings::setText(const std::string& key, const std::string& value) {
  // The map changes before the save, so after a failed save the new value still holds in memory.
  values_[key] = value;
  return save();
}

base::Status Settings::setFlag(const std::string& key, bool value) {
  values_[key] = value;
  return save();
}

base::Status Settings::remove(const std::string& key) {
  values_.erase(key);
  return save();
}

std::string Settings::encode() const {
  std::string out;
  base::JsonWriter w(out, "  ");
  w.begin_object();
  for (const auto& [k, v] : values_) {
    w.key(k);
    if (auto* b = std::get_if<bool>(&v)) w.boolean(*b);
    else w.string(std::get<std::string>(v));
  }
  w.end_object();
  out += "\n";
  return out;
}

base::Status Settings::save() const {
  // Without a path the settings live in memory only, and saving them counts as success.
  if (path_.empty()) return base::Ok();
  ZVT_TRYV(base::make_dirs(base::dir_name(path_), 0700));
  return base::write_file_atomic(path_, encode(), 0600);
}

}  // namespace orvane
