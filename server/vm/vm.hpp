// The built-in virtual machine's shared pieces: the manager's configuration, the user-facing
// failure, and the one atomic writer every file of the machine folder goes through.
#pragma once

#include <sys/types.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/file.hpp"
#include "server/egress/http_transport.hpp"
#include "server/egress/upstream.hpp"
#include "server/i18n/args.hpp"
#include "server/protocol/records.hpp"

namespace zvt::vm {

// What the server hands the VM manager when it builds it.
struct Config {
  std::string Dir;            // the machine folder; empty: no virtual machines
  std::string Helper;         // the orvane-vm executable
  std::string GuestZvt;       // a shipped guest server binary (gzip when it ends in ".gz"); may name nothing
  std::string GuestManifest;  // the manifest naming the downloadable guest binary per architecture
  std::vector<std::string> GuestMirrors;  // empty: the built-in guest mirror
  std::string Arch;                       // empty: amd64
  // The transport for image and guest downloads; none: a direct client.
  std::function<std::shared_ptr<egress::HttpTransport>()> Fetch;
  std::vector<std::string> GuestArgs;  // extra arguments of the guest server
  std::function<base::Result<egress::Upstream>(const protocol::ProxyRoute&)> Upstream;
};

// The architecture a configuration means.
std::string configArch(const Config& cfg);

// A failure shown to the user: a message key (translated per client) and its arguments.
struct Problem {
  std::string Key;
  std::vector<i18n::Arg> Args;

  const std::string& Error() const { return Key; }
  bool operator==(const Problem&) const = default;
};

// A file-system failure as the user sees it: a full disk, or the error's text.
Problem diskProblem(const base::Error& err);

// A short text for a download failure: for a failed HTTP request, the host it went to, ": "
// and the cause; for anything else the error's text.
std::string netDetail(const base::Error& err);

// Replaces path through a ".vm-*.tmp" file in its folder: written, synced, given `mode`,
// renamed. On failure the temporary file is gone and path is as it was. More than `max` (the
// bound its reader reads at) is refused and nothing is written.
base::Status writeFileAtomic(const std::string& path, std::string_view data, mode_t mode,
                             size_t max = base::kStateFileMax);

// The bound at which the helper reads run.json and the server reads the helper's status.
inline constexpr size_t kHelperFileMax = size_t{1} << 20;

}  // namespace zvt::vm
