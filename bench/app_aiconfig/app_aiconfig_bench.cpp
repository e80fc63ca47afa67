// One reply of 100 accounts and one of 50 platforms (with the presets), decoded strictly and
// applied to the store, beside Boost.JSON parsing the same bytes into its own values; the
// ratio is printed after the run.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>

#include <boost/json.hpp>

#include "app/core/aiconfig/records.hpp"
#include "app/core/aiconfig/store.hpp"
#include "app/core/manualloop.hpp"
#include "base/json.hpp"

namespace {

using namespace orvane;

std::string accountsReply() {
  std::string out;
  zvt::base::JsonWriter w(out);
  w.begin_array();
  w.begin_object();
  w.field("type", "aiAccounts");
  w.field("reqId", "6F9619FF-8B86-4D11-B42D-00C04FC964FF");
  w.field("current", "claude");
  w.key("accounts");
  w.begin_array();
  for (int i = 0; i < 100; ++i) {
    w.begin_object();
    const std::string id = i == 0 ? "claude" : (i % 3 ? "claude-" : "codex-") + std::to_string(i + 1);
    w.field("id", id);
    w.field("kind", i % 3 ? "claude" : "codex");
    w.field("label", "账号 " + std::to_string(i) + " work");
    if (i % 4) w.field("email", "person" + std::to_string(i) + "@example.org");
    w.field("loggedIn", i % 5 != 0);
    w.field("current", i == 0);
    if (i % 17 == 0) w.field("orphan", true);
    w.end_object();
  }
  w.end_array();
  w.key("engineStates");
  w.raw(R"([{"kind":"claude","installed":true},{"kind":"codex","installed":false}])");
  w.end_object();
  w.end_array();
  return out;
}

void models(zvt::base::JsonWriter& w, int n) {
  w.key("models");
  w.begin_array();
  for (int m = 0; m < n; ++m) {
    w.begin_object();
    w.field("id", "model-" + std::to_string(m));
    w.field("name", "Model " + std::to_string(m));
    w.key("efforts");
    w.begin_array();
    w.string("low");
    w.string("high");
    w.end_array();
    w.end_object();
  }
  w.end_array();
}

std::string providersReply() {
  std::string out;
  zvt::base::JsonWriter w(out);
  w.begin_array();
  w.begin_object();
  w.field("type", "providers");
  w.key("providers");
  w.begin_array();
  for (int i = 0; i < 50; ++i) {
    w.begin_object();
    w.field("id", "provider-kimi-" + std::to_string(i + 2));
    w.field("preset", "kimi");
    w.field("label", "Kimi " + std::to_string(i));
    w.field("consentKey", "kimi");
    w.field("baseUrl", "https://api.example.cn/anthropic");
    w.field("model", "kimi-k2");
    w.field("keyHint", "••••ab12");
    w.field("company", "月之暗面");
    w.field("region", "cn");
    w.field("nameZh", "月之暗面 Kimi");
    w.field("nameEn", "Moonshot Kimi");
    models(w, 3);
    w.field("windows", int64_t{i % 4});
    w.field("totalIn", int64_t{123456 * i});
    w.field("totalOut", int64_t{6543 * i});
    w.field("turns", int64_t{i * 7});
    w.end_object();
  }
  w.end_array();
  w.key("providerPresets");
  w.begin_array();
  for (int i = 0; i < 10; ++i) {
    w.begin_object();
    w.field("id", "preset-" + std::to_string(i));
    w.field("consentKey", "preset-" + std::to_string(i));
    w.field("nameZh", "预设");
    w.field("nameEn", "Preset");
    w.field("baseUrl", "https://api.example.com/anthropic");
    w.field("authEnv", "ANTHROPIC_AUTH_TOKEN");
    w.field("noteZh", "说明文字,长一点的说明文字。");
    w.field("noteEn", "A note of some length about the preset.");
    models(w, 2);
    w.end_object();
  }
  w.end_array();
  w.end_object();
  w.end_array();
  return out;
}

const std::string kAccounts = accountsReply();
const std::string kProviders = providersReply();

void BM_DecodeApply_orvane(benchmark::State& st) {
  testing::ManualLoop loop;
  AIConfigStore store(loop, "/unused");
  for (auto _ : st) {
    store.applyAccounts(decodeReply(kAccounts, false));
    store.applyProviders(decodeReply(kProviders, false));
    if (store.accounts().size() != 100 || store.providers().size() != 50) st.SkipWithError("decode failed");
    benchmark::DoNotOptimize(store.accounts().data());
  }
}

void BM_DecodeApply_boostjson(benchmark::State& st) {
  for (auto _ : st) {
    auto a = boost::json::parse(kAccounts);
    auto p = boost::json::parse(kProviders);
    benchmark::DoNotOptimize(a);
    benchmark::DoNotOptimize(p);
  }
}

BENCHMARK(BM_DecodeApply_orvane);
BENCHMARK(BM_DecodeApply_boostjson);

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs)
      if (r.run_type == Run::RT_Iteration && !r.error_occurred) times_[r.benchmark_name()] = r.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    auto ours = times_.find("BM_DecodeApply_orvane");
    auto theirs = times_.find("BM_DecodeApply_boostjson");
    if (ours == times_.end() || theirs == times_.end() || theirs->second <= 0) return;
    std::printf("DecodeApply (%zu + %zu bytes) orvane/boost.json time ratio %.2f (aim <= 3)\n", kAccounts.size(),
                kProviders.size(), ours->second / theirs->second);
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
