// A scratch folder with links to the fake engine under the engines' program names, and
// the fake's log of what it was started with and read.
#pragma once

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "base/file.hpp"
#include "base/process.hpp"
#include "base/strings.hpp"

namespace zvt::executor {

class FakeEngineDir {
 public:
  FakeEngineDir() {
    char tmpl[] = "/tmp/zvt-engines-test-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) ADD_FAILURE() << "mkdtemp";
    dir = tmpl;
    (void)base::make_dirs(dir + "/bin");
    (void)base::make_dirs(dir + "/work");
    for (const char* name : {"codex", "gemini", "grok", "copilot", "agy"})
      if (::symlink(FAKEENGINE_BIN, (dir + "/bin/" + name).c_str()) != 0) ADD_FAILURE() << "symlink " << name;
    env = base::Environ::current();
    env.set("ZVT_FAKE_LOG", dir + "/log.jsonl");
  }
  ~FakeEngineDir() {
    std::string cmd = "rm -rf " + dir;
    (void)!std::system(cmd.c_str());
  }
  std::string bin(const std::string& name) const { return dir + "/bin/" + name; }

  // Every record of the log, parsed.
  std::vector<boost::json::object> log() const {
    std::vector<boost::json::object> out;
    auto text = base::read_file(dir + "/log.jsonl");
    if (!text) return out;
    for (auto line : base::split(*text, '\n')) {
      if (line.empty()) continue;
      boost::json::error_code ec;
      auto v = boost::json::parse(boost::json::string_view(line.data(), line.size()), ec);
      if (!ec && v.is_object()) out.push_back(v.as_object());
    }
    return out;
  }
  // The params of every logged message with that method.
  std::vector<boost::json::value> sent(std::string_view method) const {
    std::vector<boost::json::value> out;
    for (auto& o : log())
      if (auto* m = o.if_contains("method"); m != nullptr && m->is_string() && m->as_string() == method)
        out.push_back(o.contains("params") ? o.at("params") : boost::json::value());
    return out;
  }
  std::vector<std::string> methods() const {
    std::vector<std::string> out;
    for (auto& o : log())
      if (auto* m = o.if_contains("method"); m != nullptr && m->is_string()) out.emplace_back(m->as_string());
    return out;
  }

  std::string dir;
  base::Environ env;
};

// Whether a process of that pid is still there (a zombie counts as gone).
inline bool ProcessAlive(pid_t pid) {
  auto text = base::read_file("/proc/" + std::to_string(pid) + "/stat");
  if (!text) return false;
  size_t paren = text->rfind(')');
  return paren != std::string::npos && paren + 2 < text->size() && (*text)[paren + 2] != 'Z';
}

// The process's threads now.
inline int LiveThreads() {
  int n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// Waits up to a minute for cond; whether it came.
inline bool WaitFor(const std::function<bool()>& cond) {
  for (int i = 0; i < 6000; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return cond();
}

}  // namespace zvt::executor
