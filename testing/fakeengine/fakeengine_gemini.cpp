// The gemini personality: with --acp the ACP agent, otherwise the headless stream-json
// mode, the prompt read from standard input. ZVT_FAKE_GEMINI holds variants: "fail" ends
// the turn with an error result, "no-result" exits without one, "hang" goes quiet after its
// first line (its pid to ZVT_FAKE_PID).

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "testing/fakeengine/personality.hpp"

namespace fakeengine {
// Declared in the named namespace, because inside the unnamed one it would be a different
// function, local to this file.
int acp_main(const std::vector<std::string>& args);
}

namespace {

std::string jstr(std::string_view s) {
  std::string out;
  zvt::base::append_json_string(out, s);
  return out;
}

int gemini_main(const std::vector<std::string>& args) {
  // The flag may stand anywhere in argv. The check comes before standard input is read, so
  // acp_main finds its input untouched.
  for (auto& a : args)
    if (a == "--acp" || a == "--experimental-acp") return fakeengine::acp_main(args);
  // Reads to the end of input, so nothing is logged or printed until the caller closes its end.
  std::string prompt((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
  {
    std::string rec;
    zvt::base::JsonWriter w(rec);
    w.begin_object();
    w.field("start", "gemini");
    w.key("argv");
    w.begin_array();
    for (auto& a : args) w.string(a);
    w.end_array();
    w.field("prompt", prompt);
    w.end_object();
    fakeengine::log_line(rec);
  }
  std::string session = "gem-1";
  // Starts after the program name. A trailing --resume with no value is ignored, and with several
  // the last one wins.
  for (size_t i = 1; i + 1 < args.size(); ++i)
    if (args[i] == "--resume") session = args[i + 1];
  const char* v = std::getenv("ZVT_FAKE_GEMINI");
  // The whole value is compared, so only one variant can be active: "fail,hang" matches none of
  // them.
  std::string variant = v != nullptr ? v : "";
  auto out = [](const std::string& line) { std::cout << line << "\n" << std::flush; };
  out(R"({"type":"init","timestamp":"2026-01-01T00:00:00.000Z","session_id":)" + jstr(session) +
      R"(,"model":"gemini-fake"})");
  out(R"({"type":"message","timestamp":"2026-01-01T00:00:00.000Z","role":"user","content":)" + jstr(prompt) + "}");
  // By now the init line and the echoed user message are out. The process then stays until it is
  // killed.
  if (variant == "hang") {
    if (const char* pf = std::getenv("ZVT_FAKE_PID")) std::ofstream(pf) << ::getpid() << "\n";
    for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  // The assistant's text comes in three deltas with a tool call after the first; the id "t1" ties
  // the call to its result. For the prompt "hi" the deltas are "looking", "echo: " and "hi".
  out(R"({"type":"message","timestamp":"2026-01-01T00:00:00.000Z","role":"assistant","content":"looking","delta":true})");
  out(R"({"type":"tool_use","timestamp":"2026-01-01T00:00:00.000Z","tool_name":"run_shell_command","tool_id":"t1","parameters":{"command":"ls"}})");
  out(R"({"type":"tool_result","timestamp":"2026-01-01T00:00:00.000Z","tool_id":"t1","status":"success","output":"a b"})");
  out(R"({"type":"message","timestamp":"2026-01-01T00:00:00.000Z","role":"assistant","content":"echo: ","delta":true})");
  out(R"({"type":"message","timestamp":"2026-01-01T00:00:00.000Z","role":"assistant","content":)" + jstr(prompt) +
      R"(,"delta":true})");
  // The reason goes to standard error only, whereas "fail" below reports it in a result line. Both
  // exit with status 1.
  if (variant == "no-result") {
    std::cerr << "fake gemini: quota exhausted\n";
    return 1;
  }
  if (variant == "fail") {
    out(R"({"type":"result","timestamp":"2026-01-01T00:00:00.000Z","status":"error","error":{"type":"API","message":"quota exhausted"}})");
    return 1;
  }
  out(R"({"type":"result","timestamp":"2026-01-01T00:00:00.000Z","status":"success","stats":{"total_tokens":60,"input_tokens":50,"output_tokens":10,"duration_ms":7,"tool_calls":1}})");
  return 0;
}

}  // namespace

FAKEENGINE_PERSONALITY("gemini", gemini_main);
