#include "server/window/core/config.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <ctime>

#include "base/file.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "server/window/core/jsonread.hpp"
#include "server/window/core/tuning.hpp"

namespace zvt::window {

int64_t clampCompactAtWan(int64_t v) {
  if (v < 1 || v > 96) return 0;
  if (v < 7) return 7;
  return v;
}

int64_t clampCompactKeepWan(int64_t v) { return std::clamp<int64_t>(v, 0, 16); }

protocol::SupervisorSettings normalizeSupervisor(protocol::SupervisorSettings s) {
  if (s.maxRounds < 1) s.maxRounds = 5;
  if (s.maxRounds > 500) s.maxRounds = 500;
  if (s.stallRounds < 1) s.stallRounds = 2;
  if (s.stallRounds > 50) s.stallRounds = 50;
  return s;
}

int64_t clampUploadTTL(int64_t hours) { return std::clamp<int64_t>(hours, 0, tuning::kUploadTTLMaxHours); }

std::string encodeConfig(const appConfig& cfg) {
  std::string out;
  base::JsonWriter w(out, "  ");
  protocol::Encoder e{w, {}};
  protocol::encode_value(e, cfg);
  if (!e.fault.empty()) protocol::report_encode_fault(appConfig::kName, e.fault);
  return out;
}

LoadedConfig loadConfig(const std::string& path) {
  LoadedConfig out;
  if (path.empty()) return out;
  auto text = base::read_placed(path, base::kStateFileMax);
  if (!text) {
    if (!text.error().is(base::ErrNotExist)) out.how = ConfigLoad::kFailed;
    return out;
  }
  appConfig cfg;
  base::Status st;
  try {
    st = jsonread::parseInto(*text, cfg);
  } catch (const std::exception& ex) {
    st = base::Failf("{}", ex.what());
  }
  if (!st) {
    out.how = ConfigLoad::kFailed;
    out.raw = *text;
    std::string aside = fmt::format("{}.corrupt-{}", path, std::time(nullptr));
    if (std::rename(path.c_str(), aside.c_str()) == 0) {
      base::logf("config.json: corrupt ({}) — saved a copy at {}; starting with the defaults",
                 st.error().message(), aside);
    } else {
      base::logf("config.json: corrupt ({}) — leaving it in place; starting with the defaults",
                 st.error().message());
    }
    return out;
  }
  ::chmod(path.c_str(), 0600);
  out.cfg = std::move(cfg);
  out.how = ConfigLoad::kLoaded;
  return out;
}

base::Status saveConfig(const std::string& path, const appConfig& cfg) {
  if (path.empty()) return {};
  ZVT_TRY_WRAP(base::make_dirs(base::dir_name(path), 0755), "config.json");
  ZVT_TRY_WRAP(base::write_file_atomic(path, encodeConfig(cfg), 0600), "config.json");
  return {};
}

}  // namespace zvt::window
