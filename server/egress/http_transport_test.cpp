#include "server/egress/http_transport.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "server/egress/upstream.hpp"

namespace zvt::egress {
namespace {

// A connection that answers with `answer` and counts the reads made of it.
struct ScriptedStream final : Stream {
  std::string answer;
  size_t off = 0;
  int* reads;
  ScriptedStream(std::string a, int* r) : answer(std::move(a)), reads(r) {}
  base::Result<size_t> read(char* p, size_t n) override {
    ++*reads;
    size_t k = std::min(n, answer.size() - off);
    std::memcpy(p, answer.data() + off, k);
    off += k;
    return k;
  }
  base::Status write(std::string_view) override { return base::Ok(); }
  base::Status wait_readable() override { return base::Ok(); }
  void close() override {}
  void set_deadline(std::optional<Clock::time_point>) override {}
};

TEST(HttpTransport, ALargeBodyIsReadInLargeReads) {
  constexpr size_t kBody = 4 << 20;
  int reads = 0;
  HttpTransportOptions o;
  o.direct_dial = [&](const base::Context&, std::string_view) -> base::Result<StreamPtr> {
    return StreamPtr(std::make_unique<ScriptedStream>(
        "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kBody) + "\r\n\r\n" + std::string(kBody, 'x'), &reads));
  };
  auto t = make_http_transport(std::nullopt, o);
  HttpRequest req;
  req.method = "GET";
  req.url = "http://127.0.0.1:9/big";
  auto resp = t->RoundTrip(base::Context::Background(), req);
  ASSERT_TRUE(resp) << resp.error().message();
  std::vector<char> chunk(32 * 1024);
  size_t total = 0;
  for (;;) {
    auto n = (*resp)->read(chunk.data(), chunk.size());
    ASSERT_TRUE(n) << n.error().message();
    if (*n == 0) break;
    total += *n;
  }
  EXPECT_EQ(total, kBody);
  // 512-byte reads would be 8,192 of them.
  EXPECT_LT(reads, 300) << "reads of the connection for " << kBody << " bytes";
}

}  // namespace
}  // namespace zvt::egress
