// What the AI pane shows for a store state and the reveal flag, as plain values: the GTK
// pane only maps these to widgets, so every rule here is tested without a display.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "app/core/insights/formatters.hpp"
#include "app/core/insights/insightsstore.hpp"
#include "app/core/insights/overview.hpp"

namespace orvane {

struct QuotaRowView {
  std::string title;
  int64_t pct = 0;
  double fraction = 0;  // pct held to 0…100, over 100
  UsageLevel level = UsageLevel::normal;
  std::string pctText;  // "95%"
  std::optional<std::string> resetLine;   // "Resets: …", when there is a reset text
  std::optional<std::string> usedUpBadge;  // "Used up", when the limit was hit
  bool operator==(const QuotaRowView&) const = default;
  static QuotaRowView make(std::string title, int64_t pct, const std::optional<std::string>& reset,
                           bool exhausted = false);
};

// One row of an engine's usage: a labelled value, a note, or a quota row.
struct EngineRowView {
  enum class Kind { labeled, note, quota } kind = Kind::labeled;
  std::string label;
  std::string value;  // the labelled row's value, or the note
  QuotaRowView quota;
  bool operator==(const EngineRowView&) const = default;
};

struct EngineSectionView {
  std::string name;  // the key
  std::string header;
  std::vector<EngineRowView> rows;
  bool operator==(const EngineSectionView&) const = default;
  static std::vector<EngineRowView> rowsOf(const EngineUsageData& e, bool reveal);
};

struct ToggleView {
  std::string title;
  std::string subtitle;
  bool on = false;
  bool operator==(const ToggleView&) const = default;
};

struct RestoreChoice {
  std::string id;
  std::string name;
  bool operator==(const RestoreChoice&) const = default;
};

struct TargetRowView {
  std::string platform;
  std::string title;
  std::string subtitle;
  bool picker = false;  // only for the "session" mode
  std::vector<RestoreChoice> choices;
  std::string selected;  // id of the chosen choice
  bool operator==(const TargetRowView&) const = default;
};

struct ModelRestoreSection {
  ToggleView toggle;
  std::vector<TargetRowView> targets;
  std::string footer;
  bool operator==(const ModelRestoreSection&) const = default;
  static ModelRestoreSection make(bool isOn, const std::vector<RestoreTargetData>& targets);
  static std::vector<RestoreChoice> choices(const RestoreTargetData& t);
  static TargetRowView row(const RestoreTargetData& t);
};

struct AutoSwitchSection {
  ToggleView toggle;
  std::string footer;
  bool operator==(const AutoSwitchSection&) const = default;
  static AutoSwitchSection make(bool isOn);
};

struct AccountBlockView {
  std::string id;
  std::string name;
  std::optional<std::string> currentBadge;
  std::vector<QuotaRowView> lines;
  std::optional<std::string> noData;  // "No data yet" when no line is shown
  bool operator==(const AccountBlockView&) const = default;
};

struct AccountQuotaSection {
  std::string header;
  std::string footer;
  std::vector<AccountBlockView> blocks;
  bool operator==(const AccountQuotaSection&) const = default;
  static AccountQuotaSection make(const std::vector<AccountQuotaData>& accounts, const std::vector<AccountData>& listed);
};

struct InsightsStateSection {
  bool spinner = false;
  std::string text;
  bool operator==(const InsightsStateSection&) const = default;
  // Nothing for ok.
  static std::optional<InsightsStateSection> make(const InsightsStore::State& s);
};

struct InsightsToolbar {
  std::string revealIcon;
  std::string revealHelp;
  std::string refreshIcon;
  std::string refreshHelp;
  bool operator==(const InsightsToolbar&) const = default;
  static InsightsToolbar make(bool reveal);
};

struct AIPaneModel {
  std::optional<InsightsStateSection> state;  // in place of the insights while there is no overview
  std::vector<EngineSectionView> engines;
  std::optional<ModelRestoreSection> modelRestore;
  std::optional<AccountQuotaSection> accountQuota;
  std::optional<AutoSwitchSection> autoSwitch;
  InsightsToolbar toolbar;
  bool operator==(const AIPaneModel&) const = default;
  static AIPaneModel make(const InsightsStore::State& s, bool reveal);
};

}  // namespace orvane
