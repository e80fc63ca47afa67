// Shared by the tests of session replacement, forgetting and the memory library: a reply
// function that keeps every frame, and transcript time stamps.
#pragma once

#include <cstdint>
#include <ctime>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "server/window/core/manager.hpp"
#include "server/window/core/testutil.hpp"

namespace zvt::window::testutil {

// A temporary home (HOME, no freedesktop data folder) and a state folder with its store path.
struct HomeAndState {
  TempDir home;
  ScopedEnv h{"HOME", home.path()};
  ScopedEnv x{"XDG_DATA_HOME", nullptr};
  TempDir state;
  std::string store = state.file("windows.json");
};

struct ReplyFrames {
  std::mutex mu;
  std::vector<protocol::Outbound> all;
  ReplyFn fn() {
    return [this](const protocol::Outbound& f) {
      std::lock_guard l(mu);
      all.push_back(f);
    };
  }
  std::vector<std::string> types() {
    std::lock_guard l(mu);
    std::vector<std::string> t;
    for (auto& f : all) t.push_back(f.type);
    return t;
  }
  protocol::Outbound last() {
    std::lock_guard l(mu);
    return all.empty() ? protocol::Outbound{} : all.back();
  }
  // The message key of the newest error frame; empty when none came.
  std::string lastError() {
    std::lock_guard l(mu);
    for (auto it = all.rbegin(); it != all.rend(); ++it)
      if (it->type == "error") return it->MsgKey;
    return "";
  }
};

// A transcript time stamp (UTC, milliseconds) of Unix milliseconds.
inline std::string isoMs(int64_t ms) {
  std::time_t s = ms / 1000;
  std::tm tm{};
  gmtime_r(&s, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  return std::string(buf) + "." + fmt::format("{:03d}", ms % 1000) + "Z";
}

}  // namespace zvt::window::testutil
