// The relay's control messages, either way: one JSON object each.
#include <boost/json.hpp>

#include "base/strings.hpp"
#include "server/protocol/json_value.hpp"
#include "server/transport/relay.hpp"

namespace zvt::transport {

std::string encodeRelayControl(const relayControl& m) { return protocol::to_json(m); }

namespace {

base::Status readString(const boost::json::value& v, std::string_view key, std::string& out) {
  if (v.is_null()) return base::Ok();
  if (!v.is_string()) return base::Failf("json: {} is not a string", key);
  out = base::to_valid_utf8(std::string_view(v.get_string()));
  return base::Ok();
}

}  // namespace

base::Result<relayControl> decodeRelayControl(std::string_view json) {
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(json, ec);
  if (ec) return base::Failf("json: {}", ec.message());
  if (!v.is_object()) return base::Failf("json: a control message is not an object");
  relayControl m;
  struct StrField {
    std::string_view key;
    std::string relayControl::*member;
  };
  static const StrField kStrings[] = {
      {"op", &relayControl::Op},          {"room", &relayControl::Room},         {"roomtoken", &relayControl::RoomToken},
      {"session", &relayControl::Session}, {"msg", &relayControl::Msg},           {"publicip", &relayControl::PublicIP},
      {"shareid", &relayControl::ShareID}, {"url", &relayControl::URL},           {"pushid", &relayControl::PushID},
      {"token", &relayControl::Token},     {"kind", &relayControl::Kind},         {"lang", &relayControl::Lang},
      {"window", &relayControl::Window},   {"server", &relayControl::Server},     {"collapse", &relayControl::Collapse},
      {"status", &relayControl::Status},
  };
  for (const auto& kv : v.get_object()) {
    const std::string key = base::ascii_lower(kv.key());
    const auto& val = kv.value();
    bool done = false;
    for (const auto& f : kStrings) {
      if (key == f.key) {
        ZVT_TRYV(readString(val, f.key, m.*f.member));
        done = true;
        break;
      }
    }
    if (done) continue;
    if (key == "ice") {
      if (val.is_null()) continue;
      if (!val.is_array()) return base::Failf("json: ice is not an array");
      for (const auto& item : val.get_array()) {
        protocol::ICEServer s;
        ZVT_TRYV(protocol::decode_value(item, s));
        m.Ice.push_back(std::move(s));
      }
    } else if (key == "ttlsec") {
      if (val.is_int64()) m.TTLSec = val.get_int64();
      else if (val.is_uint64() && val.get_uint64() <= static_cast<uint64_t>(INT64_MAX)) m.TTLSec = static_cast<int64_t>(val.get_uint64());
      else if (!val.is_null()) return base::Failf("json: ttlSec is not a whole number");
    } else if (key == "sandbox") {
      if (val.is_bool()) m.Sandbox = val.get_bool();
      else if (!val.is_null()) return base::Failf("json: sandbox is not a boolean");
    }
  }
  return m;
}

}  // namespace zvt::transport
