#include <boost/json.hpp>

#include <cstdlib>

#include "base/file.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "zvt/config.hpp"
#include "zvt/service.hpp"

namespace zvt::cli {

std::string daemonCfgPath(const Config& c) {
  if (c.StatePath.empty()) return "";
  return base::path_join(base::dir_name(c.StatePath), "daemon.json");
}

std::string encodeSavedDaemon(const savedDaemon& s) {
  std::string out;
  base::JsonWriter w(out, " ");
  w.begin_object();
  w.key("args");
  w.begin_array();
  for (const auto& a : s.args) w.string(a);
  w.end_array();
  w.field("addr", s.addr);
  w.field("path", s.path);
  w.field("mode", s.mode);
  w.field("relayUrl", s.relayUrl);
  if (!s.relayAdvertise.empty()) w.field("relayAdvertise", s.relayAdvertise);
  if (!s.pinCode.empty()) w.field("pinCode", s.pinCode);
  if (!s.pinSecret.empty()) w.field("pinSecret", s.pinSecret);
  w.end_object();
  return out;
}

std::optional<savedDaemon> decodeSavedDaemon(const std::string& text) {
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(text, ec);
  if (ec || !v.is_object()) return std::nullopt;
  savedDaemon s;
  const auto& o = v.get_object();
  // Keys match without regard to case, as every JSON record here does.
  for (const auto& kv : o) {
    std::string k(kv.key());
    for (char& ch : k) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    const auto& val = kv.value();
    auto text_of = [&](std::string& into) -> bool {
      if (val.is_null()) return true;
      if (!val.is_string()) return false;
      into = std::string(val.get_string());
      return true;
    };
    bool ok = true;
    if (k == "args") {
      if (val.is_array()) {
        s.args.clear();
        for (const auto& e : val.get_array()) {
          if (!e.is_string()) return std::nullopt;
          s.args.emplace_back(e.get_string());
        }
      } else if (!val.is_null()) {
        ok = false;
      }
    } else if (k == "addr") ok = text_of(s.addr);
    else if (k == "path") ok = text_of(s.path);
    else if (k == "mode") ok = text_of(s.mode);
    else if (k == "relayurl") ok = text_of(s.relayUrl);
    else if (k == "relayadvertise") ok = text_of(s.relayAdvertise);
    else if (k == "pincode") ok = text_of(s.pinCode);
    else if (k == "pinsecret") ok = text_of(s.pinSecret);
    if (!ok) return std::nullopt;
  }
  return s;
}

base::Status saveDaemonConfig(const Config& c, const std::vector<std::string>& args) {
  const std::string p = daemonCfgPath(c);
  if (p.empty()) return base::Ok();
  savedDaemon s{args, c.Addr, c.Path, c.Mode, c.RelayURL, c.RelayAdvertise, c.PinCode, c.PinSecret};
  // It holds the PIN secret: private, and replaced atomically so a crash never leaves half a file.
  return base::write_file_atomic(p, encodeSavedDaemon(s), 0600);
}

std::optional<savedDaemon> loadDaemonConfig(const Config& c) {
  const std::string p = daemonCfgPath(c);
  if (p.empty()) return std::nullopt;
  auto text = base::read_placed(p, base::kStateFileMax);
  if (!text) return std::nullopt;
  return decodeSavedDaemon(*text);
}

void applySavedDaemonConfig(Config& c) {
  auto saved = loadDaemonConfig(c);
  if (!saved) return;
  auto env_empty = [](const char* name) {
    const char* v = std::getenv(name);
    return v == nullptr || *v == '\0';
  };
  struct Slot {
    const char* flag;
    const char* env;
    std::string* field;
    const std::string* value;
  } slots[] = {
      {"addr", "KG_ADDR", &c.Addr, &saved->addr},
      {"path", "KG_PATH", &c.Path, &saved->path},
      {"mode", "KG_MODE", &c.Mode, &saved->mode},
      {"relay-advertise", "KG_RELAY_ADVERTISE", &c.RelayAdvertise, &saved->relayAdvertise},
      {"pin-code", "KG_PIN_CODE", &c.PinCode, &saved->pinCode},
      {"pin-secret", "KG_PIN_SECRET", &c.PinSecret, &saved->pinSecret},
  };
  for (const auto& s : slots) {
    if (!c.Explicit(s.flag) && env_empty(s.env) && !s.value->empty()) *s.field = *s.value;
  }
  // A relay turned off at the last start stays off, so an empty saved value counts too.
  if (!c.Explicit("relay-url") && env_empty("KG_RELAY_URL")) c.RelayURL = saved->relayUrl;
}

std::vector<std::string> mergeSpawnArgs(const std::optional<savedDaemon>& saved, const std::vector<std::string>& args) {
  if (!saved || saved->args.empty()) return args;
  std::vector<std::string> out = saved->args;
  if (args.empty()) return out;
  while (out.size() >= args.size() && std::equal(args.begin(), args.end(), out.end() - static_cast<std::ptrdiff_t>(args.size()))) {
    out.resize(out.size() - args.size());
  }
  out.insert(out.end(), args.begin(), args.end());
  return out;
}

std::string describeReuse(const Config& c, const std::vector<std::string>& args) {
  if (!args.empty()) return "";
  auto saved = loadDaemonConfig(c);
  if (!saved || saved->args.empty()) return "";
  // The note goes to the terminal, so secret values stay masked.
  const std::vector<std::string> shown = maskSecretArgs(saved->args);
  std::string joined;
  for (size_t i = 0; i < shown.size(); ++i) {
    if (i) joined += ' ';
    joined += shown[i];
  }
  return "(reusing the previous start flags: " + joined + ")";
}

}  // namespace zvt::cli
