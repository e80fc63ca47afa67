// The catalogue files as compiled into the program.
#pragma once

#include <cstddef>
#include <string_view>

namespace zvt::i18n::detail {

struct CatalogueFile {
  std::string_view name;  // table name: en, ja, de, es, zh-Hant
  std::string_view text;  // the file's JSON text
};

extern const CatalogueFile kCatalogueFiles[];
extern const size_t kCatalogueFileCount;

}  // namespace zvt::i18n::detail
