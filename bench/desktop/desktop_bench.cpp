// The remote desktop's hot paths: one encoded frame from the capturer's thread to the owner's
// sink (beside a bare call of that sink, and while other threads take the backend's lock),
// and the WebRTC thread's share of one pointer move on the input channel.
#include <benchmark/benchmark.h>

#include <atomic>
#include <string>
#include <thread>

#include "server/desktop/backend.hpp"
#include "testing/desktopfakes/fakes.hpp"

namespace {

using namespace zvt::desktop;

struct rig {
  std::shared_ptr<test::FakeCapturer> cap = std::make_shared<test::FakeCapturer>();
  std::unique_ptr<Backend> b =
      std::make_unique<Backend>(Components{cap, std::make_shared<test::FakeInjector>(), {}, {}, {}});
  std::atomic<int64_t> got{0};
  FrameSink frame;

  rig() {
    (void)b->StartCapture("bench", [this](std::string_view d, std::chrono::nanoseconds) { got += d.size(); });
    std::lock_guard lk(cap->mu);
    frame = cap->sink;
  }
};

const std::string kFrame(4000, 'f');

// The floor: the owner's sink called directly.
void BM_BareSink(benchmark::State& st) {
  std::atomic<int64_t> got{0};
  zvt::rtc::Sink sink = [&](std::string_view d, std::chrono::nanoseconds) { got += d.size(); };
  for (auto _ : st) sink(kFrame, std::chrono::milliseconds(33));
  benchmark::DoNotOptimize(got.load());
}
BENCHMARK(BM_BareSink);

void BM_FramePath(benchmark::State& st) {
  rig r;
  Frame f{kFrame, std::chrono::milliseconds(33), false};
  for (auto _ : st) r.frame(f);
  benchmark::DoNotOptimize(r.got.load());
}
BENCHMARK(BM_FramePath);

// Loss reports and estimates hammer the backend's lock meanwhile; frames never wait for it.
void BM_FramePathUnderLock(benchmark::State& st) {
  rig r;
  std::atomic<bool> stop{false};
  std::thread other([&] {
    for (int64_t i = 0; !stop; ++i) {
      r.b->OnLoss(0.01);
      r.b->OnBandwidth(2'000'000 + (i % 2) * 1'000'000);
    }
  });
  Frame f{kFrame, std::chrono::milliseconds(33), false};
  for (auto _ : st) r.frame(f);
  stop = true;
  other.join();
  benchmark::DoNotOptimize(r.got.load());
}
BENCHMARK(BM_FramePathUnderLock);

// What the WebRTC thread spends on one pointer move: read its type and queue it (moves in a
// row are folded, so the queue stays short however fast they come).
void BM_QueueMove(benchmark::State& st) {
  rig r;
  auto ch = std::make_shared<zvt::rtc::InputChannel>();
  ch->peer = "bench";
  ch->id = 1;
  ch->send = [](std::string_view) { return zvt::base::Ok(); };
  ch->close = [] {};
  r.b->OnInputOpen(ch);
  const std::string move = R"({"t":"mm","x":0.4375,"y":0.8125})";
  for (auto _ : st) r.b->HandleInput(ch, move);
}
BENCHMARK(BM_QueueMove);

}  // namespace

BENCHMARK_MAIN();
