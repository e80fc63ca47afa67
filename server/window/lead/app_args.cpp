// The strict decoding of the lead tools' arguments and the text helpers it needs; kept
// apart from the tools so the decoder can be fuzzed on its own.
#include <boost/json.hpp>

#include "base/strings.hpp"
#include "fmt/format.h"
#include "server/window/lead/app.hpp"
#include "server/window/lead/app_text.hpp"

namespace zvt::window {

namespace json = boost::json;

// Turns the raw JSON text a lead tool receives into a typed argument record, with the trimming and
// quoting this needs. A tool hands the table from its record's fields() to appArgs, which trims
// the text, parses one JSON value and matches its members against the table; setField then writes
// through the table's pointers into the record. No state is kept between calls. Members decoded
// before a refusal stay written, so a caller has to drop the record when the status is an error.
bool appSpace(char32_t r) {
  switch (r) {
    case ' ': case '\t': case '\n': case '\v': case '\f': case '\r':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

// The result is a view into the caller's buffer, so it must not outlive that buffer.
std::string_view appTrim(std::string_view s) {
  while (!s.empty()) {
    auto r = base::decode_rune(s, 0);
    if (!appSpace(r.r)) break;
    s.remove_prefix(r.size);
  }
  while (!s.empty()) {
    // Step back to the start of the last rune.
    size_t i = s.size() - 1;
    while (i > 0 && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80 && s.size() - i < 4) --i;
    auto r = base::decode_rune(s, i);
    // A rune that does not end exactly at the end of the text means a malformed UTF-8 tail, which
    // is kept. U+3000 takes three bytes: i stops three before the end, r.size is 3, and the rune
    // is removed.
    if (i + r.size != s.size() || !appSpace(r.r)) break;
    s.remove_suffix(r.size);
  }
  return s;
}

std::string appQ(std::string_view s) { return base::quote(s); }

// ---- argument decoding ----

namespace {

// Boost.JSON holds numbers as signed, unsigned or double; the default case gives the three one
// name, as JSON has a single number type.
std::string kindName(const json::value& v) {
  switch (v.kind()) {
    case json::kind::string: return "string";
    case json::kind::bool_: return "bool";
    case json::kind::array: return "array";
    case json::kind::object: return "object";
    case json::kind::null: return "null";
    default: return "number";
  }
}

std::string fieldList(const std::vector<AppArgField>& fields) {
  if (fields.empty()) return "this tool takes no arguments";
  std::vector<std::string> names;
  for (const auto& f : fields) names.emplace_back(f.name);
  return "the parameters are: " + base::join(names, ", ");
}

// The kind decides which type dst is cast to. The compiler cannot check this through void*, so a
// row whose kind does not match its member would corrupt memory.
base::Status setField(const AppArgField& f, const json::value& v) {
  const char* want = f.kind == AppArgField::kOptInt ? "integer" : "string";
  auto mismatch = [&] {
    return base::Failf("cannot put a {} into the field {} of type {}", kindName(v), appQ(f.name), want);
  };
  // null leaves a text as it was and an optional member absent.
  if (v.is_null()) {
    if (f.kind == AppArgField::kOptText) static_cast<std::optional<std::string>*>(f.dst)->reset();
    if (f.kind == AppArgField::kOptInt) static_cast<std::optional<int64_t>*>(f.dst)->reset();
    return base::Ok();
  }
  switch (f.kind) {
    case AppArgField::kText:
      if (!v.is_string()) return mismatch();
      *static_cast<std::string*>(f.dst) = std::string(v.as_string());
      return base::Ok();
    case AppArgField::kOptText:
      if (!v.is_string()) return mismatch();
      *static_cast<std::optional<std::string>*>(f.dst) = std::string(v.as_string());
      return base::Ok();
    case AppArgField::kOptInt:
      // Only a number parsed as int64 is taken. 20 passes, while 20.0 and 2e1 parse as doubles and
      // 9223372036854775808 as unsigned, so those get the "does not fit" refusal below.
      if (v.is_int64()) {
        *static_cast<std::optional<int64_t>*>(f.dst) = v.as_int64();
        return base::Ok();
      }
      if (v.is_uint64() || v.is_double())
        return base::Failf("the number {} does not fit the field {} of type integer", json::serialize(v), appQ(f.name));
      return mismatch();
  }
  return base::Ok();
}

base::Status decodeArgs(std::string_view raw, const std::vector<AppArgField>& fields) {
  std::string_view text = appTrim(raw);
  if (text.empty() || text == "null") text = "{}";
  json::stream_parser p;
  boost::system::error_code ec;
  // write_some stops at the end of the first value; the rest is never looked at.
  p.write_some(text.data(), text.size(), ec);
  // A bare number such as 12 has no closing character, so the parser learns only here that it is
  // complete. For text cut off inside an object, finish reports the error.
  if (!ec && !p.done()) p.finish(ec);
  if (ec) return base::Failf("the arguments are not valid JSON: {}", ec.message());
  json::value v = p.release();
  if (!v.is_object()) return base::Failf("the arguments must be a JSON object, not a {}", kindName(v));
  // The whole table is searched for an exact name before letter case is ignored. With id and ID
  // both present, both reach the same field and the later one wins.
  for (const auto& [key, val] : v.as_object()) {
    const AppArgField* hit = nullptr;
    for (const auto& f : fields)
      if (f.name == std::string_view(key)) {
        hit = &f;
        break;
      }
    if (!hit)
      for (const auto& f : fields)
        if (base::iequals_ascii(f.name, std::string_view(key))) {
          hit = &f;
          break;
        }
    if (!hit) return base::Failf("unknown field {} ({})", appQ(std::string_view(key)), fieldList(fields));
    if (auto s = setField(*hit, val); !s) return s;
  }
  return base::Ok();
}

}  // namespace

base::Status appArgs(std::string_view raw, const std::vector<AppArgField>& fields) {
  auto s = decodeArgs(raw, fields);
  if (!s) return base::Fail(base::Error("invalid arguments: " + s.error().message()));
  return base::Ok();
}

// The rows point into this object, so it must stay alive and in place until appArgs has returned;
// a copy of the record would not be filled.
std::vector<AppArgField> AppCreateArgs::fields() {
  return {{"dir", AppArgField::kText, &dir},         {"title", AppArgField::kOptText, &title},
          {"engine", AppArgField::kText, &engine},   {"model", AppArgField::kOptText, &model},
          {"effort", AppArgField::kOptText, &effort}, {"permMode", AppArgField::kOptText, &permMode}};
}
std::vector<AppArgField> AppSendArgs::fields() {
  return {{"id", AppArgField::kText, &id}, {"text", AppArgField::kText, &text}};
}
// An absent limit stays empty, so the tool can apply its own default; the range is checked there
// too.
std::vector<AppArgField> AppReadArgs::fields() {
  return {{"id", AppArgField::kText, &id}, {"limit", AppArgField::kOptInt, &limit}};
}
std::vector<AppArgField> AppIdArgs::fields() { return {{"id", AppArgField::kText, &id}}; }
// The optional members keep "not given" apart from an empty text, which for model and effort means
// back to the default.
std::vector<AppArgField> AppUpdateArgs::fields() {
  return {{"id", AppArgField::kText, &id},
          {"title", AppArgField::kOptText, &title},
          {"model", AppArgField::kOptText, &model},
          {"effort", AppArgField::kOptText, &effort},
          {"permMode", AppArgField::kOptText, &permMode}};
}
std::vector<AppArgField> AppKindArgs::fields() { return {{"kind", AppArgField::kText, &kind}}; }
std::vector<AppArgField> AppActionArgs::fields() { return {{"action", AppArgField::kText, &action}}; }
std::vector<AppArgField> AppRegionArgs::fields() {
  return {{"country", AppArgField::kOptText, &country},
          {"timezone", AppArgField::kOptText, &timezone},
          {"route", AppArgField::kOptText, &route}};
}

}  // namespace zvt::window
