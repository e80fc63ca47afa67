// The node runtime's inside: the executable store (xray_store.cpp), the process pool
// (xray_pool.cpp), the packaged core (xray_distro.cpp), the captured core log (xray_log.cpp)
// and the connection wrapper (xray_conn.cpp). For the runtime itself, its tests and its fuzz target; the rest
// of the server uses xray.hpp.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/process.hpp"
#include "server/egress/nodevia.hpp"
#include "server/egress/xray.hpp"

namespace zvt::egress {

struct xrayAsset {
  std::string zip{};
  std::string zipSHA{};
  std::string bin{};
  std::string binSHA{};
};
using xrayAssets = std::map<std::string, xrayAsset>;  // "linux/amd64" -> row

// The rows compiled into this build, read once; a row lacking a digest is left out. Test
// builds take the rows of the file named by ZVT_TEST_XRAY_PINS instead when it is set.
const xrayAssets& pinnedAssets();
xrayAssets loadPinnedAssets();
bool testHooksBuilt();
// The key of the platform this build is for ("linux/amd64").
std::string buildKey();
// The download bases, each ending in "/": the settings (ZVT_XRAY_SOURCES overrides them) with
// the fixed paths.
std::vector<std::string> xraySources();
// "host[:port]" of a URL, "?" when it has none.
std::string mirrorHost(std::string_view url);
// SHA-256 of the first 80 MiB and one byte, lower-case hex; "" when the file cannot be read.
std::string fileSHA(const std::string& path);

// A core this run found and may start: the pinned download, or one a package installed.
enum class coreFamily { xray, v2ray };
struct xrayCore {
  std::string path{};
  coreFamily family = coreFamily::xray;
  int major = 0, minor = 0, patch = 0;
  std::string package{};  // the package that installed it; empty for the pinned download
  std::string stamp{};    // the packaged file as checked (device, inode, size, time)
  // "Xray 26.11.9", "v2ray 4.34.0"
  std::string label() const;
};
// The arguments after the program's own name.
std::vector<std::string> coreArgs(const xrayCore& c);
configDialect coreDialect(const xrayCore& c);
// What a core lacks to carry a node; empty `missing` when it carries it.
coreGap gapOf(const xrayCore& c, const Node& n);
// The first line of "-version"/"version": "V2Ray 4.34.0 (user) ...", "Xray 1.8.4 (...)".
std::optional<xrayCore> parseCoreVersion(std::string_view out);
// Device, inode, size and modification time of a file; "" when it cannot be read.
std::string fileStamp(const std::string& path);
// Why the package manager does not vouch for `file`, "" when it does (pkg: its package).
std::string packagedWhy(const std::string& dpkgDir, const std::string& file, std::string& pkg);
struct distroFinding {
  std::optional<xrayCore> core{};
  std::vector<std::pair<std::string, std::string>> refused{};  // path, why
};
// The first packaged xray, else v2ray, among PATH's folders and /usr/bin. `version` runs a
// vouched-for core's version command and answers its output.
distroFinding findDistroCore(const std::string& dpkgDir, const std::string& pathVar,
                             const std::function<std::string(const std::string& exe, bool xrayName)>& version);

struct xrayOptions {
  size_t max_procs = 16;
  Clock::duration janitor_every = std::chrono::seconds(30);
  Clock::duration idle = std::chrono::seconds(600);
  Clock::duration ensure_limit = std::chrono::seconds(20);
  int attempts = 2;
  Clock::duration ready_poll = std::chrono::milliseconds(50);
  Clock::duration ready_dial = std::chrono::milliseconds(300);
  Clock::duration ready_limit = std::chrono::seconds(8);
  Clock::duration stop_wait = std::chrono::seconds(3);
  Clock::duration fail_memo = std::chrono::seconds(30);
  Clock::duration prefetch_limit = std::chrono::minutes(10);
  Clock::duration fetch_timeout = std::chrono::seconds(480);
  Clock::duration first_byte_wait = std::chrono::milliseconds(50);
  int first_byte_tries = 8;
  int64_t zip_limit = 40ll << 20;
  int64_t bin_limit = 80ll << 20;
  int64_t license_limit = 1ll << 20;
  viaOptions via{};
  std::function<Clock::time_point()> now{};
  // dpkg's records of installed packages; test builds read ZVT_TEST_DPKG_DIR in its place.
  std::string dpkg_dir = defaultDpkgDir();
  Clock::duration version_limit = std::chrono::seconds(5);
  // Extra roots the core trusts for nodes' TLS (tests).
  std::string verify_pem{};
  static std::string defaultDpkgDir();
};

// The last 80 lines a core wrote, each cut to 600 bytes.
class ringLog {
 public:
  using NowFn = std::function<Clock::time_point()>;
  explicit ringLog(NowFn now = {}) : now_(std::move(now)) {}
  void Write(std::string_view b);
  // The first explanation among the lines since `since` (less 1 s), newest first.
  std::optional<DialError> failure(Clock::time_point since);
  // Why a core ended during start-up: "port in use", "bad configuration" or "exited".
  std::string lastFailure();
  std::vector<std::string> linesForTest();
  std::string partForTest();

  static constexpr size_t kLines = 80, kLineMax = 600, kPartMax = 4096;

