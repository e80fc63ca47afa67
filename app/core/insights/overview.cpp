/*
 * Decodes the server's overview from JSON text into plain structs, strictly and as a whole.
 * OverviewData::decode parses the text and starts a Reader on the root object; the fill overloads
 * name each record's members, and read converts each value by its C++ type. Nested records get a
 * Reader of their own that shares one ok flag by reference, so a fault at any depth reaches
 * decode. Reading carries on after a fault, and the half-filled result is then dropped.
 */
#include "app/core/insights/overview.hpp"

#include <cmath>
#include <type_traits>

#include <boost/json.hpp>

namespace orvane {

namespace json = boost::json;

namespace {

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

// Lets the record overload of read leave vectors alone, since a vector is a class type too.
template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {};

// One record's members; the first fault sticks and fails the whole overview.
class Reader {
 public:
  Reader(const json::object& o, bool& ok) : o_(o), ok_(ok) {}

  // An optional member: absent or null leaves it absent.
  template <class T>
  void opt(const char* key, std::optional<T>& into) {
    if (const json::value* v = get(key)) {
      T value{};
      // Assigned only on success. A wrong type is not treated as absent: read has by then cleared
      // the flag.
      if (read(*v, value)) into = std::move(value);
    }
  }
  // A required member: missing or null fails.
  template <class T>
  void req(const char* key, T& into) {
    // The result can be ignored because a failed read has already cleared ok_.
    if (const json::value* v = get(key)) (void)read(*v, into);
    else ok_ = false;
  }

 private:
  // Folds null into missing, which opt accepts and req refuses.
  const json::value* get(const char* key) const {
    auto* v = o_.if_contains(key);
    return v != nullptr && !v->is_null() ? v : nullptr;
  }
  // Assigns and returns false in one step, so a reader can fail with a single return.
  bool fail() { return ok_ = false; }

  bool read(const json::value& v, std::string& into) {
    if (!v.is_string()) return fail();
    into = std::string(v.get_string());
    return true;
  }
  bool read(const json::value& v, bool& into) {
    if (!v.is_bool()) return fail();
    into = v.get_bool();
    return true;
  }
  // A whole number in the signed 64-bit range, written as an integer or as 12.0; never
  // truncated or wrapped. A number the parser could not hold as an integer arrives as a
  // double, already rounded: past 2^53 its digits are lost, so such a one is refused.
  bool read(const json::value& v, int64_t& into) {
    if (v.is_int64()) {
      into = v.get_int64();
      return true;
    }
    if (v.is_double()) {
      const double d = v.get_double();
      constexpr double kExact = 9007199254740992.0;  // 2^53
      // 12.0 gives 12, while 12.5 fails the trunc test. The bounds are strict because 2^53 + 1
      // rounds to 2^53, so that value may already stand for another number.
      if (std::isfinite(d) && std::trunc(d) == d && d > -kExact && d < kExact) {
        into = static_cast<int64_t>(d);
        return true;
      }
    }
    return fail();  // uint64 above the int64 range, fractions, any other type
  }
  // Takes integers as well, since JSON may write 5 for 5.0. Integers beyond 2^53 can lose their
  // last digits here.
  bool read(const json::value& v, double& into) {
    if (v.is_double()) into = v.get_double();
    else if (v.is_int64()) into = static_cast<double>(v.get_int64());
    else if (v.is_uint64()) into = static_cast<double>(v.get_uint64());
    else return fail();
    return true;
  }
  template <class T>
  bool read(const json::value& v, std::vector<T>& into) {
    if (!v.is_array()) return fail();
    into.clear();
    into.reserve(v.get_array().size());
    for (const auto& e : v.get_array()) {
      T item{};
      // One bad element fails the whole overview. Null is no exception: get is not asked about
      // elements, so a null among them is a wrong type.
      if (!read(e, item)) return false;
      into.push_back(std::move(item));
    }
    return true;
  }
  // Handles any record that has a fill overload; strings and vectors are excluded because they
  // have readers of their own.
  template <class T>
    requires std::is_class_v<T> && (!IsVector<T>::value) && (!std::is_same_v<T, std::string>)
  bool read(const json::value& v, T& into) {
    if (!v.is_object()) return fail();
    Reader inner(v.get_object(), ok_);
    fill(inner, into);
    // The flag is shared, so this is also false when an earlier member elsewhere failed; by then
    // the outcome is settled anyway.
    return ok_;
  }

