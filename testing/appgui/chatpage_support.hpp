// Helpers for GUI tests of the chat page: stand-ins on the session's bus, file URIs as GLib
// writes them, dialog buttons pressed with the pointer, the app's popover windows.
#pragma once

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/context.hpp"
#include "base/process.hpp"
#include "testing/appgui/guisession.hpp"

namespace orvane::testing::chatpage {

using namespace std::chrono_literals;

// A python stand-in on the session's bus: "ready" first, then one line per call.
class Standin {
 public:
  Standin(GuiSession& s, const std::string& script, std::vector<std::string> args = {})
      : child_([&] {
          zvt::base::ProcessSpec invocation;
          invocation.argv = {"/usr/bin/python3", script};
          invocation.argv.insert(invocation.argv.end(), args.begin(), args.end());
          invocation.env = s.environ();
          return invocation;
        }()) {
    auto first = child_.line(20s);
    ready_ = first && *first == "ready";
  }
  bool ready() const { return ready_; }
  std::optional<std::string> line(std::chrono::milliseconds within = 10s) { return child_.line(within); }

 private:
  zvt::testing::LineChild child_;
  bool ready_ = false;
};

// As GLib writes a file's URI: bytes outside the unreserved set and "/" percent-encoded.
inline std::string uriOf(const std::string& path) {
  std::string out = "file://";
  for (unsigned char c : path) {
    if (std::isalnum(c) || std::strchr("-._~/!$&'()*+,;=:@", c)) {
      out += static_cast<char>(c);
    } else {
      char buf[4];
      std::snprintf(buf, sizeof buf, "%%%02X", c);
      out += buf;
    }
  }
  return out;
}

inline bool waitFor(const std::function<bool()>& ok, int secs = 20) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(secs);
  while (!ok()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(100ms);
  }
  return true;
}

inline std::string run(GuiSession& s, std::vector<std::string> argv) {
  zvt::base::ProcessSpec invocation;
  invocation.argv = std::move(argv);
  invocation.env = s.environ();
  auto [ctx, cancel] = zvt::base::Context::Background().with_timeout(5s);
  auto r = zvt::base::run_process(ctx, invocation);
  cancel();
  return r ? r->out : "";
}

// A dialog's button, pressed with the pointer as a person does (its window sits at the origin
// of the screen, as there is no window manager). No waiting for the pointer to move: the
// next dialog's button may sit where the last one was.
inline bool press(GuiSession& s, const std::string& name) {
  // A closing dialog can still be in the tree for a moment, without a size.
  for (int i = 0; i < 50; ++i) {
    auto box = s.driver().extents(name);
    if (box && (*box)[2] > 0) {
      (void)run(s, {"/usr/bin/xdotool", "mousemove", std::to_string((*box)[0] + (*box)[2] / 2),
                    std::to_string((*box)[1] + (*box)[3] / 2), "click", "1"});
      return true;
    }
    std::this_thread::sleep_for(100ms);
  }
  return false;
}

// The boxes (x, y, width, height) of the app's mapped X windows smaller than its main one:
// its popovers, as the X server places them.
inline std::vector<std::array<int, 4>> popupBoxes(GuiSession& s) {
  std::vector<std::array<int, 4>> out;
  std::istringstream ids(run(s, {"/usr/bin/xdotool", "search", "--onlyvisible", "--pid", std::to_string(s.appPid())}));
  for (std::string id; ids >> id;) {
    std::array<int, 4> b{};
    std::istringstream g(run(s, {"/usr/bin/xdotool", "getwindowgeometry", "--shell", id}));
    for (std::string line; std::getline(g, line);) {
      for (auto [key, i] : {std::pair{"X=", 0}, {"Y=", 1}, {"WIDTH=", 2}, {"HEIGHT=", 3}})
        if (line.rfind(key, 0) == 0) b[i] = std::atoi(line.c_str() + std::strlen(key));
    }
    if (b[2] > 0 && b[2] < 400 && b[3] < 400) out.push_back(b);
  }
  return out;
}

inline std::vector<std::string> names(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace orvane::testing::chatpage
