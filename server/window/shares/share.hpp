// Port sharing through the relay: the table of live shares, their expiry, the relay's
// reports and shares.json, so shares survive a restart and are offered to the relay again
// when its control connection comes back.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "server/protocol/outbound.hpp"

namespace zvt::window {

// One record of shares.json.
struct persistedShare {
  std::string ID;
  int64_t Port = 0;
  std::string URL;
  int64_t ExpireAt = 0;  // Unix seconds
  std::string ScopeWin;
  bool operator==(const persistedShare&) const = default;
};

// The local port behind a share, for the relay's visitors.
struct ShareTarget {
  std::string port;  // decimal
  std::string scopeWin;
  bool found = false;
};

class Shares {
 public:
  using Clock = std::chrono::system_clock;
  using Reply = std::function<void(const protocol::Outbound&)>;
  using SendFn = std::function<base::Status(const std::string& id, int64_t ttlSec)>;
  using UnsendFn = std::function<base::Status(const std::string& id)>;
  // Runs fn after d; the returned function stops it.
  using AfterFn = std::function<std::function<void()>(Clock::duration d, std::function<void()> fn)>;

  struct Options {
    std::function<Clock::time_point()> now;          // the system clock by default
    AfterFn after;                                   // one timer thread per share by default
    std::function<void(const std::string&)> logf;    // the process log by default
  };

  // broadcast sends a frame to every client.
  explicit Shares(Reply broadcast, Options opts = {});
  ~Shares();
  Shares(const Shares&) = delete;
  Shares& operator=(const Shares&) = delete;

  void SetShareTransport(SendFn send, UnsendFn unsend);
  void SetWebSharePort(int port);
  // The server's own listening ports: never offered to visitors (the web page's port only
  // through its own share).
  void SetOwnPorts(std::vector<int> ports);

  void SharePort(const Reply& reply, const std::string& reqId, int64_t port, int64_t ttlSec,
                 const std::string& windowId);
  void Unshare(const Reply& reply, const std::string& reqId, const std::string& shareId);
  void ListShares(const Reply& reply, const std::string& reqId);
  ShareTarget ShareLocalPort(const std::string& shareId) const;
  void OnShareOpened(const std::string& shareId, const std::string& url);
  void OnShareFailed(const std::string& shareId, const std::string& reason);
  void RepushShares();

  // Loads shares.json beside the store path and arms the live shares; before any other use.
  void restoreShares(const std::string& storePath);
  std::vector<protocol::ShareInfo> snapshot() const;

 private:
  struct localShare {
    std::string id;
    int64_t port = 0;
    std::string url;
    Clock::time_point expireAt;
    std::function<void()> stopTimer;
    std::string scopeWin;
  };

  void armShareTTLLocked(const std::string& id, Clock::duration d);
  void expireShare(const std::string& id);
  void dropShare(const std::string& id);
  std::vector<protocol::ShareInfo> shareSnapshotLocked() const;
  protocol::Outbound stateFrame(const std::string& reqId) const;
  void saveShares();

  mutable std::mutex mu_;
  Reply broadcast_;
  Options opts_;
  std::string path_;
  bool fileGuard_ = false;  // shares.json existed but could not be read: never overwrite it with nothing
  std::map<std::string, localShare> shares_;
  SendFn send_;
  UnsendFn unsend_;
  int webPort_ = 0;
  std::vector<int> ownPorts_;
};

// 16 lower-case hexadecimal characters from 8 random bytes.
std::string randShareID();
// shares.json beside the store path; empty for an empty store path.
std::string sharesPath(const std::string& storePath);
// Writes the list unless the path is empty or (with the guard raised) the list is empty.
void savePersistedShares(const std::string& path, const std::vector<persistedShare>& list, bool guard);
// A missing file is an empty list; a damaged one raises the guard and is logged.
std::vector<persistedShare> loadPersistedShares(const std::string& path, bool& guard,
                                                const std::function<void(const std::string&)>& logf);

}  // namespace zvt::window
