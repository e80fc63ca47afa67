/*
 * Looks up each section's id, titles and symbol in one fixed table, and keeps the window's current
 * section for its observers. The short title functions take the language from L10n and call the
 * ones with a flag. The model has no lock, so it must stay on the loop thread.
 */
#include "app/core/mainmodel.hpp"

#include "app/core/l10n.hpp"

namespace orvane {

namespace {

// Indexed by the enum's value in sectionInfo(), so the rows must stay in the enum's order:
// settings is 5 and must be the sixth row.
constexpr SectionInfo kSections[] = {
    {MainSection::overview, "overview", "概览", "Overview", "house"},
    {MainSection::ai, "ai", "AI 与额度", "AI & Usage", "gauge.with.dots.needle.67percent"},
    {MainSection::ssh, "ssh", "SSH 远程", "SSH Remote", "terminal"},
    {MainSection::pairing, "pairing", "配对手机", "Pair a Phone", "qrcode"},
    {MainSection::desktop, "desktop", "远程桌面", "Remote Desktop", "display"},
    {MainSection::settings, "settings", "设置", "Settings", "gearshape"},
};

}  // namespace

const SectionInfo& sectionInfo(MainSection s) { return kSections[static_cast<int>(s)]; }

const char* sectionId(MainSection s) { return sectionInfo(s).id; }

std::optional<MainSection> sectionFromId(std::string_view id) {
  for (const auto& info : kSections) {
    if (id == info.id) return info.section;
  }
  return std::nullopt;
}

std::string sectionTitle(MainSection s, bool chinese) { return chinese ? sectionInfo(s).titleZh : sectionInfo(s).titleEn; }

std::string sectionTitle(MainSection s) { return sectionTitle(s, L10n::isChinese()); }

const char* sectionSymbol(MainSection s) { return sectionInfo(s).symbol; }

void MainWindowModel::setSection(MainSection s) {
  if (s == section_) return;
  section_ = s;
  // A copy: an observer may stop observing while it is told.
  auto observers = observers_;
  for (auto& [id, fn] : observers) {
    // Skips an observer that an earlier one removed in this round; one added meanwhile is not in
    // the copy and hears only later changes.
    if (observers_.count(id)) fn(s);
  }
}

int MainWindowModel::observe(Observer fn) {
  int id = next_++;
  observers_[id] = std::move(fn);
  return id;
}

void MainWindowModel::unobserve(int id) { observers_.erase(id); }

std::string mainWindowTitle(bool chinese) { return chinese ? "电脑端管理" : "Orvane Service"; }

std::string mainWindowTitle() { return mainWindowTitle(L10n::isChinese()); }

}  // namespace orvane
