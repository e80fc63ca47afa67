// A claude stand-in for the latency benchmark. A user message "ticks <n> <gap-us>" is
// answered with n assistant lines, each carrying "tick <ns>": the steady clock just before
// the line is written, so the reader of the output frame can take the difference.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>

#include <boost/json.hpp>

#include "base/json.hpp"

namespace {

namespace json = boost::json;

void out(const std::string& line) {
  std::string l = line + "\n";
  size_t at = 0;
  while (at < l.size()) {
    ssize_t n = ::write(1, l.data() + at, l.size() - at);
    if (n <= 0) return;
    at += static_cast<size_t>(n);
  }
}

int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

std::string assistant(const std::string& text, const std::string& uuid) {
  std::string rec;
  zvt::base::JsonWriter w(rec);
  w.begin_object();
  w.field("type", "assistant");
  w.field("uuid", uuid);
  w.field("session_id", "tick-session");
  w.key("parent_tool_use_id");
  w.null();
  w.key("message");
  w.begin_object();
  w.field("id", "msg_" + uuid);
  w.field("model", "tick-model");
  w.field("role", "assistant");
  w.key("content");
  w.begin_array();
  w.begin_object();
  w.field("type", "text");
  w.field("text", text);
  w.end_object();
  w.end_array();
  w.end_object();
  w.end_object();
  return rec;
}

std::string user_text(const json::object& o) {
  auto* m = o.if_contains("message");
  if (m == nullptr || !m->is_object()) return "";
  auto* c = m->as_object().if_contains("content");
  if (c == nullptr) return "";
  if (c->is_string()) return std::string(c->as_string());
  if (c->is_array())
    for (const auto& b : c->as_array())
      if (b.is_object())
        if (auto* t = b.as_object().if_contains("text"); t != nullptr && t->is_string()) return std::string(t->as_string());
  return "";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && (std::strcmp(argv[1], "-v") == 0 || std::strcmp(argv[1], "--version") == 0)) {
    std::cout << "2.1.328 (Claude Code)\n";
    return 0;
  }
  std::string line;
  int turn = 0;
  while (std::getline(std::cin, line)) {
    json::error_code ec;
    json::value v = json::parse(line, ec);
    if (ec || !v.is_object()) continue;
    const json::object& o = v.as_object();
    auto* type = o.if_contains("type");
    if (type == nullptr || !type->is_string()) continue;
    if (type->as_string() == "control_request") {
      auto* id = o.if_contains("request_id");
      out(R"({"type":"control_response","response":{"subtype":"success","request_id":)" +
          (id != nullptr ? json::serialize(*id) : std::string("\"\"")) +
          R"(,"response":{"commands":[],"agents":[],"models":[],"account":{},"output_style":"default","available_output_styles":["default"]}}})");
      continue;
    }
    if (type->as_string() != "user") continue;
    ++turn;
    std::istringstream words(user_text(o));
    std::string word;
    int n = 0;
    int64_t gap_us = 0;
    words >> word >> n >> gap_us;
    out(R"({"type":"system","subtype":"init","session_id":"tick-session","model":"tick-model","cwd":".","tools":[],"capabilities":[]})");
    for (int i = 0; i < n; ++i) {
      if (gap_us > 0) std::this_thread::sleep_for(std::chrono::microseconds(gap_us));
      const std::string uuid = "t" + std::to_string(turn) + "-" + std::to_string(i);
      // The clock is read last, so the measured time is the server's and the client's alone.
      std::string text = "tick " + std::to_string(now_ns()) + "\n";
      out(assistant(text, uuid));
    }
    std::string rec;
    zvt::base::JsonWriter w(rec);
    w.begin_object();
    w.field("type", "result");
    w.field("subtype", "success");
    w.field("is_error", false);
    w.field("result", "done");
    w.field("session_id", "tick-session");
    w.field("duration_ms", 1);
    w.field("total_cost_usd", 0.0);
    w.key("usage");
    w.begin_object();
    w.field("input_tokens", 1);
    w.field("output_tokens", 1);
    w.end_object();
    w.end_object();
    out(rec);
  }
  return 0;
}
