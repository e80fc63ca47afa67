// SSH hosts synced from the phone: their subtitle and ssh:// address, the ssh command the
// terminal windows run, and what the SSH pane shows. Pure functions, no toolkit.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "app/core/insights/aipanemodel.hpp"
#include "app/core/insights/insightsstore.hpp"
#include "app/core/insights/overview.hpp"
#include "app/core/serverenv.hpp"

namespace orvane {

struct SSHLauncher {
  // Whole-string matches of the two address patterns.
  static bool hostOk(const std::string& host);
  static bool userOk(const std::string& user);
  // The host's ssh:// address, or nothing when the address, user or port is not usable.
  static std::optional<std::string> url(const SSHHostData& h);
};

struct SSHCommand {
  // ssh's arguments after argv[0]; nothing for a host url() refuses.
  static std::optional<std::vector<std::string>> arguments(const SSHHostData& h);
  // The whole environment ssh is started with, NAME=value, from the app's own.
  static std::vector<std::string> environment(const EnvMap& app);
};

// How ssh ended, from its wait status (nothing: unknown).
std::string disconnectNote(std::optional<int> status);
// The exact text fed to the terminal when ssh has ended.
std::string disconnectText(std::optional<int> status);

struct SSHHostRowView {
  std::string id;
  std::string title;
  std::string subtitle;
  bool canConnect = false;
  bool canOpenURL = false;
  SSHHostData host;
  bool operator==(const SSHHostRowView&) const = default;
};

struct SSHHostsSection {
  std::string header;
  std::optional<std::string> emptyText;  // when the list is empty
  std::vector<SSHHostRowView> rows;
  std::optional<std::string> syncedLine;  // when the list's time gives an age
  std::string footer;
  bool operator==(const SSHHostsSection&) const = default;
};

struct SSHPaneModel {
  std::optional<InsightsStateSection> state;  // in place of the hosts while there is no overview
  std::optional<SSHHostsSection> hosts;
  InsightsToolbar toolbar;
  bool operator==(const SSHPaneModel&) const = default;
  static SSHPaneModel make(const InsightsStore::State& s, bool reveal, int64_t now);
  static SSHPaneModel make(const InsightsStore::State& s, bool reveal);
};

}  // namespace orvane
