// Every frame a Manager broadcasts, as a subscribed client would get them, with waits.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "server/window/core/manager.hpp"

namespace zvt::window::testutil {

struct Frames {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<protocol::Outbound> all;
  SendFn fn() {
    return [this](const protocol::Outbound& f) {
      std::lock_guard l(mu);
      all.push_back(f);
      cv.notify_all();
    };
  }
  std::vector<protocol::Outbound> waitFor(const std::string& type, size_t n = 1) {
    std::unique_lock l(mu);
    bool ok = cv.wait_for(l, std::chrono::seconds(20), [&] {
      size_t c = 0;
      for (const auto& f : all) c += f.type == type;
      return c >= n;
    });
    EXPECT_TRUE(ok) << "waiting for " << n << " " << type;
    return all;
  }
  std::vector<protocol::Outbound> of(const std::string& type) {
    std::lock_guard l(mu);
    std::vector<protocol::Outbound> out;
    for (const auto& f : all)
      if (f.type == type) out.push_back(f);
    return out;
  }
};

}  // namespace zvt::window::testutil
