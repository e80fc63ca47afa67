// Checks the catalogue files against each other and against the code: the same keys in
// the same order in every file, the same placeholders in every translation as in its key,
// and every message key written in the code present. A key in code is a string literal
// with Chinese text inside the arguments of ErrorK, ToastK, EngineInstallProgressK or T,
// or assigned to MsgKey or StopKey.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include <boost/json.hpp>

#include "base/strings.hpp"
#include "server/i18n/catalogue_files.hpp"
#include "server/i18n/format.hpp"
#include "server/i18n/translate.hpp"

namespace zvt::i18n {
namespace {

namespace fs = std::filesystem;

fs::path source_dir() {
  const char* d = std::getenv("ZVT_SOURCE_DIR");
  return d ? fs::path(d) : fs::path(ZVT_I18N_SOURCE_DIR).parent_path().parent_path();
}

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

struct Catalogue {
  std::vector<std::pair<std::string, std::string>> members;  // in file order
  std::vector<std::string> faults;
};

// Reads a catalogue file in its fixed layout: "{", one "  key: value" member per line, "}".
Catalogue read_catalogue(const std::string& text) {
  Catalogue c;
  std::vector<std::string> lines;
  std::string line;
  std::istringstream in(text);
  while (std::getline(in, line)) lines.push_back(line);
  if (lines.size() < 2 || lines.front() != "{" || lines.back() != "}") {
    c.faults.push_back("file is not \"{\", members, \"}\"");
    return c;
  }
  std::set<std::string> seen;
  for (size_t i = 1; i + 1 < lines.size(); ++i) {
    std::string_view l = lines[i];
    const bool last = i + 2 == lines.size();
    if (l.substr(0, 3) != "  \"" || (!last && l.back() != ',') || (last && l.back() == ',')) {
      c.faults.push_back("line " + std::to_string(i + 1) + " is not one member with two spaces of indentation");
      continue;
    }
    if (!last) l.remove_suffix(1);
    boost::system::error_code ec;
    auto v = boost::json::parse("{" + std::string(l) + "}", ec);
    if (ec || v.as_object().size() != 1 || !v.as_object().begin()->value().is_string()) {
      c.faults.push_back("line " + std::to_string(i + 1) + " is not a string member");
      continue;
    }
    const auto& kv = *v.as_object().begin();
    std::string key(kv.key());
    if (!seen.insert(key).second) c.faults.push_back("duplicate key " + base::quote(key));
    c.members.emplace_back(key, std::string(kv.value().as_string()));
  }
  return c;
}

TEST(Catalogue, FilesAgree) {
  std::map<std::string, Catalogue> files;
  for (std::string_view name : kTableNames) {
    const fs::path p = source_dir() / "server/i18n/catalogue" / (std::string(name) + ".json");
    ASSERT_TRUE(fs::exists(p)) << p;
    const std::string text = read_all(p);
    files[std::string(name)] = read_catalogue(text);
    for (const auto& f : files[std::string(name)].faults) ADD_FAILURE() << name << ".json: " << f;
    // The program carries the same bytes as the source tree.
    bool embedded = false;
    for (size_t i = 0; i < detail::kCatalogueFileCount; ++i)
      if (detail::kCatalogueFiles[i].name == name) embedded = detail::kCatalogueFiles[i].text == text;
    EXPECT_TRUE(embedded) << name << ".json is not what the program embeds";
  }
  const auto& en = files["en"].members;
  ASSERT_FALSE(en.empty());
  for (const auto& [name, cat] : files) {
    ASSERT_EQ(cat.members.size(), en.size()) << name << ".json has a different number of keys";
    for (size_t i = 0; i < en.size(); ++i) {
      const auto& [key, text] = cat.members[i];
      EXPECT_EQ(key, en[i].first) << name << ".json key " << i + 1 << " is out of order";
      EXPECT_FALSE(text.empty()) << name << ".json: empty translation of " << key;
      EXPECT_EQ(placeholders(text), placeholders(key)) << name << ".json: placeholders of " << key;
    }
  }
}

// Han runs of a text, in order.
std::vector<std::string> han_runs(std::string_view s);

// A table for readers of neither Chinese nor Japanese holds no Chinese left untranslated: a
// run of Han characters in it is a name the key itself quotes (「所有人」 is the reserved name).
TEST(Catalogue, NoUntranslatedChineseOutsideTheChineseAndJapaneseTables) {
  for (std::string_view name : kTableNames) {
    if (name.starts_with("zh") || name == "ja") continue;
    const fs::path p = source_dir() / "server/i18n/catalogue" / (std::string(name) + ".json");
    for (const auto& [key, text] : read_catalogue(read_all(p)).members) {
      // The quoted spans of the key: 「…」, “…”, "…".
      std::vector<std::string> quoted;
      for (auto [open, close] : {std::pair<std::string_view, std::string_view>{"「", "」"}, {"“", "”"}, {"\"", "\""}}) {
        for (size_t at = key.find(open); at != std::string::npos; at = key.find(open, at + 1)) {
          const size_t from = at + open.size(), to = key.find(close, from);
          if (to == std::string::npos) break;
          quoted.push_back(key.substr(from, to - from));
          at = to;
        }
      }
      for (const auto& run : han_runs(text)) {
        const bool named = std::any_of(quoted.begin(), quoted.end(),
                                       [&](const std::string& q) { return q.find(run) != std::string::npos; });
        EXPECT_TRUE(named) << name << ".json: untranslated " << base::quote(run) << " in the text of " << key;
      }
    }
  }
}

// ---- keys written in the code ----------------------------------------------------------

struct Token {
  enum Kind { kIdent, kString, kPunct } kind;
  std::string text;
  bool han = false;
};

bool has_han(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    const auto r = base::decode_rune(s, i);
    if ((r.r >= 0x3400 && r.r <= 0x9FFF) || (r.r >= 0xF900 && r.r <= 0xFAFF)) return true;
    i += r.size;
  }
  return false;
}

std::vector<std::string> han_runs(std::string_view s) {
  std::vector<std::string> out;
  bool in = false;
  for (size_t i = 0; i < s.size();) {
    const auto r = base::decode_rune(s, i);
    const bool han = (r.r >= 0x3400 && r.r <= 0x9FFF) || (r.r >= 0xF900 && r.r <= 0xFAFF);
    if (han && !in) out.emplace_back();
    if (han) out.back().append(s.substr(i, r.size));
    in = han;
    i += r.size;
  }
  return out;
}

// A small C++ lexer: identifiers, string literals (escapes decoded, neighbours joined),
// single punctuation characters; comments and character literals skipped.
std::vector<Token> lex(std::string_view s) {
  std::vector<Token> out;
  auto ident = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; };
  size_t i = 0;
  auto push_string = [&](std::string v) {
    if (!out.empty() && out.back().kind == Token::kString) {
      out.back().text += v;
    } else {
      out.push_back({Token::kString, std::move(v)});
    }
    out.back().han = has_han(out.back().text);
  };
  while (i < s.size()) {
    const char c = s[i];
    if (c == '/' && i + 1 < s.size() && s[i + 1] == '/') {
      i = s.find('\n', i);
      if (i == std::string_view::npos) break;
      continue;
    }
    if (c == '/' && i + 1 < s.size() && s[i + 1] == '*') {
      i = s.find("*/", i + 2);
      if (i == std::string_view::npos) break;
      i += 2;
      continue;
    }
    if (c == 'R' && i + 1 < s.size() && s[i + 1] == '"' && (out.empty() || i == 0 || !ident(s[i - 1]))) {
      const size_t open = s.find('(', i + 2);
      if (open == std::string_view::npos) break;
      const std::string close = ")" + std::string(s.substr(i + 2, open - i - 2)) + "\"";
      const size_t end = s.find(close, open + 1);
      if (end == std::string_view::npos) break;
      push_string(std::string(s.substr(open + 1, end - open - 1)));
      i = end + close.size();
      continue;
    }
    if (c == '"') {
      std::string v;
      ++i;
      while (i < s.size() && s[i] != '"') {
        if (s[i] != '\\' || i + 1 >= s.size()) {
          v.push_back(s[i++]);
          continue;
        }
        const char e = s[i + 1];
        i += 2;
        switch (e) {
          case 'n': v.push_back('\n'); break;
          case 't': v.push_back('\t'); break;
          case 'r': v.push_back('\r'); break;
          case '0': v.push_back('\0'); break;
          case 'x': {
            size_t k = i;
            while (k < s.size() && std::isxdigit(static_cast<unsigned char>(s[k]))) ++k;
            v.push_back(static_cast<char>(std::stoi(std::string(s.substr(i, k - i)), nullptr, 16)));
            i = k;
            break;
          }
          case 'u': {
            base::append_utf8(v, static_cast<char32_t>(std::stoi(std::string(s.substr(i, 4)), nullptr, 16)));
            i += 4;
            break;
          }
          default: v.push_back(e);
        }
      }
      ++i;
      push_string(std::move(v));
      continue;
    }
    if (c == '\'' && !(i > 0 && std::isxdigit(static_cast<unsigned char>(s[i - 1])))) {
      ++i;
      while (i < s.size() && s[i] != '\'') i += s[i] == '\\' ? 2 : 1;
      ++i;
      continue;
    }
    if (ident(c)) {
      size_t k = i;
      while (k < s.size() && ident(s[k])) ++k;
      out.push_back({Token::kIdent, std::string(s.substr(i, k - i))});
      i = k;
      continue;
    }
    if (!std::isspace(static_cast<unsigned char>(c))) out.push_back({Token::kPunct, std::string(1, c)});
    ++i;
  }
  return out;
}

