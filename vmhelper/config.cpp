/*
 * Turns the text of run.json into a Config and checks its port numbers in a separate second step.
 * parse_config wraps each JSON object in a Reader, which writes values straight into the Config's
 * fields and holds on to one complaint. That lets parse_config go through key after key without a
 * test in between and look at the problem once, at the end. out_of_range then works on the
 * finished Config, so it can take types and presence for granted.
 */
#include "vmhelper/config.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <fmt/format.h>

#include "base/strings.hpp"

namespace zvt::vmhelper {
namespace {

namespace json = boost::json;

// Reads the keys of one object; the first problem is kept and the rest is skipped.
class Reader {
 public:
  explicit Reader(const json::object& o) : o_(o) {}

  // Gives null for an absent key and for an explicit JSON null, so need and maybe treat the two
  // alike. The pointer leads into the parsed document and is good only as long as that is.
  const json::value* find(std::string_view key) {
    auto it = o_.find(key);
    if (it == o_.end() || it->value().is_null()) return nullptr;
    return &it->value();
  }
  void need(std::string_view key, std::string& out) {
    auto v = find(key);
    if (!v || !v->is_string()) return bad(key);
    if (!whole(key, v->as_string())) return;
    out = std::string(v->as_string());
  }
  // Nothing is converted: 2.0 parses as a double and 9223372036854775808 as an unsigned number, so
  // both count as the wrong type.
  void need(std::string_view key, int64_t& out) {
    auto v = find(key);
    if (!v || !v->is_int64()) return bad(key);
    out = v->as_int64();
  }
  // Absence leaves `out` as it was, which for a fresh Config means nullopt.
  void maybe(std::string_view key, std::optional<std::string>& out) {
    auto v = find(key);
    if (!v) return;
    if (!v->is_string()) return bad(key);
    if (!whole(key, v->as_string())) return;
    out = std::string(v->as_string());
  }
  void maybe(std::string_view key, std::optional<int64_t>& out) {
    auto v = find(key);
    if (!v) return;
    if (!v->is_int64()) return bad(key);
    out = v->as_int64();
  }
  void maybe(std::string_view key, std::optional<bool>& out) {
    auto v = find(key);
    if (!v) return;
    if (!v->is_bool()) return bad(key);
    out = v->as_bool();
  }
  void bad(std::string_view key) {
    if (problem.empty()) problem = fmt::format("{}: missing or of the wrong type", key);
  }
  std::string problem;

 private:
  // Every text here is a path, a name or a tag handed to C, which would end it at a NUL:
  // "disk.raw\0/../elsewhere" would boot disk.raw.
  bool whole(std::string_view key, std::string_view text) {
    if (base::c_safe(text)) return true;
    if (problem.empty()) problem = fmt::format("{}: holds a NUL byte", key);
    return false;
  }

  // A reference into the document, which therefore has to outlive the Reader.
  const json::object& o_;
};

}  // namespace

base::Result<Config> parse_config(std::string_view text) {
  boost::system::error_code ec;
  // The overload with an error code reports bad JSON through `ec` instead of throwing.
  json::value doc = json::parse(text, ec);
  if (ec) return base::Failf("not JSON: {}", ec.message());
  if (!doc.is_object()) return base::Failf("not a JSON object");
  Config c;
  Reader r(doc.as_object());
  r.need("cpus", c.cpus);
  r.need("memoryMB", c.memory_mb);
  r.need("disk", c.disk);
  r.maybe("seed", c.seed);
  r.need("efiVars", c.efi_vars);
  r.need("machineId", c.machine_id);
  r.need("mac", c.mac);
  r.maybe("share", c.share);
  r.maybe("shareTag", c.share_tag);
  // An empty array is fine, but the key itself is required: absent, null or not an array ends in
  // the else branch.
  if (auto f = r.find("forwards"); f && f->is_array()) {
    for (const auto& e : f->as_array()) {
      if (!e.is_object()) {
        r.bad("forwards");
        break;
      }
      Reader fr(e.as_object());
      Forward fw;
      fr.need("hostPort", fw.host_port);
      fr.need("guestPort", fw.guest_port);
      // The inner complaint is dropped: {"hostPort":"80","guestPort":1} is reported as "forwards:
      // missing or of the wrong type".
      if (!fr.problem.empty()) {
        r.bad("forwards");
        break;
      }
      c.forwards.push_back(fw);
    }
  } else {
    r.bad("forwards");
  }
  r.maybe("timePort", c.time_port);
  r.maybe("awakePort", c.awake_port);
  r.maybe("egressPort", c.egress_port);
  r.maybe("egressPortFile", c.egress_port_file);
  r.maybe("egressKeyFile", c.egress_key_file);
  r.maybe("data", c.data);
  r.maybe("dataTag", c.data_tag);
  r.maybe("dataReadOnly", c.data_read_only);
  r.need("console", c.console);
  r.need("status", c.status);
  r.maybe("lock", c.lock);
  if (!r.problem.empty()) return base::Failf("{}", r.problem);
  return c;
}

// Forwards are checked first, in their order, then the three single ports. Host port 0 passes.
std::optional<std::string> out_of_range(const Config& cfg) {
  // The largest value an unsigned 32-bit number holds.
  constexpr int64_t kMaxGuestPort = 4294967295;
  for (const auto& f : cfg.forwards) {
    if (f.host_port < 0 || f.host_port > 65535)
      return fmt::format("config: hostPort {} is outside 0 to 65535", f.host_port);
    if (f.guest_port < 0 || f.guest_port > kMaxGuestPort)
      return fmt::format("config: guestPort {} is outside 0 to {}", f.guest_port, kMaxGuestPort);
  }
  // Ports not above 0 mean "none"; only too large ones are unusable.
  for (auto [name, port] : {std::pair{"timePort", cfg.time_port}, std::pair{"awakePort", cfg.awake_port},
                            std::pair{"egressPort", cfg.egress_port}})
    if (port && *port > kMaxGuestPort) return fmt::format("config: {} {} is above {}", name, *port, kMaxGuestPort);
  return std::nullopt;
}

}  // namespace zvt::vmhelper