  // Only the name is required. The percentages are whole numbers, so a value of 12.5 fails the
  // overview.
  static void fill(Reader& r, EngineUsageData& e) {
    r.req("name", e.name);
    r.opt("label", e.label);
    r.opt("version", e.version);
    r.opt("account", e.account);
    r.opt("plan", e.plan);
    r.opt("available", e.available);
    r.opt("note", e.note);
    r.opt("sessionPct", e.sessionPct);
    r.opt("sessionReset", e.sessionReset);
    r.opt("sessionLabel", e.sessionLabel);
    r.opt("weekPct", e.weekPct);
    r.opt("weekReset", e.weekReset);
    r.opt("weekLabel", e.weekLabel);
    r.opt("modelName", e.modelName);
    r.opt("modelPct", e.modelPct);
    r.opt("lifetimeTokens", e.lifetimeTokens);
  }
  // Nothing is required, so {} is a valid line. Unlike pct, resetsAt may have a fraction.
  static void fill(Reader& r, QuotaLineData& l) {
    r.opt("kind", l.kind);
    r.opt("model", l.model);
    r.opt("pct", l.pct);
    r.opt("resetsAt", l.resetsAt);
    r.opt("resetText", l.resetText);
    r.opt("rejected", l.rejected);
  }
  static void fill(Reader& r, AccountQuotaData& a) {
    r.req("id", a.id);
    r.opt("label", a.label);
    r.opt("current", a.current);
    r.opt("lines", a.lines);
    r.opt("at", a.at);
  }
  static void fill(Reader& r, UsageData& u) {
    r.opt("engines", u.engines);
    r.opt("accounts", u.accounts);
  }
  static void fill(Reader& r, AccountData& a) {
    r.req("id", a.id);
    r.req("kind", a.kind);
    r.req("label", a.label);
    r.opt("email", a.email);
    r.req("loggedIn", a.loggedIn);
    r.req("current", a.current);
    r.opt("orphan", a.orphan);
  }
  static void fill(Reader& r, ProviderData& p) {
    r.req("id", p.id);
    r.opt("label", p.label);
    r.opt("model", p.model);
    r.opt("keyHint", p.keyHint);
    r.opt("company", p.company);
    r.opt("nameZh", p.nameZh);
    r.opt("nameEn", p.nameEn);
    r.opt("windows", p.windows);
    r.opt("totalIn", p.totalIn);
    r.opt("totalOut", p.totalOut);
    r.opt("turns", p.turns);
  }
  // Only types are checked here: port 70000 decodes and is refused later by SSHLauncher::url.
  static void fill(Reader& r, SSHHostData& h) {
    r.req("id", h.id);
    r.opt("name", h.name);
    r.req("host", h.host);
    r.opt("port", h.port);
    r.opt("user", h.user);
    r.opt("auth", h.auth);
  }
  static void fill(Reader& r, RestoreModelData& m) {
    r.req("id", m.id);
    r.opt("name", m.name);
  }
  static void fill(Reader& r, RestoreTargetData& t) {
    r.req("platform", t.platform);
    r.opt("label", t.label);
    r.opt("mode", t.mode);
    r.opt("target", t.target);
    r.opt("models", t.models);
  }

 public:
  // Public because decode calls it for the root. The required lists may be empty but not missing.
  static void fill(Reader& r, OverviewData& o) {
    r.req("usage", o.usage);
    r.req("accounts", o.accounts);
    r.opt("accountsAt", o.accountsAt);
    r.req("providers", o.providers);
    r.req("sshHosts", o.sshHosts);
    r.opt("sshHostsAt", o.sshHostsAt);
    r.opt("autoSwitch", o.autoSwitch);
    r.opt("autoRestoreModel", o.autoRestoreModel);
    r.opt("restoreTargets", o.restoreTargets);
  }

 private:
  // Both are references, so the parsed value and the flag must outlive the Reader, as decode's
  // locals do.
  const json::object& o_;
  bool& ok_;
};

}  // namespace

std::optional<OverviewData> OverviewData::decode(std::string_view text) {
  boost::system::error_code ec;
  // With an error code, malformed text is reported through ec and not by an exception.
  json::value v = json::parse(text, ec);
  if (ec || !v.is_object()) return std::nullopt;
  bool ok = true;
  Reader r(v.get_object(), ok);
  OverviewData o;
  Reader::fill(r, o);
  if (!ok) return std::nullopt;
  return o;
}

}  // namespace orvane
