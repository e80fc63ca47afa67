// Translation of message keys. A key is the Simplified-Chinese source sentence; the
// catalogue built into the program holds its English, Japanese, German, Spanish and
// Traditional-Chinese texts.
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "server/i18n/args.hpp"

namespace zvt::i18n {

// Table names, in load order.
inline constexpr std::array<std::string_view, 5> kTableNames{"en", "ja", "de", "es", "zh-Hant"};

// The table a client locale reads from, or empty when it gets the source text.
// Prefix tests on the lower-cased locale: en, ja, de, es; zh-hant, zh-tw, zh-hk.
std::string_view table_for(std::string_view locale);

// The text of key for locale. With arguments they are applied by printf rules; without,
// the text is returned as it stands (a "%%" stays two signs). Never fails: a key the table
// lacks gives the source text. Safe from any thread.
std::string T(std::string_view locale, std::string_view key, const Args& args = {});

}  // namespace zvt::i18n
