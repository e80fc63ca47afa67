/*
 * Derives state paths beside windows.json, clears aged trash entries and picks a run command from
 * package.json. It also holds process-wide state shared by every Manager: the ask-tools switch and
 * two hook functions, both empty until something is assigned through the returned reference.
 */
#include "server/window/core/services.hpp"

#include <ctime>
#include <filesystem>

#include "base/file.hpp"
#include "base/log.hpp"

#include <boost/json.hpp>

namespace zvt::window {

namespace {

std::atomic<bool> askOff{false};

}  // namespace

std::string stateFileBeside(const std::string& storePath, const std::string& name) {
  // An empty store path stays empty instead of turning into a bare file name; "/s/windows.json"
  // with "trash" gives "/s/trash".
  if (storePath.empty()) return {};
  return base::path_join(base::dir_name(storePath), name);
}

std::string ownTrashDir(const std::string& storePath) { return stateFileBeside(storePath, "trash"); }
std::string sshHostsPath(const std::string& storePath) { return stateFileBeside(storePath, "sshhosts.json"); }
std::string transferDirOf(const std::string& storePath) { return stateFileBeside(storePath, "transfers"); }

namespace {

// The local time of a "YYYYMMDD-HHMMSS-" prefix; none when the name has no such stamp.
std::optional<std::time_t> trashStamp(const std::string& name) {
  // Eight digits, a dash, six digits and a dash make 16 characters, as in "20240102-030405-". The
  // digit check that follows keeps std::stoi from throwing.
  if (name.size() < 16 || name[8] != '-' || name[15] != '-') return std::nullopt;
  for (int i : {0, 1, 2, 3, 4, 5, 6, 7, 9, 10, 11, 12, 13, 14})
    if (name[i] < '0' || name[i] > '9') return std::nullopt;
  auto num = [&](int at, int n) { return std::stoi(name.substr(at, n)); };
  std::tm tm{};
  tm.tm_year = num(0, 4) - 1900;
  tm.tm_mon = num(4, 2) - 1;
  tm.tm_mday = num(6, 2);
  tm.tm_hour = num(9, 2);
  tm.tm_min = num(11, 2);
  tm.tm_sec = num(13, 2);
  // Lets mktime work out daylight saving for that date; a fixed 0 would shift summer stamps by an
  // hour.
  tm.tm_isdst = -1;
  // mktime would roll month 13 into the next year instead of failing, so such names are turned
  // down first.
  if (tm.tm_mon > 11 || tm.tm_mday < 1 || tm.tm_mday > 31 || tm.tm_hour > 23 || tm.tm_min > 59 || tm.tm_sec > 60)
    return std::nullopt;
  std::time_t t = std::mktime(&tm);
  if (t == -1) return std::nullopt;
  return t;
}

}  // namespace

void cleanOwnTrash(const std::string& trash, std::chrono::system_clock::time_point now,
                   std::chrono::system_clock::duration maxAge) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::directory_iterator it(trash, ec);
  if (ec) return;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    auto stamp = trashStamp(it->path().filename().string());
    // An entry exactly maxAge old stays, and so does one stamped in the future, whose age is
    // negative.
    if (!stamp || now - std::chrono::system_clock::from_time_t(*stamp) <= maxAge) continue;
    // Kept apart from ec, which the loop tests: a failed removal is logged and the next entry
    // still gets its turn.
    std::error_code rec;
    fs::remove_all(it->path(), rec);
    if (rec) base::logf("trash: cleaning {} failed: {}", it->path().string(), rec.message());
  }
}


void setAskToolsOff(bool off) { askOff = off; }
bool askToolsOff() { return askOff; }

std::string detectRunCommand(const std::string& dir) {
  auto text = base::read_placed(base::path_join(dir, "package.json"), base::kStateFileMax);
  if (!text) return "";
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(*text, ec);
  if (ec || !v.is_object()) return "";
  const auto& o = v.get_object();
  auto objOf = [&](const char* key) -> const boost::json::object* {
    auto it = o.find(key);
    return it != o.end() && it->value().is_object() ? &it->value().get_object() : nullptr;
  };
  const auto* scripts = objOf("scripts");
  if (!scripts) return "";
  // "dev" wins over "start". The lone "--" makes npm pass --host on to the script, and it is added
  // only when one of the three frameworks is listed as a dependency.
  if (scripts->contains("dev")) {
    for (const char* deps : {"devDependencies", "dependencies"}) {
      if (const auto* d = objOf(deps)) {
        for (const char* fw : {"vite", "nuxt", "astro"}) {
          if (d->contains(fw)) return "npm run dev -- --host";
        }
      }
    }
    return "npm run dev";
  }
  if (scripts->contains("start")) return "npm start";
  return "";
}

std::function<void(Manager&, const LoadedConfig&)>& proxyBookLoader() {
  static std::function<void(Manager&, const LoadedConfig&)> load;
  return load;
}

std::function<void(Manager&)>& proxyMirrorAtStart() {
  static std::function<void(Manager&)> hook;
  return hook;
}

}  // namespace zvt::window
