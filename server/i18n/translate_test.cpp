#include "server/i18n/translate.hpp"

#include <gtest/gtest.h>


namespace zvt::i18n {
namespace {

TEST(Translate, LocaleChoosesTable) {
  struct Case {
    const char* locale;
    const char* table;
  };
  const Case cases[] = {
      {"en", "en"},          {"EN", "en"},          {"en-US", "en"},      {"en_GB", "en"},
      {"english", "en"},     {"es-419", "es"},      {"de-CH", "de"},      {"ja-JP", "ja"},
      {"zh-Hant-TW", "zh-Hant"}, {"zh-TW", "zh-Hant"}, {"zh-hk", "zh-Hant"}, {"ZH-HK", "zh-Hant"},
      {"zh_HK", ""},         {"zh_TW", ""},         {"zh", ""},           {"zh-CN", ""},
      {"zh-Hans", ""},       {"fr", ""},            {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.locale);
    EXPECT_EQ(table_for(c.locale), c.table);
  }
}

TEST(Translate, TextForLocale) {
  EXPECT_EQ(T("EN", "窗口不存在"), "no such window");
  EXPECT_EQ(T("zh-hk", "窗口不存在"), "視窗不存在");
  for (const char* loc : {"zh-CN", "fr", "zh_HK", ""}) {
    SCOPED_TRACE(loc);
    EXPECT_EQ(T(loc, "窗口不存在"), "窗口不存在");
    EXPECT_EQ(T(loc, "未收录的键 %s:%d", {"甲", 2}), "未收录的键 甲:2");
  }
  // Without arguments no placeholder processing takes place.
  EXPECT_EQ(T("en", "用量 100%% 了"), "用量 100%% 了");
  EXPECT_EQ(T("en", "未收录 %s"), "未收录 %s");
  EXPECT_EQ(T("en", "用量 %d%%", {5}), "用量 5%");
}

}  // namespace
}  // namespace zvt::i18n
