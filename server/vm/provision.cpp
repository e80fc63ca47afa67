#include "server/vm/provision.hpp"

#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "base/base64.hpp"
#include "base/file.hpp"
#include "base/process.hpp"
#include "base/random.hpp"
#include "base/strings.hpp"
#include "server/vm/vm.hpp"

namespace zvt::vm {

using base::Status;

namespace {

constexpr size_t kTokenBytes = 24;
constexpr size_t kTokenMin = 16;  // shorter ones are replaced

}  // namespace

std::string mountUnit(std::string_view where) {
  std::string s(where.substr(where.starts_with('/') ? 1 : 0));
  for (char& c : s)
    if (c == '/') c = '-';
  return s + ".mount";
}

std::string guestScript(std::string_view text) {
  static const std::pair<std::string_view, std::string> kValues[] = {
      {"@SHARE@", std::string(kShareMount)},
      {"@USER@", std::string(kGuestUser)},
      {"@PORTHEX@", fmt::format("{:04X}", kForwarderPort)},
      {"@PORT@", std::to_string(kForwarderPort)},
      {"@VSOCK@", std::to_string(kEgressPort)},
      {"@CTLPORT@", std::to_string(kControlPort)},
      {"@EGRESS_ENV@", "/etc/orvane/egress.env"},
      {"@GUARD_RULES@", "/etc/orvane/guard.nft"},
      {"@APT_PROXY@", "/etc/apt/apt.conf.d/90orvane-egress"},
      {"@DROPIN@", "/etc/systemd/system/orvane.service.d/orvane-egress.conf"},
      {"@DATA_TAG@", "orvane-data"},
      {"@DATA_MOUNT@", "/home/orvane/shared"},
      {"@DATA_UNIT@", "home-orvane-shared.mount"},
  };
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    bool hit = false;
    if (text[i] == '@') {
      for (const auto& [name, value] : kValues) {
        if (text.substr(i, name.size()) == name) {
          out += value;
          i += name.size();
          hit = true;
          break;
        }
      }
    }
    if (!hit) out += text[i++];
  }
  return out;
}

base::Result<std::string> newToken() {
  unsigned char raw[kTokenBytes];
  if (RAND_bytes(raw, sizeof raw) != 1) return base::Failf("the random source failed");
  std::string t = base::base64_encode(std::string_view(reinterpret_cast<const char*>(raw), sizeof raw));
  for (char& c : t) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  while (!t.empty() && t.back() == '=') t.pop_back();
  return t;
}

base::Result<std::string> readToken(const std::string& share) {
  auto text = base::read_placed(base::path_join(share, "token"), 4096, base::Links::Refuse);
  if (!text) return base::Fail(text.error());
  std::string_view t = base::trim_space(*text);
  if (t.size() < kTokenMin) return base::Failf("token too short");
  return std::string(t);
}

std::string newInstanceID() { return "orvane-vm-" + base::random_hex(6); }

std::string newMAC() {
  const std::string h = base::random_hex(3);
  return fmt::format("52:54:00:{}:{}:{}", h.substr(0, 2), h.substr(2, 2), h.substr(4, 2));
}

Status writeShare(const std::string& share, const std::vector<std::string>& args) {
  ZVT_TRYV(base::make_dirs(share, 0700));
  // It holds the guest server's key: the machine folder keeps it this user's alone, even when
  // made by someone else.
  const std::string machine = base::dir_name(share);
  if (::chmod(machine.c_str(), 0700) != 0) return base::Fail(base::ErrnoError("chmod " + machine, errno));
  if (::chmod(share.c_str(), kShareMode) != 0) return base::Fail(base::ErrnoError("chmod " + share, errno));
  const std::pair<const char*, std::string> scripts[] = {
      {"install.sh", installScript()}, {"run.sh", runScript(args)},        {"settime.sh", settimeScript()},
      {"region.sh", regionScript()},   {"control.sh", controlScript()},
  };
  for (const auto& [name, text] : scripts) ZVT_TRYV(writeFileAtomic(base::path_join(share, name), text, 0755));
  if (readToken(share)) return base::Ok();
  const std::string token = ZVT_TRY(newToken());
  return writeFileAtomic(base::path_join(share, "token"), token, 0600);
}

Status writeSeed(const base::Context& ctx, const std::string& base, const std::string& id) {
  const std::string seed = base::path_join(base, "seed");
  ZVT_TRYV(base::make_dirs(seed, 0700));
  ZVT_TRYV(writeFileAtomic(base::path_join(seed, "user-data"), userData(), 0600));
  ZVT_TRYV(writeFileAtomic(base::path_join(seed, "meta-data"),
                           fmt::format("instance-id: {}\nlocal-hostname: {}\n", id, kGuestHost), 0600));
  return buildSeedISO(ctx, seed, base::path_join(base, "seed.iso"));
}

Status genisoimageSeed(const base::Context& ctx, const std::string& seed, const std::string& image) {
  if (::unlink(image.c_str()) != 0 && errno != ENOENT) return base::Fail(base::ErrnoError("remove " + image, errno));
  base::ProcessSpec invocation;
  invocation.argv = {"genisoimage", "-quiet", "-V", "cidata", "-J", "-r", "-o", image, seed};
  invocation.in = base::Stdio::Null;
  invocation.out = base::Stdio::Pipe;
  invocation.err = base::Stdio::Pipe;
  auto r = base::run_process(ctx, invocation);
  if (!r) {
    if (ctx.done()) return base::Fail(r.error());
    return base::Failf("genisoimage: {}: ", r.error().message());
  }
  if (!r->status.ok()) {
    const std::string why = r->status.signal != 0 ? fmt::format("signal {}", r->status.signal)
                                                  : fmt::format("exit status {}", r->status.code);
    return base::Failf("genisoimage: {}: {}", why, base::trim_space(r->out + r->err));
  }
  return base::Ok();
}

SeedBuilder buildSeedISO = genisoimageSeed;

}  // namespace zvt::vm
