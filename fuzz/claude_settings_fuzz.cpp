// The user's own claude settings (a settings file a window names, or the managed settings of
// the computer) as a turn's hook settings and a proxy route's settings are made from them.
// The first byte: which of the proxy variables the engine's environment holds (bits 0-2),
// whether the server adds hooks (bit 3) and whether the text is also the managed settings
// file (bit 4). A text the hooks take is one JSON object that keeps every member of the
// user's as it was, and each of their hook events keeps the user's own entries first; the
// route's settings hold in "env" exactly the engine's proxy variables and keep the rest; and
// managed settings that name a proxy variable refuse the route, leaving no file behind.
#include <dirent.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include <boost/json.hpp>

#include "base/file.hpp"
#include "base/process.hpp"
#include "base/strings.hpp"
#include "server/executor/claude_config.hpp"
#include "server/executor/netroute.hpp"

using namespace zvt;
using namespace zvt::executor;
namespace json = boost::json;

namespace {

void fail(const char* what) {
  fprintf(stderr, "%s\n", what);
  std::abort();
}

// A value as it reads once written: the JSON library's reading of a large double may be off
// by its last digit, so a value written and read again can differ from the first reading.
json::value rewritten(const json::value& v) { return json::parse(json::serialize(v)); }

std::optional<json::object> objectOf(std::string_view text) {
  json::error_code ec;
  json::value v = json::parse(text, ec);
  if (ec || !v.is_object()) return std::nullopt;
  return std::move(v.as_object());
}

size_t filesIn(const std::string& dir) {
  size_t n = 0;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (auto* e = ::readdir(d))
      if (e->d_name[0] != '.') ++n;
    ::closedir(d);
  }
  return n;
}

void hookSettings(uint8_t sel, const std::string& text) {
  HookSettings hooks(true);
  if (sel & 8) {
    hooks.add("PreToolUse", "*", {{{"/bin/zvt", "__hook"}, "", kApprovalHookTimeout}});
    hooks.add("Stop", "", {{{}, "echo done", 0}});
  }
  auto out = hooks.render(text);
  const bool blank = base::trim_space(text).empty();
  auto user = blank ? std::optional<json::object>(json::object{}) : objectOf(text);
  if (!user) {
    if (out) fail("settings that are not one JSON object were taken");
    return;
  }
  const json::value* userHooks = user->if_contains("hooks");
  bool hooksOk = userHooks == nullptr || userHooks->is_object();
  if (hooksOk && userHooks != nullptr)
    for (const auto& kv : userHooks->as_object()) hooksOk = hooksOk && kv.value().is_array();
  // A number too large to write back refuses the settings.
  hooksOk = hooksOk && WritableJSON(json::value(*user));
  if (out.has_value() != hooksOk) fail("the hook settings were refused or taken against their shape");
  if (!out) return;
  auto made = objectOf(*out);
  if (!made) fail("the hook settings written are not one JSON object");
  for (const auto& kv : *user)
    if (kv.key() != "hooks" && (!made->contains(kv.key()) || made->at(kv.key()) != rewritten(kv.value())))
      fail("a member of the user's settings was not kept as it was");
  const json::value* madeHooks = made->if_contains("hooks");
  if (madeHooks == nullptr || !madeHooks->is_object()) fail("the hook settings hold no hooks object");
  if (userHooks != nullptr)
    for (const auto& kv : userHooks->as_object()) {
      const json::value* ev = madeHooks->as_object().if_contains(kv.key());
      if (ev == nullptr || !ev->is_array()) fail("a hook event of the user's is gone");
      const auto& mine = kv.value().as_array();
      const auto& theirs = ev->as_array();
      if (theirs.size() < mine.size()) fail("a hook of the user's is gone");
      for (size_t i = 0; i < mine.size(); ++i)
        if (theirs[i] != rewritten(mine[i])) fail("a hook of the user's was changed or moved");
    }
  if ((sel & 8) && (madeHooks->as_object().if_contains("PreToolUse") == nullptr ||
                    madeHooks->as_object().if_contains("Stop") == nullptr))
    fail("the server's own hooks are missing");
}

