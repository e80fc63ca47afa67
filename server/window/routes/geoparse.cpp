/*
 * Turns the replies of three JSON geo-IP services and one plain-text address service into the same
 * geoInfo. The JSON parsers first pass through replyObject, which refuses a malformed, too deeply
 * nested or non-object body. They then pick fields with text and child, where a missing or wrongly
 * typed field comes out empty and is not an error. They differ in field names and in how a service
 * reports failure, and they share no state.
 */
#include "server/window/routes/geoparse.hpp"

#include <boost/json.hpp>
#include <fmt/format.h>

#include "base/strings.hpp"

namespace zvt::window::routes {

namespace json = boost::json;

namespace {

constexpr size_t kTextMax = 200;

// A reply of an outside service: one JSON object, not deeply nested.
base::Result<json::object> replyObject(std::string_view body) {
  json::parse_options po;
  po.max_depth = 8;
  boost::system::error_code ec;
  json::value v = json::parse(body, ec, {}, po);
  if (ec) return base::Failf("bad reply: {}", ec.message());
  if (!v.is_object()) return base::Failf("bad reply: not an object");
  return std::move(v.as_object());
}

// The limit counts bytes, not characters, and is applied after the repair to valid UTF-8, because
// that can change the length.
std::string cut(std::string_view s) {
  std::string v = base::to_valid_utf8(base::trim_space(s));
  if (v.size() > kTextMax) v = std::string(base::truncate_utf8_bytes(v, kTextMax));
  return v;
}

std::string text(const json::object& o, std::string_view key) {
  auto* p = o.if_contains(key);
  if (p == nullptr || !p->is_string()) return "";
  return cut(p->as_string());
}

// The pointer leads into o and is valid only as long as o is.
const json::object* child(const json::object& o, std::string_view key) {
  auto* p = o.if_contains(key);
  return p && p->is_object() ? &p->as_object() : nullptr;
}

}  // namespace

// ---- parsers ----

base::Result<geoInfo> parseIPWho(std::string_view body) {
  auto o = ZVT_TRY(replyObject(body));
  // Only an explicit false is a failure; a reply without the field is read as usual.
  if (auto* s = o.if_contains("success"); s && s->is_bool() && !s->as_bool())
    return base::Fail(ErrGeoFailed, ErrGeoFailed.name);
  geoInfo g;
  g.query = text(o, "ip");
  g.country = text(o, "country");
  g.countryCode = text(o, "country_code");
  g.city = text(o, "city");
  if (auto* tz = child(o, "timezone")) g.timezone = text(*tz, "id");
  if (auto* c = child(o, "connection")) {
    g.isp = text(*c, "isp");
    g.org = text(*c, "org");
    if (auto* asn = c->if_contains("asn")) {
      // An AS number fits 32 bits; anything else (a huge or fractional number) is no number.
      uint64_t n = 0;
      // The JSON library stores a number as signed, unsigned or double depending on how it is
      // written and how large it is, so the three are handled apart. The double's range is checked
      // before the cast, which is undefined for values that do not fit. 64500 gives "AS64500";
      // zero or a negative number leaves the field empty.
      if (asn->is_int64() && asn->as_int64() > 0) n = static_cast<uint64_t>(asn->as_int64());
      else if (asn->is_uint64()) n = asn->as_uint64();
      else if (asn->is_double() && asn->as_double() >= 1 && asn->as_double() <= 4294967295.0)
        n = static_cast<uint64_t>(asn->as_double());
      if (n > 0 && n <= 4294967295u) g.as = fmt::format("AS{}", n);
    }
  }
  return g;
}

base::Result<geoInfo> parseIPInfo(std::string_view body) {
  auto o = ZVT_TRY(replyObject(body));
  geoInfo g;
  g.query = text(o, "ip");
  // This reply has a single country value, so it fills both the name and the code.
  g.country = g.countryCode = text(o, "country");
  g.city = text(o, "city");
  g.timezone = text(o, "timezone");
  g.org = text(o, "org");
  // The number and the name come in one string: "AS64500 Example Net" gives as "AS64500", and isp
  // and org "Example Net". Without the prefix or a space, org stays whole and the other two stay
  // empty.
  if (auto sp = g.org.find(' '); sp != std::string::npos && g.org.starts_with("AS")) {
    g.as = g.org.substr(0, sp);
    g.isp = g.org = std::string(base::trim_space(g.org.substr(sp + 1)));
  }
  return g;
}

base::Result<geoInfo> parseIPAPI(std::string_view body) {
  auto o = ZVT_TRY(replyObject(body));
  geoInfo g;
  g.status = text(o, "status");
  g.message = text(o, "message");
  // A missing status fails like any value other than "success", and the service's own message is
  // added to the error.
  if (g.status != "success") return base::Fail(ErrGeoFailed, fmt::format("{}: {}", ErrGeoFailed.name, g.message));
  g.query = text(o, "query");
  g.country = text(o, "country");
  g.countryCode = text(o, "countryCode");
  g.city = text(o, "city");
  g.timezone = text(o, "timezone");
  g.isp = text(o, "isp");
  g.org = text(o, "org");
  g.as = text(o, "as");
  return g;
}

// The whole body is taken as the address and never gives an error. An empty body yields an empty
// query, and judging the text is left to the caller.
base::Result<geoInfo> parseBareIP(std::string_view body) {
  geoInfo g;
  g.query = cut(body);
  return g;
}

}  // namespace zvt::window::routes
