// A Manager in a home folder of its own whose search path holds only stand-in engine
// programs (shell scripts) and the few tools they use; the sign-in flows run fast.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "base/file.hpp"
#include "base/process.hpp"
#include "server/window/accounts/runtime/accounts.hpp"
#include "server/window/accounts/signin.hpp"
#include "server/window/core/testutil.hpp"

namespace zvt::window::signintest {

namespace fs = std::filesystem;

class NullEngine : public executor::Executor {
 public:
  executor::RunResult Run(const base::Context&, const executor::Request&, const executor::OutputFunc&) override {
    return {};
  }
};

struct SignInHome {
  testutil::TempDir root;
  std::string home = root.file("home"), bin = root.file("bin"), state = root.file("state");
  std::string savedHome, savedPath;
  SignInSettings savedSettings = signInSettings();
  std::shared_ptr<executor::Multi> multi = std::make_shared<executor::Multi>("claude");
  std::unique_ptr<Manager> m;
  std::mutex mu;
  std::vector<protocol::Outbound> frames, replies;
  ReplyFn reply = [this](const protocol::Outbound& f) {
    std::lock_guard l(mu);
    replies.push_back(f);
  };
  Subscription sub;

  SignInHome() {
    fs::create_directories(home);
    fs::create_directories(bin);
    fs::create_directories(state);
    savedHome = std::getenv("HOME") ? std::getenv("HOME") : "";
    savedPath = std::getenv("PATH") ? std::getenv("PATH") : "";
    ::setenv("HOME", home.c_str(), 1);
    for (const char* tool : {"sh", "cat", "echo", "basename", "printf", "mkdir", "touch", "sleep", "env", "head"}) {
      if (auto p = base::look_path(tool)) fs::create_symlink(*p, bin + "/" + tool);
    }
    ::setenv("PATH", bin.c_str(), 1);
    auto& s = signInSettings();
    // Five seconds for an address, so a loaded machine still prints it in time.
    s.addressPollEvery = std::chrono::milliseconds(50);
    s.submitPollEvery = std::chrono::milliseconds(20);
    s.deviceSettle = std::chrono::milliseconds(20);
    multi->Register("claude", std::make_shared<NullEngine>(), {}, "Claude");
    m = NewManager(multi, "", root.path(), base::path_join(state, "windows.json"), base::Context::Background());
    sub = m->Subscribe([this](const protocol::Outbound& f) {
      std::lock_guard l(mu);
      frames.push_back(f);
    });
  }
  ~SignInHome() {
    sub = {};
    m.reset();
    signInSettings() = savedSettings;
    ::setenv("HOME", savedHome.c_str(), 1);
    ::setenv("PATH", savedPath.c_str(), 1);
  }
  void program(const std::string& name, const std::string& body) {
    testutil::writeText(bin + "/" + name, "#!/bin/sh\n" + body, 0755);
  }
  std::string at(const std::string& rel) const { return home + "/" + rel; }
  std::string logFile(const std::string& name) const { return state + "/logs/" + name; }
  std::vector<protocol::Outbound> takeReplies() {
    std::lock_guard l(mu);
    return std::exchange(replies, {});
  }
  protocol::Outbound lastReply() {
    std::lock_guard l(mu);
    return replies.empty() ? protocol::Outbound{} : replies.back();
  }
  std::vector<protocol::Outbound> framesOf(const std::string& type) {
    std::lock_guard l(mu);
    std::vector<protocol::Outbound> out;
    for (const auto& f : frames)
      if (f.type == type) out.push_back(f);
    return out;
  }
  std::shared_ptr<pendingLogin> pending(const std::string& id) {
    std::lock_guard l(m->accounts.mu);
    auto it = m->accounts.pending.find(id);
    return it == m->accounts.pending.end() ? nullptr : std::dynamic_pointer_cast<pendingLogin>(it->second);
  }
  // Waits (bounded) until fn holds.
  template <class F>
  bool eventually(F fn, int tenths = 100) {
    for (int i = 0; i < tenths; ++i) {
      if (fn()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return fn();
  }
};

inline int lineCount(const std::string& path) {
  std::ifstream in(path);
  int n = 0;
  for (std::string l; std::getline(in, l);) n++;
  return n;
}

inline std::string readText(const std::string& path) { return base::read_file(path).value_or(""); }

}  // namespace zvt::window::signintest
