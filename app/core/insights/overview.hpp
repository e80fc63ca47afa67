// The server's overview as the app reads it: plain values, built only by decoding and
// compared field by field, so an unchanged poll reply compares equal to the shown one.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvane {

// Plain members are the ones the decoder requires, and optional ones may be absent or null in the
// JSON. The rule holds for all the structs below, so changing a member here means changing its opt
// or req call in the matching fill.
struct EngineUsageData {
  std::string name;
  std::optional<std::string> label;
  std::optional<std::string> version;
  std::optional<std::string> account;
  std::optional<std::string> plan;
  std::optional<bool> available;
  std::optional<std::string> note;
  std::optional<int64_t> sessionPct;
  std::optional<std::string> sessionReset;
  std::optional<std::string> sessionLabel;
  std::optional<int64_t> weekPct;
  std::optional<std::string> weekReset;
  std::optional<std::string> weekLabel;
  std::optional<std::string> modelName;
  std::optional<int64_t> modelPct;
  std::optional<int64_t> lifetimeTokens;
  // An absent optional differs from one holding false, 0 or an empty string, so a member that
  // merely appears already makes the values unequal.
  bool operator==(const EngineUsageData&) const = default;
};

// Each member is optional, so a line can arrive with no data at all and users must test before
// reading.
struct QuotaLineData {
  std::optional<std::string> kind;
  std::optional<std::string> model;
  std::optional<int64_t> pct;
  std::optional<double> resetsAt;
  std::optional<std::string> resetText;
  std::optional<bool> rejected;
  bool operator==(const QuotaLineData&) const = default;
};

struct AccountQuotaData {
  std::string id;
  std::optional<std::string> label;
  std::optional<bool> current;
  // Absent and empty are different results: a missing key leaves this unset, while [] gives an
  // empty vector.
  std::optional<std::vector<QuotaLineData>> lines;
  std::optional<int64_t> at;
  bool operator==(const AccountQuotaData&) const = default;
};

// Either list may be missing, but the usage object itself is required by OverviewData.
struct UsageData {
  std::optional<std::vector<EngineUsageData>> engines;
  std::optional<std::vector<AccountQuotaData>> accounts;
  bool operator==(const UsageData&) const = default;
};

struct AccountData {
  std::string id;
  std::string kind;
  std::string label;
  std::optional<std::string> email;
  // The initial values only keep a fresh object defined; decoding fails if either flag is missing.
  bool loggedIn = false;
  bool current = false;
  std::optional<bool> orphan;
  bool operator==(const AccountData&) const = default;
};

struct ProviderData {
  std::string id;
  std::optional<std::string> label;
  std::optional<std::string> model;
  std::optional<std::string> keyHint;
  std::optional<std::string> company;
  std::optional<std::string> nameZh;
  std::optional<std::string> nameEn;
  std::optional<int64_t> windows;
  std::optional<int64_t> totalIn;
  std::optional<int64_t> totalOut;
  std::optional<int64_t> turns;
  bool operator==(const ProviderData&) const = default;
};

// The decoder does not check the host's characters or the port's range. SSHLauncher::url and
// SSHCommand::arguments do that before use.
struct SSHHostData {
  std::string id;
  std::optional<std::string> name;
  std::string host;
  // Absent means the default; ssh.cpp treats it the same as 22.
  std::optional<int64_t> port;
  std::optional<std::string> user;
  std::optional<std::string> auth;
  bool operator==(const SSHHostData&) const = default;
};

struct RestoreModelData {
  std::string id;
  std::optional<std::string> name;
  bool operator==(const RestoreModelData&) const = default;
};

struct RestoreTargetData {
  std::string platform;
  std::optional<std::string> label;
  std::optional<std::string> mode;
  std::optional<std::string> target;
  std::optional<std::vector<RestoreModelData>> models;
  bool operator==(const RestoreTargetData&) const = default;
};

// Vector members compare in order, so the same hosts or accounts in another order count as a
// change.
struct OverviewData {
  UsageData usage;
  std::vector<AccountData> accounts;
  std::optional<int64_t> accountsAt;
  std::vector<ProviderData> providers;
  std::vector<SSHHostData> sshHosts;
  std::optional<int64_t> sshHostsAt;
  std::optional<bool> autoSwitch;
  std::optional<bool> autoRestoreModel;
  std::optional<std::vector<RestoreTargetData>> restoreTargets;
  bool operator==(const OverviewData&) const = default;

  // All or nothing: one missing required member or one value of the wrong type anywhere
  // gives nothing. Keys are exact; unknown ones are skipped; null reads as absent.
  static std::optional<OverviewData> decode(std::string_view json);
};

}  // namespace orvane
