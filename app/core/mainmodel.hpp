// The main window's sections, the shared selection that everything opening the window
// writes, and the window's fixed composition.
#pragma once

#include <array>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace orvane {

enum class MainSection { overview, ai, ssh, pairing, desktop, settings };

// In sidebar order.
inline constexpr std::array<MainSection, 6> kAllSections{MainSection::overview, MainSection::ai,
                                                         MainSection::ssh,      MainSection::pairing,
                                                         MainSection::desktop,  MainSection::settings};

struct SectionInfo {
  MainSection section;
  const char* id;       // the raw value
  const char* titleZh;
  const char* titleEn;
  const char* symbol;   // the sidebar symbol's name
};
const SectionInfo& sectionInfo(MainSection s);
// The id ("overview", ...).
const char* sectionId(MainSection s);
// Exactly the six ids; anything else (other case included) is no section.
std::optional<MainSection> sectionFromId(std::string_view id);
std::string sectionTitle(MainSection s, bool chinese);
// In the interface language.
std::string sectionTitle(MainSection s);
const char* sectionSymbol(MainSection s);

// The section the main window shows; one for the life of the app, loop thread only.
class MainWindowModel {
 public:
  using Observer = std::function<void(MainSection)>;

  MainSection section() const { return section_; }
  // Observers hear only of a change.
  void setSection(MainSection s);
  // The sidebar's selection: nothing (empty space clicked) keeps the section.
  void select(std::optional<MainSection> s) {
    if (s) setSection(*s);
  }
  int observe(Observer fn);
  void unobserve(int id);

 private:
  MainSection section_ = MainSection::overview;
  int next_ = 1;
  std::map<int, Observer> observers_;
};

// The window itself.
struct MainWindowLayout {
  static constexpr int kMinWidth = 720;
  static constexpr int kMinHeight = 480;
  static constexpr int kSidebarMin = 170;
  static constexpr int kSidebarIdeal = 190;
  static constexpr int kSidebarMax = 240;
  static constexpr int kWidth = 860;
  static constexpr int kHeight = 600;
  static int clampSidebar(int width) { return width < kSidebarMin ? kSidebarMin : width > kSidebarMax ? kSidebarMax : width; }
};

// The "main" window's title in the interface language.
std::string mainWindowTitle(bool chinese);
std::string mainWindowTitle();

}  // namespace orvane
