#include "server/window/accounts/state/loginprofile.hpp"

#include <dirent.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>
#include <vector>

#include <boost/json.hpp>

#include "base/file.hpp"
#include "base/json.hpp"
#include "base/workers.hpp"

namespace zvt::window {

namespace fs = std::filesystem;
namespace json = boost::json;

namespace {

constexpr std::string_view kRootName = "login-browser";
constexpr std::string_view kOldPrefix = "login-browser-old-";

bool exists(const std::string& p) {
  struct stat st{};
  return ::lstat(p.c_str(), &st) == 0;
}

}  // namespace

std::string loginProfileRoot(const std::string& storePath) {
  if (storePath.empty()) return {};
  return base::path_join(base::dir_name(storePath), kRootName);
}

base::Status writeLoginPrefs(const std::string& profile) {
  const std::string dir = base::path_join(profile, "Default");
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return base::Fail(base::ErrnoError("mkdir " + dir, errno));
  const std::string file = base::path_join(dir, "Preferences");
  json::object prefs;
  if (auto text = base::read_placed(file, base::kStateFileMax)) {
    boost::system::error_code ec;
    json::value v = json::parse(*text, ec);
    if (!ec && v.is_object()) prefs = std::move(v.as_object());
  }
  std::string out;
  base::JsonWriter w(out);
  w.begin_object();
  for (const auto& [k, v] : prefs) {
    if (k == "webrtc" || k == "dns_prefetching") continue;
    w.key(k);
    w.raw(json::serialize(v));
  }
  w.key("webrtc");
  w.begin_object();
  w.field("ip_handling_policy", "disable_non_proxied_udp");
  w.field("multiple_routes_enabled", false);
  w.field("nonproxied_udp_enabled", false);
  w.end_object();
  w.key("dns_prefetching");
  w.begin_object();
  w.field("enabled", false);
  w.end_object();
  w.end_object();
  return base::write_file_atomic(file, out, 0600);
}

base::Result<std::string> newLoginProfile(const std::string& root) {
  if (root.empty()) return base::Fail(base::Error(base::ErrNotExist, "login profile root: does not exist"));
  if (auto st = base::make_dirs(root, 0700); !st) return base::Fail(st.error());
  std::string tmpl = base::path_join(root, "w-XXXXXX");
  if (::mkdtemp(tmpl.data()) == nullptr) return base::Fail(base::ErrnoError("mkdtemp " + root, errno));
  if (auto st = writeLoginPrefs(tmpl); !st) {
    std::error_code ec;
    fs::remove_all(tmpl, ec);
    return base::Fail(st.error());
  }
  return tmpl;
}

void dropLoginProfile(const std::string& folder) {
  if (folder.empty()) return;
  std::string clean = folder;
  while (clean.size() > 1 && clean.back() == '/') clean.pop_back();
  if (base::base_name(base::dir_name(clean)) != kRootName || !base::base_name(clean).starts_with("w-")) return;
  for (int attempt = 0; attempt < 6; ++attempt) {
    if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(300));
    std::error_code ec;
    fs::remove_all(clean, ec);
    if (!ec && !exists(clean)) return;
  }
}

void sweepLoginProfiles(const std::string& storePath, const std::function<void(std::function<void()>)>& background) {
  const std::string root = loginProfileRoot(storePath);
  if (root.empty()) return;
  const std::string parent = base::dir_name(root);
  if (exists(root)) {
    std::string aside = base::path_join(parent, std::string(kOldPrefix) + "XXXXXX");
    if (::mkdtemp(aside.data()) != nullptr) {
      if (::rename(root.c_str(), base::path_join(aside, kRootName).c_str()) != 0) ::rmdir(aside.c_str());
    }
  }
  std::vector<std::string> old;
  if (DIR* d = ::opendir(parent.c_str())) {
    while (dirent* e = ::readdir(d)) {
      std::string name = e->d_name;
      if (name.starts_with(kOldPrefix)) old.push_back(base::path_join(parent, name));
    }
    ::closedir(d);
  }
  if (old.empty()) return;
  auto drop = [old = std::move(old)] {
    for (const auto& p : old) {
      std::error_code ec;
      fs::remove_all(p, ec);
    }
  };
  if (background) background(std::move(drop));
  else base::go(std::move(drop));
}

}  // namespace zvt::window
