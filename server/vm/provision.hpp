// What the server prepares for the guest: the cloud-init seed, the share folder's scripts and
// the guest server's pairing key.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"

namespace zvt::vm {

// Fixed names inside the guest.
inline constexpr std::string_view kGuestHost = "orvane-vm";
inline constexpr std::string_view kGuestUser = "orvane";
inline constexpr std::string_view kShareMount = "/opt/orvane";
inline constexpr std::string_view kShareTag = "orvane";
inline constexpr int kGuestServerPort = 7280, kClockPort = 7281, kAwakePort = 7282, kControlPort = 7283,
                     kEgressPort = 7284, kForwarderPort = 7290;

// The share folder's own mode. The guest's 9p mount shows the host's owner and modes as they
// are, and the host user (root, or any uid) is seldom the guest user, so anyone may pass
// through the folder to a file named (run.sh) but only the owner may list it; the files that
// hold keys are 0600, and the machine folder around it is 0700, so on this computer it stays
// the user's alone.
inline constexpr mode_t kShareMode = 0711;

// The systemd unit named after a mount point ("/opt/orvane" → "opt-orvane.mount").
std::string mountUnit(std::string_view where);

// Every placeholder of a guest script replaced by its constant.
std::string guestScript(std::string_view text);

std::string userData();
std::string runScript(const std::vector<std::string>& args);
std::string installScript();
std::string settimeScript();
std::string regionScript();
std::string controlScript();

// The scripts, and a new token unless the share already holds a valid one.
base::Status writeShare(const std::string& share, const std::vector<std::string>& args);

// 24 random bytes as unpadded URL-safe Base64; fails when the random source does.
base::Result<std::string> newToken();
// share/token without surrounding white space; "token too short" at 15 bytes or fewer.
base::Result<std::string> readToken(const std::string& share);

std::string newInstanceID();
std::string newMAC();

// base/seed/{user-data,meta-data} and base/seed.iso.
base::Status writeSeed(const base::Context& ctx, const std::string& base, const std::string& id);

// Builds the seed image from the seed folder; replaceable (tests).
using SeedBuilder = std::function<base::Status(const base::Context&, const std::string& seed, const std::string& image)>;
extern SeedBuilder buildSeedISO;
base::Status genisoimageSeed(const base::Context& ctx, const std::string& seed, const std::string& image);

}  // namespace zvt::vm
