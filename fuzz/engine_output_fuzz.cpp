// The engines' output lines, as each driver's reader takes them: the first byte picks the
// engine (the claude stream with its control requests, codex JSON-RPC, ACP, the legacy
// gemini stream) and a few switches of the turn; the rest is the engine's standard output,
// split into lines with the drivers' size cap. Every answer written back must be one JSON
// line.
#include <boost/json.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "server/executor/claude_stream.hpp"
#include "server/executor/codex_rpc.hpp"
#include "server/executor/turn_readers.hpp"

using namespace zvt;
using namespace zvt::executor;
namespace json = boost::json;

namespace {

void mustBeJSON(std::string_view text, const char* what) {
  json::error_code ec;
  (void)json::parse(json::string_view(text.data(), text.size()), ec);
  if (ec) {
    fprintf(stderr, "%s is not JSON: %.*s\n", what, int(text.size()), text.data());
    std::abort();
  }
}

// Collects the answers a turn gives the engine.
class Answers : public RpcResponder {
 public:
  base::Status respond(const json::value& id, std::string_view result) override {
    (void)json::serialize(id);
    if (!result.empty()) mustBeJSON(result, "an answer");
    ++count;
    return base::Ok();
  }
  base::Status respondError(const json::value& id, int, std::string_view message) override {
    (void)json::serialize(id);
    (void)message;
    ++count;
    return base::Ok();
  }
  int count = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t sel = data[0];
  std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);

  size_t shown = 0;
  int approvals = 0;
  Request req;
  req.WindowID = "w1";
  req.Prompt = "hi";
  req.PermissionMode = (sel & 8) ? "bypassPermissions" : "default";
  if (sel & 16) {
    BgTask b;
    b.id = "b1";
    b.name = "sleep";
    b.startMs = 1;
    req.BgSeed = {b};
  }
  req.OnUsage = [](int64_t, int64_t) {};
  req.OnAgent = [](const AgentEvent& ev) { (void)ev.Description.size(); };
  req.OnApproval = [&](const std::string&, const std::string&, const std::string& input) {
    mustBeJSON(input, "a tool input");
    return (++approvals & 1) != 0;
  };
  OutputFunc out = [&](std::string_view chunk) { shown += chunk.size(); };

  LineSplitter split(1 << 20);
  std::vector<std::string> lines;
  auto st = split.feed(in, [&](std::string_view l) { lines.emplace_back(l); });
  if (st && !split.rest().empty()) lines.emplace_back(split.rest());

  Answers answers;
  switch (sel & 3) {
    case 0: {
      TurnSink sink;
      sink.out = out;
      sink.usage = req.OnUsage;
      sink.agent = req.OnAgent;
      sink.rate_limit = [](const std::vector<RateLimitWindow>&) {};
      if (sel & 4) sink.approval = req.OnApproval;
      TurnReader reader(req, std::move(sink), [] { return int64_t(1'800'000'000'000); });
      for (const auto& l : lines) {
        if (auto reply = reader.line(l)) {
          if (reply->empty() || reply->back() != '\n') std::abort();
          mustBeJSON(*reply, "a control answer");
        }
        (void)parseRateLimit(l);
        (void)compactKeepRestoredParts("SessionStart:compact", l);
        if (reader.done()) break;
      }
      Result r = reader.result();
      (void)r.Summary.size();
      break;
    }
    case 1: {
      CodexTurn turn(req, out, answers);
      for (const auto& l : lines) {
        auto m = ParseRpcLine(l);
        if (!m) continue;  // the driver ends the turn on an unreadable line
        if (*m) (void)turn.handle(**m);
      }
      break;
    }
    case 2: {
      ACPTurn turn(req, out, answers);
      turn.cancelling = sel & 4;
      if (sel & 32) turn.session_id = "s1";
      for (const auto& l : lines) {
        auto m = ParseRpcLine(l);
        if (!m) continue;
        if (*m) (void)turn.handle(**m);
      }
      turn.endSegment();
      break;
    }
    case 3: {
      GeminiTurn turn(req, out);
      for (const auto& l : lines) {
        turn.line(l);
        if (turn.done) break;
      }
      turn.endSegment();
      break;
    }
  }
  return 0;
}
