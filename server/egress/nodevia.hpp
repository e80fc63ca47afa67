// Whether a node's server is reached through a VPN tunnel, and from which physical address
// it can be reached around it. Decisions are cached per node until the interfaces change.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "server/egress/node.hpp"
#include "server/egress/stream.hpp"

namespace zvt::egress {

struct viaIface {
  std::string Name{};
  bool Up = false;
  bool Loopback = false;
  bool PointToPoint = false;
  std::vector<std::string> IPv4{};  // dotted, in the order the system lists them
};

struct viaCand {
  std::string ip{};
  std::string name{};
};

struct nodeVia {
  std::string Bind{};  // local IPv4 to send from; empty for none
  bool Tunnel = false;
  std::string bindIf{};
  std::string tunIf{};
  std::string sig{};
  Clock::time_point at{};
  bool empty() const { return Bind.empty() && !Tunnel; }
};

// The four operations the bypass needs of the system, replaceable as a whole.
struct viaHooks {
  std::function<std::vector<viaIface>()> systemInterfaces;
  // The local address the routing table picks for ip:port; none when there is none.
  std::function<std::optional<std::string>(const std::string& ip, int port)> routeSource;
  // Whether a TCP connection from `local` to dst:port is made before ctx ends.
  std::function<bool(const base::Context&, const std::string& local, const std::string& dst, int port)> probeFrom;
  // The first address of an IPv4-only lookup; none when it fails or the first is not IPv4.
  std::function<std::optional<std::string>(const base::Context&, const std::string& host)> resolveIPv4;
};
viaHooks defaultViaHooks();
// The hooks in force; tests replace them and put the old ones back.
viaHooks viaHooksNow();
void setViaHooks(viaHooks h);

struct viaOptions {
  // Only macOS sends every address into a VPN tunnel by default; elsewhere no decision is taken.
#if defined(__APPLE__)
  bool enabled = true;
#else
  bool enabled = false;
#endif
  Clock::duration snapshot_reuse = std::chrono::seconds(2);
  Clock::duration resolve_limit = std::chrono::milliseconds(1500);
  Clock::duration probe_limit = std::chrono::milliseconds(2500);
  Clock::duration life_bind = std::chrono::minutes(10);
  Clock::duration life_tunnel = std::chrono::seconds(30);
  Clock::duration life_empty = std::chrono::seconds(60);
  size_t map_reset = 512;
  std::function<Clock::time_point()> now{};
};

class viaCache {
 public:
  explicit viaCache(viaOptions o = {});
  // The decision for the node under `key`; never fails. A decision taken while ctx ended is
  // returned but not kept.
  nodeVia get(const base::Context& ctx, const std::string& key, const Node& node);
  size_t sizeForTest();

 private:
  struct viaEntry {
    std::mutex mu;
    nodeVia v;
    bool ok = false;
  };
  Clock::time_point now() const;

  viaOptions o_;
  std::mutex mu_;
  std::unique_ptr<std::map<std::string, std::shared_ptr<viaEntry>>> byNode_;
  std::shared_ptr<const std::vector<viaIface>> ifs_;
  std::string sig_;
  Clock::time_point sigAt_{};
  bool have_snapshot_ = false;
};

// A fresh decision for `node` on the snapshot `ifs` (sig and at left empty).
nodeVia decideVia(const base::Context& ctx, const std::vector<viaIface>& ifs, const Node& node,
                  const viaOptions& o = {});
bool isTunnel(const viaIface& i);
bool usableLocal(std::string_view ip);
std::vector<viaCand> physicalCandidates(const std::vector<viaIface>& ifs);
const viaIface* ownerOf(const std::vector<viaIface>& ifs, std::string_view ip);
std::string netSig(const std::vector<viaIface>& ifs);
void logVia(const std::string& key, bool had, const nodeVia& v);

}  // namespace zvt::egress
