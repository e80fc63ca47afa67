// What an event and a window cost: appending at the event buffer's cap against a plain ring
// of the same events (the reference, in the same run), the bytes a window holds for many
// short events and for one long streamed answer, and the server CPU of making 1,000 windows.
#include <benchmark/benchmark.h>
#include <time.h>

#include <deque>
#include <filesystem>

#include "server/window/core/manager.hpp"
#include "server/window/lifecycle/create.hpp"
#include "server/window/record/events.hpp"

namespace zvt::window {
namespace {

double cpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

// The reference: a deque of events that drops one from the front per event added.
void BM_RingReference(benchmark::State& state) {
  std::deque<protocol::Event> ring(2000);
  for (auto _ : state) {
    protocol::Event ev;
    ev.kind = "status";
    ev.text = "a short line of status";
    ring.push_back(std::move(ev));
    ring.pop_front();
  }
}
BENCHMARK(BM_RingReference);

// A window whose buffer is full: every event added drops the oldest.
void BM_EventAppendAtCap(benchmark::State& state) {
  Window w("w", "/d", "");
  // Twice what the cap holds, so the oldest are being dropped before the timing starts.
  for (int64_t i = 0; i < 2 * kEventBufferCap / int64_t(sizeof(protocol::Event)); ++i)
    addEvent(w, "status", "a short line of status");
  for (auto _ : state) addEvent(w, "status", "a short line of status");
}
BENCHMARK(BM_EventAppendAtCap);

// Bytes held: 100k short events, and a 50 MB answer streamed in 4 KB chunks.
void BM_EventFootprint(benchmark::State& state) {
  for (auto _ : state) {
    Window shortEvents("w", "/d", "");
    for (int i = 0; i < 100000; ++i) addEvent(shortEvents, "status", "s" + std::to_string(i));
    Window stream("s", "/d", "");
    std::string chunk(4096, 'x');
    for (int i = 0; i < 50 * 256; ++i) addOutput(stream, chunk);
    state.counters["MiB_100k_short_events"] = double(eventBytesOf(shortEvents)) / (1 << 20);
    state.counters["MiB_50MB_answer"] = double(eventBytesOf(stream)) / (1 << 20);
    state.counters["cap_MiB"] = double(kEventBufferCap) / (1 << 20);
  }
}
BENCHMARK(BM_EventFootprint)->Iterations(1)->Unit(benchmark::kMillisecond);

// 1,000 windows made one after another in one folder under one title, each saved to
// windows.json: the CPU seconds of the whole run.
void BM_MakeThousandWindows(benchmark::State& state) {
  auto dir = std::filesystem::temp_directory_path() / "zvt-cost-bench";
  for (auto _ : state) {
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir / "proj");
    auto m = NewManager(nullptr, "", dir.string(), (dir / "windows.json").string(), base::Context::Background());
    CreateDeps deps;
    deps.validateDir = [](const std::string& d) -> base::Result<std::string> { return d; };
    ReplyFn drop = [](const protocol::Outbound&) {};
    std::string proj = (dir / "proj").string();
    double before = cpuSeconds();
    for (int i = 0; i < 1000; ++i)
      newWindowWith(*m, deps, drop, NewWindowRequest("w" + std::to_string(i), proj, "Same", "", "", false));
    state.counters["cpu_s_1000_windows"] = cpuSeconds() - before;
  }
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_MakeThousandWindows)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace zvt::window

BENCHMARK_MAIN();