 private:
  struct logLine {
    Clock::time_point at;
    std::string text;
  };
  NowFn now_;
  std::mutex mu_;
  std::deque<logLine> lines_;
  std::string part_;
};

// A one-shot signal that any number of threads wait on.
class Signal {
 public:
  void fire();
  bool fired();
  // False when ctx ended first.
  bool wait(const base::Context& ctx);
  // False when `until` passed first.
  bool wait_until(Clock::time_point until);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool fired_ = false;
};

struct xrayProc {
  std::atomic<bool> stopping{false};
  std::string key, nkey;
  Node node;
  std::string bind;
  std::atomic<bool> tunneled{false};
  Upstream socks;  // written by start before ready fires
  Signal ready;
  base::Error err;  // start-up failure, written before ready fires
  bool failed = false;
  Signal done;
  Signal outEnded;  // the child's output reached its end (all of it is in logs)
  std::atomic<pid_t> pid{0};  // set once the child is launched
  std::mutex kill_mu;          // a kill never reaches a pid already reaped
  bool exited = false;         // under kill_mu
  std::atomic<int32_t> active{0};
  std::atomic<int64_t> last{0};  // steady clock, ns
  std::shared_ptr<ringLog> logs;

  void touch(Clock::time_point t) { last.store(t.time_since_epoch().count()); }
  void stop();
  void kill();
};
using ProcPtr = std::shared_ptr<xrayProc>;

class xrayPool : public std::enable_shared_from_this<xrayPool> {
 public:
  xrayPool(xrayOptions o, xrayAssets assets, std::vector<std::string> sources, std::string key = buildKey());
  ~xrayPool();

  void SetNodeHome(const std::string& dir);
  void StopNodes();
  void PrefetchNodes();
  bool NodeReady();
  void SetNodeFetch(std::function<std::shared_ptr<HttpTransport>()> fn);

  base::Result<std::string> ensureBin(const base::Context& ctx);
  // The core to start: the pinned download where this build has a pin, else a packaged one.
  base::Result<xrayCore> ensureCore(const base::Context& ctx);
  base::Result<ProcPtr> ensure(const base::Context& ctx, bool ownDeadline, const Node& node);
  base::Result<StreamPtr> dialNode(const base::Context& ctx, std::string_view addr, const Node& node);
  base::Error NodeFailure(Clock::time_point since, const base::Error& err, const Node& node);
  std::optional<coreGap> coreGapFor(const Node& node);

  static std::string binFile(const std::string& home, const xrayAsset& a);
  std::optional<xrayAsset> asset() const;
  std::string home();
  size_t procCount();
  std::vector<pid_t> pidsForTest();
  viaCache& via() { return via_; }
  Clock::time_point now() const { return o_.now ? o_.now() : Clock::now(); }
  const xrayOptions& options() const { return o_; }

 private:
  base::Status download(const xrayAsset& a, const std::string& path);
  base::Status fetchFrom(const std::string& url, const std::string& path, const xrayAsset& a);
  void trimLocked(const std::string& keep);
  void startJanitorLocked();
  bool janitorTick();
  void start(ProcPtr p, xrayCore core);
  base::Result<xrayCore> distroCore();
  void logOnce(const std::string& line);
  void notePid(pid_t pid, bool add);
  void notePidLocked(pid_t pid, bool add);
  void reapLeftovers();

  xrayOptions o_;
  xrayAssets assets_;
  std::vector<std::string> sources_;
  std::string key_;
  viaCache via_;

  std::mutex mu_;  // home_, procs_, janitor_, pids_
  std::string home_;
  std::map<std::string, ProcPtr> procs_;
  bool janitor_ = false;
  std::set<pid_t> pids_;
  // Wakes the janitor early (StopNodes, the pool's end); it holds the pool only while it ticks.
  struct Wake {
    std::mutex mu;
    std::condition_variable cv;
    bool gone = false;
    int kicks = 0;
  };
  std::shared_ptr<Wake> wake_ = std::make_shared<Wake>();

  std::mutex binMu_;  // never held with mu_
  std::string binPath_;
  std::optional<base::Error> binErr_;
  Clock::time_point binErrAt_{};
  std::shared_ptr<Signal> fetching_;
  std::optional<xrayCore> distro_;         // the packaged core found in this run
  std::set<std::string> logged_;           // lines about packaged cores, each once a run

  std::mutex fetchMu_;
  std::function<std::shared_ptr<HttpTransport>()> fetch_;
};

// The error of `id` with its name for its text.
base::Error sentinel(const base::ErrorId& id);

// The node key: the first 12 bytes of SHA-256 of the node's JSON, in hex.
std::string nodeKey(const Node& n);
// Only PATH and the temporary-folder variables of the server's environment.
std::vector<std::string> xrayEnv(const base::Environ& env = base::Environ::current());

// The process-wide pool the public calls use; tests put their own in and take it out.
std::shared_ptr<xrayPool> thePool();
void setPoolForTest(std::shared_ptr<xrayPool> p);

// Processes and /proc (xray_unix.cpp).
// A pid runs `exe` with an argument; when `args` names argument lists, with one of them exactly.
bool isNodeProc(pid_t pid, const std::string& exe, const std::vector<std::vector<std::string>>& args = {});
void killNodePid(pid_t pid);
// Whether a socket listening on 127.0.0.1:port is open in the process group `pgid`.
bool listenerOwnedByGroup(int port, pid_t pgid);

}  // namespace zvt::egress
