/*
 * Turns one InsightsStore state and a reveal flag into plain view values, picking the fixed texts
 * in Chinese or English as they are built. AIPaneModel::make is the way in: it fills either the
 * state message or the sections, handing each part of the overview to that section's own builder.
 * Percentages of engines and accounts alike pass through QuotaRowView::make, so both follow the
 * same bar, level and text rules. The builders remember nothing between calls, so a new language
 * or reveal flag shows once the model is built again.
 */
#include "app/core/insights/aipanemodel.hpp"

#include <algorithm>

#include "app/core/l10n.hpp"
#include "base/strings.hpp"

namespace orvane {

namespace {

// An empty string counts as missing, so callers can dereference the value after a true answer and
// blank fields are skipped.
bool filled(const std::optional<std::string>& s) { return s && !s->empty(); }

EngineRowView labeled(const char* zh, const char* en, std::string value) {
  EngineRowView r;
  r.kind = EngineRowView::Kind::labeled;
  r.label = L10n::pick(zh, en);
  r.value = std::move(value);
  return r;
}

EngineRowView quota(QuotaRowView q) {
  EngineRowView r;
  r.kind = EngineRowView::Kind::quota;
  r.quota = std::move(q);
  return r;
}

}  // namespace

QuotaRowView QuotaRowView::make(std::string title, int64_t pct, const std::optional<std::string>& reset,
                                bool exhausted) {
  QuotaRowView q;
  q.title = std::move(title);
  q.pct = pct;
  // Only the bar is held to 0–100; level and text keep the raw figure. A pct of 130 gives fraction
  // 1.0 with "130%", and -5 gives 0.0 with "-5%".
  q.fraction = static_cast<double>(std::clamp<int64_t>(pct, 0, 100)) / 100.0;
  q.level = usageLevel(pct);
  q.pctText = std::to_string(pct) + "%";
  if (filled(reset)) q.resetLine = std::string(L10n::pick("重置:", "Resets: ")) + *reset;
  // The badge follows the caller's flag, not pct: a row at 100 carries no badge unless the flag is
  // set.
  if (exhausted) q.usedUpBadge = L10n::pick("已用完", "Used up");
  return q;
}

// Rows appear in the order they are pushed, and a field without a value adds none, so an engine
// with no data gives an empty list.
std::vector<EngineRowView> EngineSectionView::rowsOf(const EngineUsageData& e, bool reveal) {
  std::vector<EngineRowView> rows;
  if (filled(e.version)) rows.push_back(labeled("版本", "Version", *e.version));
  // With reveal false the row carries only what Mask::email returns; the full account text does
  // not reach this row.
  if (filled(e.account)) rows.push_back(labeled("账号", "Account", reveal ? *e.account : Mask::email(*e.account)));
  if (filled(e.plan)) rows.push_back(labeled("套餐", "Plan", zvt::base::ascii_upper(*e.plan)));
  // A filled note is dropped once available is true.
  if (filled(e.note) && e.available != true) {
    EngineRowView r;
    r.kind = EngineRowView::Kind::note;
    r.value = *e.note;
    rows.push_back(std::move(r));
  }
  // Presence decides the row, not size: a session at 0 still shows "0%", while an unset one shows
  // nothing. The week row works the same way.
  if (e.sessionPct)
    rows.push_back(quota(QuotaRowView::make(e.sessionLabel.value_or(L10n::pick("当前会话", "Current session")),
                                            *e.sessionPct, e.sessionReset)));
  if (e.weekPct)
    rows.push_back(quota(QuotaRowView::make(e.weekLabel.value_or(L10n::pick("本周(所有模型)", "This week (all models)")),
                                            *e.weekPct, e.weekReset)));
  // Here the name decides: a named model gets its row even without a percentage, which then reads
  // "0%". No reset text is passed, so the row has no reset line.
  if (filled(e.modelName)) {
    std::string title = L10n::isChinese() ? "本周(仅 " + *e.modelName + ")" : "This week (" + *e.modelName + " only)";
    rows.push_back(quota(QuotaRowView::make(std::move(title), e.modelPct.value_or(0), std::nullopt)));
  }
  if (e.lifetimeTokens && *e.lifetimeTokens >= 1)
    rows.push_back(labeled("累计用量", "Total usage", Fmt::tokens(*e.lifetimeTokens)));
  return rows;
}

// The first entry has an empty id and stands for the original model. It is there even when no
// models are known, so the list is never empty.
std::vector<RestoreChoice> ModelRestoreSection::choices(const RestoreTargetData& t) {
  std::vector<RestoreChoice> out{{"", L10n::pick("原来的模型", "The original model")}};
  if (t.models)
    for (const auto& m : *t.models) out.push_back({m.id, filled(m.name) ? *m.name : m.id});
  // A saved target that is no longer offered still needs an entry, or the picker would have a
  // selection without a choice. With models m1 and m2 and target m3 the ids are "", m1, m2, m3,
  // the last one named by its id.
  if (filled(t.target) &&
      std::none_of(out.begin(), out.end(), [&](const RestoreChoice& c) { return c.id == *t.target; }))
    out.push_back({*t.target, *t.target});
  return out;
}

TargetRowView ModelRestoreSection::row(const RestoreTargetData& t) {
  TargetRowView r;
  r.platform = t.platform;
  const std::string n = filled(t.label) ? *t.label : t.platform;
  // Just the exact mode "session" gets a picker. Any other mode gets explanatory text, with
  // choices and selected left empty.
  if (t.mode == "session") {
    r.picker = true;
    r.title = n + L10n::pick(":切回到", ": switch back to");
    r.subtitle = L10n::isChinese()
                     ? "指定模型后,被转走的窗口会改用它,窗口的模型设置也跟着变。只能选 " + n + " 自己的模型。"
                     : "With a model picked, a handed-off window switches to it and its model setting changes too. "
                       "Only " + n + "'s own models are listed.";
    r.choices = choices(t);
    // An unset target selects "", the id of the first entry that choices() adds.
    r.selected = t.target.value_or("");
  } else {
    r.title = n + L10n::pick(":不需要切回", ": no switching back needed");
    r.subtitle = L10n::pick(
        "它的安全措施只把被标记的那一次请求改给别的模型回答,下一轮照常用你选的模型。被改道时聊天里会有一行提示。",
        "Its safeguards only reroute the one flagged request to another model; the next turn uses your chosen "
        "model as usual. A line appears in the chat when a request is rerouted.");
  }
  return r;
}

ModelRestoreSection ModelRestoreSection::make(bool isOn, const std::vector<RestoreTargetData>& targets) {
  ModelRestoreSection s;
  s.toggle.title = L10n::pick("被安全措施转走后自动切回", "Switch back after a safeguard hand-off");
  s.toggle.subtitle = L10n::pick("新模型把某条消息标记成安全问题、把对话转给旧模型之后,自动切回你选的模型。",
                                 "After a newer model flags a message and hands the conversation to an older model, "
                                 "switch back to the model you picked.");
  s.toggle.on = isOn;
  for (const auto& t : targets) s.targets.push_back(row(t));
  // The 10-minute and 1-hour figures are plain text here and nothing in this function enforces
  // them, so they must be kept in step with the switching rules by hand.
  s.footer = L10n::pick(
      "被转走的那一轮结束就切回;一轮很长时,满 10 分钟也会在运行中切回。切回后 10 分钟内又被转走,这个窗口改为只在每轮结束时切;"
      "连着两次就暂停 1 小时。每切一次模型,整段对话要重新读一遍,会多花一些额度;反复被标记还可能让账号的安全检查临时变严。默认关闭。",
      "It switches back as soon as the handed-off turn ends, or mid-run once 10 minutes have passed in a long turn. "
      "If the conversation is handed off again within 10 minutes, that window only switches back at the end of each "
      "turn; twice in a row pauses it for 1 hour. Every model switch re-reads the whole conversation, which costs "
      "extra quota, and being flagged repeatedly may temporarily tighten the safety checks on your account. Off by "
      "default.");
  return s;
}

AutoSwitchSection AutoSwitchSection::make(bool isOn) {
  AutoSwitchSection s;
  s.toggle.title = L10n::pick("自动换账号", "Switch accounts automatically");
  s.toggle.subtitle = L10n::pick("额度用完时,自动换到还有余量的账号接着干。",
                                 "When an account runs out, switch to one that still has quota and keep going.");
  s.toggle.on = isOn;
  s.footer = L10n::pick(
      "用多个订阅账号轮换来绕开额度限制,可能违反 Anthropic 的使用条款,账号有被限制的风险。默认关闭。固定了账号的窗口不会自动换。",
      "Rotating between multiple subscription accounts to get around usage limits may violate Anthropic's terms of "
      "use, and the accounts risk being restricted. Off by default. Windows pinned to an account are never switched "
      "automatically.");
  return s;
}

// Makes one block per entry of accounts, in that order. The listed accounts only supply labels, so
// one found only there gets no block.
AccountQuotaSection AccountQuotaSection::make(const std::vector<AccountQuotaData>& accounts,
                                              const std::vector<AccountData>& listed) {
  AccountQuotaSection s;
  s.header = L10n::pick("各账号额度", "Quota by account");
  s.footer = L10n::pick("不在用的账号每 15 分钟查一次。", "Accounts not in use are checked every 15 minutes.");
  for (const auto& a : accounts) {
    AccountBlockView b;
    b.id = a.id;
    // L stays empty when no listed account has this id; with duplicates the first match wins.
    // accountName then receives both labels.
    std::optional<std::string> L;
    for (const auto& l : listed)
      if (l.id == a.id) {
        L = l.label;
        break;
      }
    b.name = AccountQuotaText::accountName(a.id, a.label, L);
    if (a.current == true) b.currentBadge = L10n::pick("当前", "Current");
    // pct is dereferenced without a check, so shownLines must return only lines that have one.
    for (const auto& line : AccountQuotaText::shownLines(a))
      b.lines.push_back(QuotaRowView::make(AccountQuotaText::kindName(line.kind, line.model), *line.pct,
                                           AccountQuotaText::resetText(line), line.rejected == true));
    if (b.lines.empty()) b.noData = L10n::pick("还没有数据", "No data yet");
    s.blocks.push_back(std::move(b));
  }
  return s;
}

// Gives the message shown in place of the insights. The spinner turns for loading and starting,
// which are under way; unsupported and offline show text alone.
std::optional<InsightsStateSection> InsightsStateSection::make(const InsightsStore::State& s) {
  using K = InsightsStore::Kind;
  switch (s.kind) {
    case K::ok: return std::nullopt;
    case K::loading: return InsightsStateSection{true, L10n::pick("正在读取…", "Loading…")};
    case K::unsupported:
      return InsightsStateSection{
          false, L10n::pick("现在运行的服务版本较旧,还不支持在这里显示。在「概览」里点「交给 Orvane 管理…」之后就能看到。",
                            "The running service is too old to show this. Choose \u201cLet Orvane Manage It…\u201d in "
                            "Overview and it will appear here.")};
    case K::starting: return InsightsStateSection{true, L10n::pick("服务正在启动…", "The service is starting…")};
    case K::offline:
      return InsightsStateSection{
          false, L10n::pick("服务没在运行。在「概览」里启动服务后就能看到。", "The service isn't running. Start it in Overview.")};
  }
  return std::nullopt;
}

InsightsToolbar InsightsToolbar::make(bool reveal) {
  InsightsToolbar t;
  // The icon shows the present state while the help text names what a press does: with reveal true
  // the icon is the open one and the text offers to hide.
  t.revealIcon = reveal ? "view-reveal-symbolic" : "view-conceal-symbolic";
  t.revealHelp = reveal ? L10n::pick("隐藏邮箱和地址", "Hide emails and addresses")
                        : L10n::pick("显示完整的邮箱和地址", "Show full emails and addresses");
  t.refreshIcon = "view-refresh-symbolic";
  t.refreshHelp = L10n::pick("刷新", "Refresh");
  return t;
}

AIPaneModel AIPaneModel::make(const InsightsStore::State& s, bool reveal) {
  AIPaneModel m;
  // Set before the early return below, so the toolbar is filled in every state.
  m.toolbar = InsightsToolbar::make(reveal);
  if (s.kind != InsightsStore::Kind::ok || !s.overview) {
    m.state = InsightsStateSection::make(s);
    return m;
  }
  const OverviewData& o = *s.overview;
  if (o.usage.engines)
    for (const auto& e : *o.usage.engines)
      m.engines.push_back({e.name, e.label.value_or(e.name), EngineSectionView::rowsOf(e, reveal)});
  // An unset value hides the section, whereas false shows it with the toggle off. Missing targets
  // leave the section with no target rows.
  if (o.autoRestoreModel)
    m.modelRestore = ModelRestoreSection::make(*o.autoRestoreModel, o.restoreTargets.value_or(std::vector<RestoreTargetData>{}));
  // Switching needs somewhere to go, so its section sits inside this check: with a single account
  // neither section appears, even when autoSwitch is set.
  if (o.usage.accounts && o.usage.accounts->size() >= 2) {
    m.accountQuota = AccountQuotaSection::make(*o.usage.accounts, o.accounts);
    if (o.autoSwitch) m.autoSwitch = AutoSwitchSection::make(*o.autoSwitch);
  }
  return m;
}

}  // namespace orvane
