// Sealing cost against bare AES-256-GCM, and handshakes per second.
//
// SealOpen reports, besides its own time, the time of the same work done with raw EVP
// calls on the same buffers (raw_ns) and the ratio of the two (vs_raw; 1.0 means no
// overhead over the cipher).
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "server/transport/crypto.hpp"
#include "server/transport/secure_conn.hpp"
#include "testing/testclient/client_handshake.hpp"

namespace zvt::transport {
namespace {

using Clock = std::chrono::steady_clock;

// The cipher alone: contexts keyed once, a nonce, one update, the tag.
struct RawGCM {
  EVP_CIPHER_CTX* enc = EVP_CIPHER_CTX_new();
  EVP_CIPHER_CTX* dec = EVP_CIPHER_CTX_new();
  explicit RawGCM(const std::string& key) {
    EVP_EncryptInit_ex2(enc, EVP_aes_256_gcm(), reinterpret_cast<const uint8_t*>(key.data()), nullptr, nullptr);
    EVP_DecryptInit_ex2(dec, EVP_aes_256_gcm(), reinterpret_cast<const uint8_t*>(key.data()), nullptr, nullptr);
  }
  ~RawGCM() {
    EVP_CIPHER_CTX_free(enc);
    EVP_CIPHER_CTX_free(dec);
  }
  bool roundTrip(const uint8_t* nonce, const std::string& pt, std::string& ct, std::string& back) {
    int n = 0;
    auto* c = reinterpret_cast<uint8_t*>(ct.data());
    EVP_EncryptInit_ex2(enc, nullptr, nullptr, nonce, nullptr);
    EVP_EncryptUpdate(enc, c, &n, reinterpret_cast<const uint8_t*>(pt.data()), static_cast<int>(pt.size()));
    EVP_EncryptFinal_ex(enc, c + n, &n);
    EVP_CIPHER_CTX_ctrl(enc, EVP_CTRL_GCM_GET_TAG, 16, c + pt.size());
    EVP_DecryptInit_ex2(dec, nullptr, nullptr, nonce, nullptr);
    EVP_DecryptUpdate(dec, reinterpret_cast<uint8_t*>(back.data()), &n, c, static_cast<int>(pt.size()));
    EVP_CIPHER_CTX_ctrl(dec, EVP_CTRL_GCM_SET_TAG, 16, c + pt.size());
    return EVP_DecryptFinal_ex(dec, reinterpret_cast<uint8_t*>(back.data()) + n, &n) == 1;
  }
};

void SealOpen(benchmark::State& state) {
  const size_t size = static_cast<size_t>(state.range(0));
  const std::string key(32, 'k');
  std::string pt(size, 'p');
  auto send = newGCM(key).value();
  auto recv = newGCM(key).value();
  RawGCM raw(key);
  std::string ct(size + 16, '\0'), back(size, '\0');
  uint64_t sctr = 0, rctr = 0, rawctr = 0;
  Clock::duration ours{}, bare{};
  for (auto _ : state) {
    auto t0 = Clock::now();
    std::string frame = sealFrame(send, sctr, pt);
    auto opened = openFrame(recv, rctr, frame);
    benchmark::DoNotOptimize(opened);
    auto t1 = Clock::now();
    uint8_t nonce[kNonceSize];
    frameNonce(rawctr++, nonce);
    bool ok = raw.roundTrip(nonce, pt, ct, back);
    benchmark::DoNotOptimize(ok);
    auto t2 = Clock::now();
    ours += t1 - t0;
    bare += t2 - t1;
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
  state.counters["raw_ns"] = benchmark::Counter(
      std::chrono::duration<double, std::nano>(bare).count() / static_cast<double>(state.iterations()));
  state.counters["vs_raw"] = std::chrono::duration<double>(ours).count() / std::chrono::duration<double>(bare).count();
}
BENCHMARK(SealOpen)->Arg(1024)->Arg(64 * 1024)->UseManualTime();

// Both ends of a full handshake over in-memory channels; the client runs in a thread of
// its own that stays up for the whole benchmark.
void Handshake(benchmark::State& state) {
  const std::string key = "q8H3vR2mX7cN1pL5tK9wZ4yB6dF0gJ2s";
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::shared_ptr<msgChannel>> work;
  bool stop = false;
  std::thread client([&] {
    auto ctx = base::Context::Background();
    for (;;) {
      std::shared_ptr<msgChannel> ch;
      {
        std::unique_lock lk(mu);
        cv.wait(lk, [&] { return stop || !work.empty(); });
        if (work.empty()) return;
        ch = work.front();
        work.pop_front();
      }
      auto r = testing::clientHandshakeOn(ctx, *ch, key);
      benchmark::DoNotOptimize(r);
    }
  });
  auto ctx = base::Context::Background();
  for (auto _ : state) {
    auto [s, c] = testing::memChannelPair();
    {
      std::lock_guard lk(mu);
      work.push_back(c);
    }
    cv.notify_one();
    auto sc = serverHandshakeOn(ctx, s, key);
    if (!sc) state.SkipWithError(sc.error().message().c_str());
  }
  {
    std::lock_guard lk(mu);
    stop = true;
  }
  cv.notify_one();
  client.join();
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(Handshake)->UseRealTime();

}  // namespace
}  // namespace zvt::transport

BENCHMARK_MAIN();
