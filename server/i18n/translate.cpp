#include "server/i18n/translate.hpp"

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <unordered_map>

#include <boost/json.hpp>

#include "base/strings.hpp"
#include "server/i18n/catalogue_files.hpp"
#include "server/i18n/format.hpp"

namespace zvt::i18n {

namespace {

struct Hash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
using Table = std::unordered_map<std::string, std::string, Hash, std::equal_to<>>;

// Parses one catalogue file; a file that is not a JSON object of strings gives no table.
std::optional<Table> parse_table(std::string_view text) {
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(boost::json::string_view(text.data(), text.size()), ec);
  if (ec || !v.is_object()) return std::nullopt;
  Table t;
  for (const auto& kv : v.get_object()) {
    const auto* s = kv.value().if_string();
    if (!s) return std::nullopt;
    t.insert_or_assign(std::string(kv.key()), std::string(*s));
  }
  return t;
}

// Filled once, then only read.
const std::map<std::string_view, Table>& tables() {
  static const std::map<std::string_view, Table> all = [] {
    std::map<std::string_view, Table> m;
    for (std::string_view name : kTableNames) {
      for (size_t i = 0; i < detail::kCatalogueFileCount; ++i) {
        if (detail::kCatalogueFiles[i].name != name) continue;
        if (auto t = parse_table(detail::kCatalogueFiles[i].text)) m.emplace(name, std::move(*t));
      }
    }
    return m;
  }();
  return all;
}

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

}  // namespace

std::string_view table_for(std::string_view locale) {
  const std::string l = base::ascii_lower(locale);
  for (std::string_view p : {"en", "ja", "de", "es"})
    if (starts_with(l, p)) return p;
  if (starts_with(l, "zh-hant") || starts_with(l, "zh-tw") || starts_with(l, "zh-hk")) return "zh-Hant";
  return {};
}

std::string T(std::string_view locale, std::string_view key, const Args& args) {
  std::string_view text = key;
  const std::string_view name = table_for(locale);
  if (!name.empty()) {
    const auto& all = tables();
    if (auto t = all.find(name); t != all.end()) {
      if (auto it = t->second.find(key); it != t->second.end()) text = it->second;
    }
  }
  if (args.empty()) return std::string(text);
  return format(text, args);
}

}  // namespace zvt::i18n
