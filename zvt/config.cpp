#include "zvt/config.hpp"

#include <unistd.h>

#include <cstdlib>
#include <iostream>

#include "base/file.hpp"
#include "base/strings.hpp"
#include "zvt/flags.hpp"

namespace zvt::cli {

namespace {

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// A text flag's default: a non-empty environment variable, else the built-in value.
std::string env_or(const char* name, std::string def) {
  std::string v = env(name);
  return v.empty() ? def : v;
}

// Switches that are on unless their variable is exactly "0".
bool on_unless_zero(const char* name) { return env(name) != "0"; }

// KG_INSECURE switches authentication off, so the usual spellings of "off" must keep it on.
bool insecure_from_env() {
  std::string v = base::ascii_lower(env("KG_INSECURE"));
  if (v.empty()) return false;
  return v != "0" && v != "false" && v != "no" && v != "off";
}

}  // namespace

base::Status validInstanceName(const std::string& name) {
  if (name.size() > 32) return base::Failf("-instance {}: name is too long (max 32 characters)", base::quote(name));
  for (char ch : name) {
    bool ok = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '-' || ch == '_';
    if (!ok) return base::Failf("-instance {}: use letters, digits, - and _ only (it becomes a directory name)", base::quote(name));
  }
  if (name.empty()) return base::Failf("-instance: name must not be empty");
  return base::Ok();
}

std::string InstanceOf(const std::vector<std::string>& args) {
  for (size_t i = 0; i < args.size(); ++i) {
    for (const char* form : {"-instance", "--instance"}) {
      const std::string f = form;
      if (args[i] == f && i + 1 < args.size()) return args[i + 1];
      if (args[i].size() > f.size() && args[i].compare(0, f.size() + 1, f + "=") == 0) return args[i].substr(f.size() + 1);
    }
  }
  return env("KG_INSTANCE");
}

base::Result<Config> ParseConfig(const std::vector<std::string>& args, std::string* err_out) {
  Config c;
  const std::string home = base::home_dir();
  FlagSet fs("kiln-gate");
  fs.add_string("instance", &c.Instance, env("KG_INSTANCE"),
                "run an independent second daemon under its own identity (state dir ~/.kiln-gate-<name>: separate "
                "pairing, relay room, windows). On the SAME machine also pass -addr with a free port");
  fs.add_string("mode", &c.Mode, env("KG_MODE"),
                "network mode: direct | relay | both (empty = auto: both when a relay URL is set, else direct)");
  fs.add_string("addr", &c.Addr, env_or("KG_ADDR", "0.0.0.0:7280"), "direct mode listen address (use 0.0.0.0, not localhost)");
  fs.add_string("path", &c.Path, env_or("KG_PATH", "/ws"), "WebSocket path");
  fs.add_bool("insecure", &c.Insecure, insecure_from_env(), "disable TLS + token (plaintext) — debugging only");
  fs.add_bool("json", &c.JSON, false,
              "qr / code / status: print one line of JSON (for the desktop app) instead of human-readable output");
  fs.add_bool("auto-update", &c.AutoUpdate, on_unless_zero("ZVT_AUTO_UPDATE"),
              "update in the background when a new version is out and nothing is running (checked at start and "
              "hourly); =false or ZVT_AUTO_UPDATE=0 turns it off");
  fs.add_string("relay-url", &c.RelayURL, env_or("KG_RELAY_URL", kBuiltinRelayURL),
                "relay server base URL (default = the official relay; \"off\" disables; self-host per relay/README.md)");
  fs.add_string("relay-advertise", &c.RelayAdvertise, env("KG_RELAY_ADVERTISE"),
                "public host[:port] of your relay for the phone, used ONLY in pairing strings — set this when "
                "-relay-url dials the relay over loopback/private (e.g. co-located relay); otherwise the phone would "
                "be told to dial 127.0.0.1");
  fs.add_string("pin-code", &c.PinCode, env("KG_PIN_CODE"),
                "TEST SERVERS ONLY: register this machine's pairing string under a FIXED 8-digit code at the relay "
                "(needs -pin-secret = relay's RELAY_PIN_SECRET); never expires");
  fs.add_string("pin-secret", &c.PinSecret, env("KG_PIN_SECRET"),
                "shared secret for -pin-code (must match the relay's RELAY_PIN_SECRET)");
  fs.add_string("share-relay", &c.ShareRelay, env("KG_SHARE_RELAY"),
                "dedicated relay URL for public-link shares, for when your own relay has no share domain; pairing "
                "and chat stay on -relay-url; empty = shares use the main relay");
  fs.add_string("room", &c.Room, env("KG_ROOM"), "relay room id (relay mode; auto-generated + persisted if empty)");
  fs.add_string("room-token", &c.RoomToken, env("KG_ROOM_TOKEN"),
                "relay room auth token (relay mode; auto-generated + persisted if empty)");
  fs.add_string("token", &c.Token, env("KG_TOKEN"), "(legacy, unused)");
  fs.add_string("claude", &c.ClaudeBin, env_or("KG_CLAUDE_BIN", "claude"), "path to the claude CLI");
  fs.add_string("codex", &c.CodexBin, env("KG_CODEX_BIN"),
                "path to the OpenAI Codex CLI; set to enable codex-engine windows (multi-engine)");
  fs.add_string("gemini", &c.GeminiBin, env("KG_GEMINI_BIN"),
                "path to the Google Gemini CLI; set to enable gemini-engine windows (multi-engine)");
  fs.add_string("web", &c.WebRoot, env("KG_WEB"),
                "serve the Tarn web client (a web/dist build) from this directory on / (direct mode); empty disables");
  fs.add_bool("stream", &c.StreamMode, on_unless_zero("KG_STREAM"),
              "persistent stream-json claude process per window (default ON; background tasks survive across "
              "turns). KG_STREAM=0 => legacy per-turn");
  fs.add_string("permission", &c.PermissionMode, env_or("KG_PERMISSION", "acceptEdits"),
                "claude --permission-mode (default acceptEdits so file edits run unattended; use bypassPermissions "
                "for full autonomy, or empty for the CLI default)");
  fs.add_string("browse-root", &c.BrowseRoot, env_or("KG_BROWSE_ROOT", home.empty() ? "/" : home),
                "directory browsing + new windows are sandboxed under this root");
  fs.add_string("settings", &c.SettingsPath, env("KG_SETTINGS"),
                "claude --settings reference injected into every window turn (the .claude config); empty to disable");
  fs.add_string("state", &c.StatePath, env_or("KG_STATE", home.empty() ? "" : home + "/.kiln-gate/windows.json"),
                "file where windows are persisted so they survive a server restart; empty to disable");

  std::string errs;
  auto st = fs.parse(args, &errs);
  if (!errs.empty()) {
    if (err_out) *err_out += errs;
    else std::cerr << errs << std::flush;
  }
  if (!st) return base::Fail(st.error());
  c.explicitFlags = fs.seen();

  if (!c.Instance.empty()) {
    ZVT_TRYV(validInstanceName(c.Instance));
    if (!c.Explicit("state") && env("KG_STATE").empty()) {
      c.StatePath = home.empty() ? "" : home + "/.kiln-gate-" + c.Instance + "/windows.json";
    }
  }
  if (c.RelayURL == "off" || c.RelayURL == "none") c.RelayURL.clear();
  if (c.Mode.empty()) c.Mode = c.RelayURL.empty() ? "direct" : "both";
  return c;
}

}  // namespace zvt::cli
