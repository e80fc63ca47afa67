// `zvt _overlay`: the overlay child's side. It runs before any of the server's start-up (no
// state folder, no lock) and hands the window to the desktop module.
#include <signal.h>
#include <sys/prctl.h>

#include <charconv>
#include <cstdio>
#include <string>
#include <vector>

#include "server/desktop/overlay.hpp"
#include "server/desktop/overlay_native.hpp"
#include "server/desktop/platform.hpp"

namespace zvt::desktop {

namespace {

constexpr char kUsage[] =
    "Usage of _overlay:\n"
    "  -displayid uint\n"
    "    \tthe monitor's display id (0 = primary monitor)\n";

int usage(const std::string& why) {
  if (!why.empty()) std::fprintf(stderr, "%s\n", why.c_str());
  std::fputs(kUsage, stderr);
  return 2;
}

}  // namespace

int OverlayMain(const std::vector<std::string>& args) {
  uint32_t id = 0;
  for (size_t i = 0; i < args.size(); i++) {
    std::string a = args[i];
    if (a == "-h" || a == "-help" || a == "--help") return usage("");
    std::string value;
    bool has = false;
    if (auto eq = a.find('='); eq != std::string::npos) {
      value = a.substr(eq + 1);
      a.resize(eq);
      has = true;
    }
    if (a != "-displayid" && a != "--displayid") return usage("flag provided but not defined: " + a);
    if (!has) {
      if (i + 1 >= args.size()) return usage("flag needs an argument: " + a);
      value = args[++i];
    }
    const auto* end = value.data() + value.size();
    auto [p, ec] = std::from_chars(value.data(), end, id);
    if (value.empty() || ec != std::errc() || p != end)
      return usage("invalid value \"" + value + "\" for flag " + a + ": parse error");
  }
  // The server closing our input ends us; a server that dies without closing it does too.
  ::prctl(PR_SET_PDEATHSIG, SIGTERM);
  auto e = LoadNative();
  if (!e) {
    std::fprintf(stderr, "overlay: %s\n", e.error().message().c_str());
    return 1;
  }
  auto* fn = reinterpret_cast<OverlayEntryFn>(NativeSymbol(kOverlayEntry));
  if (fn == nullptr) {
    std::fputs("overlay: the desktop module has no overlay\n", stderr);
    return 1;
  }
  return fn(id);
}

}  // namespace zvt::desktop