std::vector<std::string> keys_in(std::string_view source) {
  static const std::set<std::string> calls = {"ErrorK", "ToastK", "EngineInstallProgressK", "T", "errf"};
  static const std::set<std::string> fields = {"MsgKey", "StopKey"};
  const auto toks = lex(source);
  std::vector<std::string> keys;
  for (size_t i = 0; i + 1 < toks.size(); ++i) {
    if (toks[i].kind != Token::kIdent) continue;
    const bool call = calls.count(toks[i].text) && toks[i + 1].text == "(";
    const bool assign = fields.count(toks[i].text) && toks[i + 1].text == "=";
    if (!call && !assign) continue;
    int depth = 0;
    for (size_t k = i + 1; k < toks.size(); ++k) {
      const auto& t = toks[k];
      if (t.kind == Token::kString && t.han) keys.push_back(t.text);
      if (t.kind != Token::kPunct) continue;
      if (t.text == "(" || t.text == "{") ++depth;
      if (t.text == ")" || t.text == "}") --depth;
      if ((call && depth == 0) || (assign && t.text == ";") || depth < 0) break;
    }
  }
  return keys;
}

TEST(Catalogue, LexerFindsKeys) {
  const char* src = R"src(
    // ErrorK(r, w, "注释里的不算");
    out = protocol::ErrorK(in.reqId, in.windowId, "找不到窗口");
    ToastK(id, "复制失败:%s", {err.message()});
    f.MsgKey = "配置文件不存在" "或不是文件";
    s.StopKey = R"(达到 %d 轮)";
    auto text = i18n::T(loc, "已切换到\n手机", {});
    log("普通日志,不是键");
  )src";
  EXPECT_EQ(keys_in(src), (std::vector<std::string>{"找不到窗口", "复制失败:%s", "配置文件不存在或不是文件",
                                                    "达到 %d 轮", "已切换到\n手机"}));
}

TEST(Catalogue, EveryKeyInCodeIsTranslated) {
  const auto cat = read_catalogue(read_all(source_dir() / "server/i18n/catalogue/en.json"));
  std::set<std::string> known;
  for (const auto& m : cat.members) known.insert(m.first);
  size_t files = 0;
  for (const char* top : {"server", "zvt"}) {
    const fs::path root = source_dir() / top;
    if (!fs::exists(root)) continue;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
      const auto ext = e.path().extension();
      const std::string name = e.path().filename().string();
      if (!e.is_regular_file() || (ext != ".cpp" && ext != ".hpp" && ext != ".h")) continue;
      if (name.ends_with("_test.cpp")) continue;
      ++files;
      for (const auto& key : keys_in(read_all(e.path())))
        EXPECT_TRUE(known.count(key)) << "message key " << base::quote(key) << " in " << e.path()
                                      << " has no translations in server/i18n/catalogue";
    }
  }
  EXPECT_GT(files, 0u);
}

}  // namespace
}  // namespace zvt::i18n