void routeSettings(uint8_t sel, const std::string& dir, const std::string& text) {
  static const std::string_view kSet[] = {"HTTPS_PROXY", "no_proxy", "NODE_USE_ENV_PROXY"};
  base::Environ child;
  child.set("PATH", "/usr/bin");
  for (int i = 0; i < 3; ++i)
    if (sel & (1 << i)) child.set(kSet[i], "http://127.0.0.1:9/" + std::to_string(i));

  const std::string managed = dir + "/managed-settings.json";
  if (sel & 16) {
    if (!base::write_file_atomic(managed, text, 0600)) fail("the fixture could not write");
  } else {
    ::unlink(managed.c_str());
  }
  routePlaces().managed_settings = {managed};
  const std::string inline_text = std::string(base::trim_space(text)).starts_with("{") ? text : std::string();

  NetRoute route;
  route.Mode = "proxy";
  const size_t before = filesIn(dir);
  auto path = route.claudeSettings(inline_text, child);
  const bool managedProxy = !ClaudeManagedProxy().empty();
  if (managedProxy != ((sel & 16) != 0 && [&] {
        auto o = objectOf(text);
        if (!o) {
          for (auto v : kProxyVars)
            for (size_t at = 0; at + v.size() <= text.size(); ++at)
              if (strncasecmp(text.data() + at, v.data(), v.size()) == 0) return true;
          return false;
        }
        const json::value* env = o->if_contains("env");
        if (env == nullptr || !env->is_object()) return false;
        for (const auto& kv : env->as_object())
          if (IsProxyVar(std::string_view(kv.key()))) return true;
        return false;
      }()))
    fail("the managed settings were judged against what they say");
  if (managedProxy) {
    if (path || !path.error().is(ErrManagedProxy)) fail("managed settings with a proxy did not refuse the route");
    if (filesIn(dir) != before) fail("a refused route left a file");
    return;
  }
  auto user = base::trim_space(inline_text).empty() ? std::optional<json::object>(json::object{}) : objectOf(base::trim_space(inline_text));
  if (user && !WritableJSON(json::value(*user))) user.reset();
  if (path.has_value() != user.has_value()) fail("the route's settings were refused or taken against their shape");
  if (!path) return;
  auto written = base::read_file(*path);
  ::unlink(path->c_str());
  if (!written) fail("the route's settings file cannot be read");
  auto made = objectOf(*written);
  if (!made) fail("the route's settings are not one JSON object");
  for (const auto& kv : *user)
    if (kv.key() != "env" && (!made->contains(kv.key()) || made->at(kv.key()) != rewritten(kv.value())))
      fail("a member of the user's settings was not kept as it was");
  const json::value* env = made->if_contains("env");
  if (env == nullptr || !env->is_object()) fail("the route's settings hold no env object");
  for (const auto& kv : env->as_object()) {
    if (!IsProxyVar(std::string_view(kv.key()))) continue;
    auto val = child.get(std::string_view(kv.key()));
    if (!val || !kv.value().is_string() || kv.value().as_string() != *val)
      fail("a proxy variable the engine does not have came back through the settings");
  }
  for (auto v : kSet)
    if (auto val = child.get(v); val && (!env->as_object().contains(v) || env->as_object().at(v) != json::value(*val)))
      fail("a proxy variable of the engine is not pinned in the settings");
  if (const json::value* old = user->if_contains("env"); old != nullptr && old->is_object())
    for (const auto& kv : old->as_object())
      if (!IsProxyVar(std::string_view(kv.key())) &&
          (!env->as_object().contains(kv.key()) || env->as_object().at(kv.key()) != rewritten(kv.value())))
        fail("a variable of the user's settings that is no proxy variable was changed");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string dir = [] {
    char tmpl[] = "/tmp/zvt-claude-settings-fuzz-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) std::abort();
    // The route writes its private files beside the managed settings, so a refusal that
    // leaves one behind shows.
    ::setenv("TMPDIR", tmpl, 1);
    return std::string(tmpl);
  }();
  if (size == 0) return 0;
  const uint8_t sel = data[0];
  const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
  hookSettings(sel, text);
  routeSettings(sel, dir, text);
  return 0;
}
