// Frame encoding and request decoding, each measured beside nlohmann-json's dump()/parse()
// of the same data; the ratios are printed after the run.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>

#include <nlohmann/json.hpp>

#include "server/protocol/codec.hpp"
#include "server/protocol/frames.hpp"
#include "server/protocol/inbound.hpp"

namespace {

using zvt::protocol::Event;
using zvt::protocol::Inbound;
using zvt::protocol::Outbound;

// 16 KiB of terminal-like output: ASCII code lines mixed with Chinese and Japanese prose,
// quotes, tabs and angle brackets that need escaping.
std::string mixed_text(size_t bytes) {
  static const char* parts[] = {
      "for (int i = 0; i < n; ++i) { sum += v[i]; }\n",
      "这个函数把输入拆成两半,再分别排序后合并。",
      "\t\"path\": \"/tmp/<build>&out\",\n",
      "テストはすべて通りました。次に進みます。",
      "Running 42 tests from 7 suites...\n",
  };
  std::string s;
  for (size_t i = 0; s.size() < bytes; ++i) s += parts[i % 5];
  // Cut on a rune boundary.
  while (s.size() > bytes) s.pop_back();
  while (!s.empty() && (static_cast<unsigned char>(s.back()) & 0xC0) == 0x80) s.pop_back();
  if (!s.empty() && static_cast<unsigned char>(s.back()) >= 0xC0) s.pop_back();
  return s;
}

Outbound output_frame() {
  Outbound f;
  f.type = "output";
  f.windowId = "w-7f3a9c";
  f.seq = 1234567;
  f.data = mixed_text(16 * 1024);
  return f;
}

nlohmann::json output_json(const Outbound& f) {
  return nlohmann::json{{"type", f.type}, {"windowId", f.windowId}, {"seq", f.seq}, {"data", f.data}};
}

std::vector<Event> events(size_t n) {
  std::vector<Event> out;
  for (size_t i = 0; i < n; ++i) {
    Event e;
    e.kind = i % 2 ? "assistant" : "user";
    e.text = mixed_text(80 + (i % 7) * 40);
    e.logSeq = static_cast<int64_t>(i * 3 + 1);
    e.uid = "u-" + std::to_string(100000 + i);
    e.parent = i ? "u-" + std::to_string(100000 + i - 1) : "";
    e.ts = 1760000000 + static_cast<int64_t>(i);
    out.push_back(std::move(e));
  }
  return out;
}

nlohmann::json history_json(const Outbound& f) {
  nlohmann::json evs = nlohmann::json::array();
  for (const auto& e : f.events) {
    nlohmann::json j{{"kind", e.kind}, {"text", e.text}, {"seq", e.seq}, {"logSeq", e.logSeq}, {"uid", e.uid}};
    if (!e.parent.empty()) j["parent"] = e.parent;
    j["ts"] = e.ts;
    evs.push_back(std::move(j));
  }
  return nlohmann::json{{"type", f.type}, {"windowId", f.windowId}, {"events", std::move(evs)}, {"histSig", f.histSig}};
}

const std::string kCommand =
    R"({"type":"command","reqId":"r-000123","windowId":"w-7f3a9c","payload":"请帮我重构 parser.cpp 里的 )"
    R"(read_frame 函数,把错误处理改成返回 Result,并补上单元测试。Keep the public API unchanged.",)"
    R"("cmdId":"c-1760000000123","followUp":false,"attachments":["/Users/me/uploads/shot-1.png"],)"
    R"("consent":"","engine":"claude"})";

void BM_OutputFrame_zvt(benchmark::State& st) {
  const Outbound f = output_frame();
  for (auto _ : st) {
    std::string s = zvt::protocol::encode_frame(f);
    benchmark::DoNotOptimize(s);
  }
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * f.data.size()));
}
void BM_OutputFrame_nlohmann(benchmark::State& st) {
  const nlohmann::json j = output_json(output_frame());
  for (auto _ : st) {
    std::string s = j.dump();
    benchmark::DoNotOptimize(s);
  }
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * 16 * 1024));
}

void BM_HistoryFrame_zvt(benchmark::State& st) {
  const Outbound f = zvt::protocol::History("w-7f3a9c", events(1000));
  for (auto _ : st) {
    std::string s = zvt::protocol::encode_frame(f);
    benchmark::DoNotOptimize(s);
  }
}
void BM_HistoryFrame_nlohmann(benchmark::State& st) {
  const nlohmann::json j = history_json(zvt::protocol::History("w-7f3a9c", events(1000)));
  for (auto _ : st) {
    std::string s = j.dump();
    benchmark::DoNotOptimize(s);
  }
}

void BM_CommandDecode_zvt(benchmark::State& st) {
  for (auto _ : st) {
    auto r = zvt::protocol::from_json<Inbound>(kCommand);
    if (!r) st.SkipWithError("decode failed");
    benchmark::DoNotOptimize(r);
  }
}
void BM_CommandDecode_nlohmann(benchmark::State& st) {
  for (auto _ : st) {
    auto j = nlohmann::json::parse(kCommand);
    benchmark::DoNotOptimize(j);
  }
}

BENCHMARK(BM_OutputFrame_zvt);
BENCHMARK(BM_OutputFrame_nlohmann);
BENCHMARK(BM_HistoryFrame_zvt);
BENCHMARK(BM_HistoryFrame_nlohmann);
BENCHMARK(BM_CommandDecode_zvt);
BENCHMARK(BM_CommandDecode_nlohmann);

// Keeps each run's time per iteration so the ratios can be printed at the end.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs)
      if (r.run_type == Run::RT_Iteration && !r.error_occurred) times_[r.benchmark_name()] = r.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    for (const char* name : {"OutputFrame", "HistoryFrame", "CommandDecode"}) {
      const std::string base = std::string("BM_") + name;
      auto ours = times_.find(base + "_zvt");
      auto theirs = times_.find(base + "_nlohmann");
      if (ours == times_.end() || theirs == times_.end() || ours->second <= 0) continue;
      std::printf("%-14s zvt/nlohmann time ratio %.3f (%.2fx the speed)\n", name, ours->second / theirs->second,
                  theirs->second / ours->second);
    }
  }

 private:
  std::map<std::string, double> times_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
