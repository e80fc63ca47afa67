/*
 * Turns the server's JSON status reply into a typed record and builds the text of a request to it.
 * fetchStatus asks over the control socket and passes the reply to decode, where one Reader fills
 * the fields and remembers in a single flag whether a member had the wrong type. Both report
 * failure as an empty optional, so a caller of fetchStatus cannot tell a silent server from a
 * malformed reply.
 */
#include "app/core/daemonstatus.hpp"

#include <limits>

#include <boost/json.hpp>

#include "app/core/ctlclient.hpp"
#include "base/random.hpp"
#include "base/strings.hpp"

namespace orvane {

namespace json = boost::json;

namespace {

// Reads one member: absent or null leaves the field as it is; a wrong type fails.
struct Reader {
  // Borrowed from the parsed value, which must outlive the reader.
  const json::object& o;
  // Never set back to true, so decode can read all the members and check once at the end.
  bool ok = true;

  const json::value* get(const char* key) {
    auto* v = o.if_contains(key);
    return v && !v->is_null() ? v : nullptr;
  }
  void text(const char* key, std::string& into) {
    if (auto* v = get(key)) {
      if (v->is_string()) into = std::string(v->as_string());
      else ok = false;
    }
  }
  void flag(const char* key, bool& into) {
    if (auto* v = get(key)) {
      if (v->is_bool()) into = v->as_bool();
      else ok = false;
    }
  }
  void flag(const char* key, std::optional<bool>& into) {
    if (auto* v = get(key)) {
      if (v->is_bool()) into = v->as_bool();
      else ok = false;
    }
  }
  template <class T>
  void integer(const char* key, T& into) {
    auto* v = get(key);
    if (!v) return;
    // The range check comes before the cast: a pid of 3000000000 exceeds the 32-bit maximum of
    // 2147483647 and fails the record instead of wrapping. A number written as 5.0 parses as a
    // double and fails too.
    if (v->is_int64() && v->as_int64() >= std::numeric_limits<T>::min() && v->as_int64() <= std::numeric_limits<T>::max()) {
      into = static_cast<T>(v->as_int64());
    } else if (v->is_uint64() && v->as_uint64() <= static_cast<uint64_t>(std::numeric_limits<T>::max())) {
      into = static_cast<T>(v->as_uint64());
    } else {
      ok = false;
    }
  }
};

}  // namespace

std::optional<DaemonStatus> DaemonStatus::decode(std::string_view text) {
  boost::system::error_code ec;
  json::value v = json::parse(text, ec);
  if (ec || !v.is_object()) return std::nullopt;
  const auto& o = v.as_object();
  Reader r{o};
  DaemonStatus s;
  // The two members without a default.
  if (!r.get("version") || !r.get("pid")) return std::nullopt;
  r.text("version", s.version);
  r.integer("pid", s.pid);
  r.integer("startedAt", s.startedAt);
  r.flag("ready", s.ready);
  r.text("mode", s.mode);
  r.text("addr", s.addr);
  r.text("lanAddr", s.lanAddr);
  r.text("relay", s.relay);
  r.integer("clients", s.clients);
  r.integer("windows", s.windows);
  r.integer("running", s.running);
  r.integer("bgWindows", s.bgWindows);
  r.flag("appManaged", s.appManaged);
  r.flag("updateRequested", s.updateRequested);
  r.flag("keepAwake", s.keepAwake);
  r.text("awake", s.awake);
  r.flag("updateIdle", s.updateIdle);
  r.text("updateBlockedBy", s.updateBlockedBy);
  r.text("screenRecording", s.screenRecording);
  r.text("accessibility", s.accessibility);
  if (!r.ok) return std::nullopt;
  return s;
}

std::optional<DaemonStatus> fetchStatus(const std::string& socketPath) {
  auto reply = CtlClient::request("status", socketPath, 3);
  if (!reply) return std::nullopt;
  return DaemonStatus::decode(*reply);
}

std::string newRequestId() {
  std::string h = zvt::base::ascii_upper(zvt::base::random_hex(16));
  // Version 4, variant 10xx: a random UUID.
  h[12] = '4';
  // Keeps the digit's low two bits: E is 14, 14 & 3 is 2, which picks A. Positions 12 and 16 begin
  // the third and fourth groups once the dashes are in.
  h[16] = "89AB"[std::stoi(std::string(1, h[16]), nullptr, 16) & 3];
  return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) + "-" + h.substr(20);
}

std::string keepAwakeCall(bool on) {
  // Joined without escaping, since the id holds only hex digits and dashes.
  return std::string("call {\"type\":\"setKeepAwake\",\"reqId\":\"") + newRequestId() + "\",\"enabled\":" +
         (on ? "true" : "false") + "}";
}

}  // namespace orvane
