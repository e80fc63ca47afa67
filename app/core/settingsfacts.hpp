// What the settings pane shows beyond the switches themselves: the keep-awake caption, the
// versions, the data folder as the user writes it, and the maker's link. Texts in the
// interface language.
#pragma once

#include <optional>
#include <string>

#include "app/core/daemonstatus.hpp"

namespace orvane::SettingsFacts {

// What keep-awake is doing right now, as a second line ("\nNow: …"); empty for any state
// but "always" and "ac".
std::string keepAwakeNow(const std::string& awake, bool chinese);
// The toggle is shown only for a server that reports the feature.
bool showsKeepAwake(const std::optional<DaemonStatus>& status);
// The description under the toggle, with the present state only while it is on.
std::string keepAwakeCaption(const DaemonStatus& status, bool chinese);
// The server's version: the running one's, else the bundled one's, else "—".
std::string serverVersion(const std::optional<DaemonStatus>& status, const std::optional<std::string>& bundled);
// `path` with the home folder written as "~".
std::string tildePath(const std::string& path, const std::string& home);

struct Link {
  std::string title;
  std::string url;
  bool operator==(const Link&) const = default;
};
// The maker's site for a host name set at build time; none when it is empty or not a host.
std::optional<Link> makerLink(const std::string& host);

}  // namespace orvane::SettingsFacts
