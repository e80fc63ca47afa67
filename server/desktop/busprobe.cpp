// What the session bus offers, asked through gdbus so that the program links no D-Bus
// library, and the start-up notes made of its answers.
#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>

#include "base/context.hpp"
#include "base/process.hpp"
#include "base/strings.hpp"
#include "server/desktop/platform.hpp"

namespace zvt::desktop {

// The bus names the session bus has or can start, through gdbus; nothing when it cannot be asked.
std::optional<std::string> busNames() {
  std::string all;
  for (const char* method : {"org.freedesktop.DBus.ListNames", "org.freedesktop.DBus.ListActivatableNames"}) {
    base::ProcessSpec call;
    call.argv = {"gdbus", "call", "--session", "--dest", "org.freedesktop.DBus", "--object-path", "/org/freedesktop/DBus",
                 "--method", method};
    call.in = base::Stdio::Null;
    auto [ctx, cancel] = base::Context::Background().with_timeout(std::chrono::seconds(5));
    auto out = base::run_process(ctx, call);
    cancel();
    if (!out || !out->status.ok()) return std::nullopt;
    all += out->out;
  }
  return all;
}

// The portal's version of an interface as gdbus prints it, or what gdbus said instead.
PortalAnswer portalVersion(const char* iface) {
  base::ProcessSpec call;
  call.argv = {"gdbus", "call", "--session", "--dest", "org.freedesktop.portal.Desktop", "--object-path",
               "/org/freedesktop/portal/desktop", "--method", "org.freedesktop.DBus.Properties.Get", iface, "version"};
  call.in = base::Stdio::Null;
  auto [ctx, cancel] = base::Context::Background().with_timeout(std::chrono::seconds(10));
  auto out = base::run_process(ctx, call);
  const bool late = ctx.done();
  cancel();
  if (out && out->status.ok()) return {out->out, ""};
  if (late) return {std::nullopt, "no answer within 10 s"};
  if (!out) return {std::nullopt, out.error().message()};
  std::string said(base::trim_space(out->err));
  return {std::nullopt, said.empty() ? "gdbus failed" : said.substr(0, said.find('\n'))};
}

bool WaylandCompositorOffered(const std::optional<std::string>& names) {
  auto has = [&](std::string_view n) { return names && names->find("'" + std::string(n) + "'") != std::string::npos; };
  return has("org.gnome.Mutter.ScreenCast") && has("org.gnome.Mutter.RemoteDesktop");
}

std::string WaylandNote(const std::optional<std::string>& names) {
  std::string note = "session=wayland — ";
  if (!names) return note + "the session bus could not be asked which screen-cast interfaces it offers";
  auto has = [&](std::string_view n) { return names->find("'" + std::string(n) + "'") != std::string::npos; };
  if (has("org.gnome.Mutter.ScreenCast") && has("org.gnome.Mutter.RemoteDesktop"))
    return note + "the desktop offers org.gnome.Mutter.ScreenCast and org.gnome.Mutter.RemoteDesktop, "
                  "but the Wayland desktop module did not load";
  if (has("org.freedesktop.portal.Desktop"))
    return note + "the desktop offers org.freedesktop.portal.ScreenCast, but the Wayland desktop module did not load";
  return note + "the session bus has neither org.gnome.Mutter.ScreenCast with org.gnome.Mutter.RemoteDesktop "
                "nor org.freedesktop.portal.ScreenCast";
}

bool WaylandPortalOffered(const std::optional<std::string>& names) {
  return names && names->find("'org.freedesktop.portal.Desktop'") != std::string::npos;
}

namespace {
// gdbus's words for a portal that answered that it lacks the interface.
bool lacksInterface(const std::string& said) {
  return said.find("org.freedesktop.DBus.Error.InvalidArgs") != std::string::npos ||
         said.find("org.freedesktop.DBus.Error.UnknownInterface") != std::string::npos ||
         said.find("org.freedesktop.DBus.Error.UnknownProperty") != std::string::npos;
}
}  // namespace

std::string PortalVersionNote(const PortalAnswer& screenCast, const PortalAnswer& remote) {
  if (!screenCast.version) {
    if (lacksInterface(screenCast.error))
      return "desktop: the desktop portal has no org.freedesktop.portal.ScreenCast (its desktop backend is missing "
             "or did not start, as without a compositor): the screen cannot be shown";
    return "desktop: the desktop portal did not answer (" + screenCast.error + "): the screen cannot be shown until it does";
  }
  return PortalVersionNote(remote);
}

std::string PortalVersionNote(const PortalAnswer& remote) {
  const auto& version = remote.version;
  if (!version && !remote.error.empty() && !lacksInterface(remote.error))
    return "desktop: the desktop portal did not say whether it has org.freedesktop.portal.RemoteDesktop (" +
           remote.error + "): the screen may be shown without input";
  if (!version)
    return "desktop: the desktop portal has no org.freedesktop.portal.RemoteDesktop: the screen is shown, "
           "no input is taken, and the user's answer to the share dialog is kept";
  unsigned v = 0;
  if (auto at = version->find("uint32 "); at != std::string::npos) v = std::strtoul(version->c_str() + at + 7, nullptr, 10);
  if (v >= 2) return "desktop: the desktop portal's org.freedesktop.portal.RemoteDesktop is version " + std::to_string(v) +
                     ": the user's answer to the share dialog is kept";
  return "desktop: the desktop portal's org.freedesktop.portal.RemoteDesktop is version " + std::to_string(v) +
         ", which cannot keep the user's answer: the share dialog is shown at every start of a capture";
}

}  // namespace zvt::desktop
