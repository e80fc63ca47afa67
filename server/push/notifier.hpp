// Push notifications through the relay: the registry of phones (push-devices.json) and the
// sender that hands a push to the relay when none of the user's clients is connected. The
// server sends no wording: a push names a kind, a language and a window.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/error.hpp"

namespace zvt::push {

// One registered phone; also the element of push-devices.json.
struct Device {
  std::string ClientID;
  std::string Token;
  bool Sandbox = false;
  std::string Locale;
  std::string ServerID;
  bool Done = false;
  bool Approval = false;
  int64_t At = 0;  // Unix seconds of the last registration
  bool operator==(const Device&) const = default;
};

// What a caller wants pushed.
struct Event {
  std::string Kind;
  std::string Window;    // already made safe by the caller
  std::string Collapse;  // a newer push with the same key replaces an older one
  std::function<bool()> StillValid;  // may be empty; tested once just before sending
};

// One push handed to the relay.
struct Request {
  std::string ID;
  std::string Token;
  bool Sandbox = false;
  std::string Kind;
  std::string Lang;
  std::string Window;
  std::string Server;
  std::string Collapse;
};

using Sender = std::function<base::Status(const Request&)>;
using OnlineTest = std::function<bool(const std::string& clientID)>;

// Tunables and seams; the defaults are the system clock, a timer thread per push and the
// process log.
struct Options {
  std::function<std::chrono::system_clock::time_point()> now;
  std::function<void(std::chrono::milliseconds, std::function<void()>)> after;
  std::function<void(const std::string&)> logf;
  std::chrono::milliseconds delay{5000};
};

// Client ids longer than this are never stored as registry keys.
inline constexpr size_t kMaxClientID = 128;

class Notifier {
 public:
  // An empty path keeps the registry in memory only. Reads the file at once.
  explicit Notifier(std::string path, Options opts = {});
  Notifier(const Notifier&) = delete;
  Notifier& operator=(const Notifier&) = delete;

  void SetSender(Sender s);
  void SetOnline(OnlineTest t);

  // An empty token unregisters the client id.
  void Register(const std::string& clientID, const std::string& token, bool sandbox, const std::string& locale,
                const std::string& serverID, bool done, bool approval);
  void Unregister(const std::string& clientID);
  // Schedules a push to every device that wants it and whose client is not connected.
  void Notify(Event ev);
  // The relay's answer to a push.
  void Result(const std::string& pushID, const std::string& status, const std::string& detail);

  // The devices in ascending client id.
  std::vector<Device> Devices() const;
  const std::string& path() const { return path_; }

 private:
  struct pendingPush {
    std::string clientID;
    std::chrono::system_clock::time_point at;
  };

  void load();
  void saveLocked();
  std::vector<Device> listLocked() const;
  void fire(const Event& ev, const std::vector<std::string>& clientIDs);
  void log(const std::string& line) const;

  mutable std::mutex mu_;
  const std::string path_;
  std::map<std::string, Device> devices_;
  Sender send_;
  OnlineTest online_;
  Options opts_;
  std::map<std::string, std::vector<std::chrono::system_clock::time_point>> sentAt_;
  std::map<std::string, pendingPush> pending_;
  std::chrono::system_clock::time_point offUntil_{};
  int64_t seq_ = 0;
};

// The device file beside windows.json; empty for an empty store path.
std::string DevicesPath(const std::string& storePath);

}  // namespace zvt::push
