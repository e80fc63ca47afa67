// Fan-out of one output frame to many subscribers, and windows.json with 1,000 windows.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <new>

#include "base/file.hpp"
#include "server/window/core/manager.hpp"
#include "server/window/core/store.hpp"

// Counting allocations: the replacement pair below is matched, whatever gcc infers.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {

std::atomic<int64_t> g_allocs{0};

}  // namespace

void* operator new(std::size_t n) {
  // Relaxed order is enough: only the total matters, and no other data is published through it.
  g_allocs.fetch_add(1, std::memory_order_relaxed);
  // malloc(0) may return null, which would be taken for exhaustion and throw, so a zero-byte
  // request asks for one byte.
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace zvt::window {
namespace {

protocol::Outbound outputFrame() {
  protocol::Outbound f;
  f.type = "output";
  f.windowId = "w-0123456789";
  // Longer than the inline buffer of the common std::string implementations, so each copy of the
  // frame has to allocate for it.
  f.data = std::string(120, 'x');  // a typical streamed chunk
  f.seq = 1;
  return f;
}

// Subscribers whose send only counts: the Manager's own cost of a broadcast.
void BM_BroadcastFanOut(benchmark::State& state) {
  auto m = NewManager(nullptr, "", "/", "", base::Context::Background());
  std::atomic<int64_t> seen{0};
  // Declared after seen, so it is destroyed first; the callbacks hold a reference to that counter.
  std::vector<Subscription> subsList;
  for (int i = 0; i < state.range(0); ++i)
    subsList.push_back(m->Subscribe([&seen](const protocol::Outbound&) { seen.fetch_add(1, std::memory_order_relaxed); }));
  auto f = outputFrame();
  int64_t before = g_allocs.load();
  for (auto _ : state) m->broadcast(f);
  // kAvgIterations divides by the iteration count: 500 allocations over 100 broadcasts show as 5.
  state.counters["allocs_per_broadcast"] =
      benchmark::Counter(double(g_allocs.load() - before), benchmark::Counter::kAvgIterations);
  state.SetItemsProcessed(state.iterations() * state.range(0));  // items/s = subscriber sends per second
}
BENCHMARK(BM_BroadcastFanOut)->Arg(1)->Arg(10)->Arg(100);

// Subscribers that copy the frame into a bounded queue of their own, as a session does.
void BM_BroadcastQueued(benchmark::State& state) {
  auto m = NewManager(nullptr, "", "/", "", base::Context::Background());
  struct Q {
    std::deque<protocol::Outbound> q;
  };
  // Each queue is held by pointer so its address stays put when the vector grows; the callbacks
  // keep the raw pointer.
  std::vector<std::unique_ptr<Q>> queues;
  std::vector<Subscription> subsList;
  for (int i = 0; i < state.range(0); ++i) {
    queues.push_back(std::make_unique<Q>());
    Q* q = queues.back().get();
    subsList.push_back(m->Subscribe([q](const protocol::Outbound& f) {
      // Checked before the push, so the length never passes 256: at 256 it drops to 255, then
      // returns to 256.
      if (q->q.size() >= 256) q->q.pop_front();  // a full queue drops the oldest frame
      q->q.push_back(f);
    }));
  }
  auto f = outputFrame();
  int64_t before = g_allocs.load();
  for (auto _ : state) m->broadcast(f);
  state.counters["allocs_per_broadcast"] =
      benchmark::Counter(double(g_allocs.load() - before), benchmark::Counter::kAvgIterations);
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_BroadcastQueued)->Arg(1)->Arg(10)->Arg(100);

std::vector<persistedWindow> thousandWindows() {
  std::vector<persistedWindow> list(1000);
  for (size_t i = 0; i < list.size(); ++i) {
    auto& w = list[i];
    w.id = "w" + std::to_string(i);
    w.dir = "/home/user/projects/p" + std::to_string(i);
    w.title = "Window " + std::to_string(i);
    // Adding to a twelve-digit base keeps every id the same length: i = 999 ends in 100000000999.
    w.claudeSession = "0b6f3c1e-5d2a-4c8e-9f7a-" + std::to_string(100000000000 + i);
    w.model = "opus";
    w.permMode = "bypassPermissions";
    w.totalIn = 123456;
    w.totalOut = 7890;
    w.totalTurns = 42;
    w.pending = {{"Please run the tests and fix what fails.", "run tests", "", "c1"}};
    w.listPinned = i % 3 == 0;
  }
  return list;
}

void BM_WindowsJsonSave(benchmark::State& state) {
  auto dir = std::filesystem::temp_directory_path() / "zvt-window-bench";
  std::filesystem::create_directories(dir);
  std::string path = (dir / "windows.json").string();
  auto list = thousandWindows();
  for (auto _ : state) benchmark::DoNotOptimize(savePersistedWindows(path, list));
  // The list is encoded here once, after the loop, so measuring its size is not timed.
  state.SetBytesProcessed(state.iterations() * int64_t(encodePersistedWindows(list).size()));
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_WindowsJsonSave)->Unit(benchmark::kMillisecond);

void BM_WindowsJsonLoad(benchmark::State& state) {
  auto dir = std::filesystem::temp_directory_path() / "zvt-window-bench-load";
  std::filesystem::create_directories(dir);
  std::string path = (dir / "windows.json").string();
  // Without a saved file the loop would time something other than loading 1,000 windows, so a
  // failed save ends the run.
  if (!savePersistedWindows(path, thousandWindows())) std::abort();
  for (auto _ : state) {
    auto got = loadPersistedWindows(path);
    benchmark::DoNotOptimize(got);
  }
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_WindowsJsonLoad)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace zvt::window

BENCHMARK_MAIN();
