#include "server/vm/fetch.hpp"

#include <mutex>
#include <thread>

#include "base/strings.hpp"
#include "server/vm/vm.hpp"
#include "server/vm/vm_fixture.hpp"
#include "testing/httpfake/http_fake.hpp"

namespace zvt::vm {
namespace {

using testing::HttpFake;
using testing::HttpRequest;
using testing::HttpResponse;
using namespace testutil;

// The file every mirror serves, big enough for several copy buffers.
std::string payload() {
  std::string s;
  for (int i = 0; s.size() < (600 << 10); ++i) s += std::to_string(i) + ",";
  return s;
}

// Bytes from a Range header's "bytes=N-", or 0.
size_t rangeStart(const HttpRequest& r) {
  auto it = r.headers.find("range");
  if (it == r.headers.end()) return 0;
  return std::stoul(it->second.substr(6));
}

// A mirror that honours ranges.
HttpResponse serveRange(const HttpRequest& r, const std::string& data) {
  const size_t from = rangeStart(r);
  if (from == 0) return {200, data, "application/octet-stream"};
  return {206, data.substr(from), "application/octet-stream"};
}

class Fetch : public TempDirTest {
 protected:
  std::string data = payload();
  std::string sum = sha256Hex(data);
  int64_t size = static_cast<int64_t>(data.size());
  std::string dest() const { return path("cache/img"); }
  std::string part() const { return dest() + ".part"; }

  base::Status fetch(const std::vector<std::string>& mirrors, const base::Context& ctx = base::Context::Background(),
                     const Progress& progress = nullptr) {
    return fetchFrom(ctx, mirrors, dest(), nullptr, "img", sum, size, progress);
  }
};

TEST_F(Fetch, DoneOrCompleteFilesNeedNoRequest) {
  HttpFake m([&](const HttpRequest& r) { return serveRange(r, data); });
  // A verified destination.
  spit(dest(), data);
  ASSERT_TRUE(fetch({m.url() + "/"}));
  // A partial file of full length is verified and moved into place.
  std::filesystem::remove(dest());
  spit(part(), data);
  ASSERT_TRUE(fetch({m.url() + "/"}));
  EXPECT_EQ(slurp(dest()), data);
  EXPECT_FALSE(exists(part()));
  EXPECT_TRUE(m.requests().empty());
}

TEST_F(Fetch, PartialFilesResumeOrRestart) {
  struct Case {
    const char* name;
    std::string part;  // held before the download
    bool honoursRange;
    std::string wantRange;  // the request's Range header, "" for none
  };
  const Case cases[] = {
      {"resumed", data.substr(0, 1000), true, "bytes=1000-"},
      {"longer than the file", data + "xyz", true, ""},
      {"200 to a range", std::string(1000, 'x'), false, "bytes=1000-"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(dest());
    spit(part(), c.part);
    HttpFake m([&](const HttpRequest& r) {
      return c.honoursRange ? serveRange(r, data) : HttpResponse{200, data, "application/octet-stream"};
    });
    ASSERT_TRUE(fetch({m.url() + "/"}));
    EXPECT_EQ(slurp(dest()), data);
    EXPECT_FALSE(exists(part()));
    ASSERT_EQ(m.requests().size(), 1u);
    auto h = m.requests()[0].headers;
    EXPECT_EQ(h.count("range") ? h["range"] : "", c.wantRange);
    EXPECT_EQ(m.requests()[0].target, "/img");
  }
}

TEST_F(Fetch, MirrorsInTurn) {
  // Too many bytes, then a 404: each mirror is left after one request.
  HttpFake big([&](const HttpRequest&) { return HttpResponse{200, data + "extra", "application/octet-stream"}; });
  HttpFake missing([&](const HttpRequest&) { return HttpResponse{404, "no"}; });
  HttpFake good([&](const HttpRequest& r) { return serveRange(r, data); });
  ASSERT_TRUE(fetch({big.url() + "/", missing.url() + "/", good.url() + "/"}));
  EXPECT_EQ(slurp(dest()), data);
  EXPECT_EQ(big.requests().size(), 1u);
  EXPECT_EQ(missing.requests().size(), 1u);
  EXPECT_EQ(good.requests().size(), 1u);

  std::filesystem::remove(dest());
  auto st = fetch({big.url() + "/"});
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message().find("the file is larger than expected"), std::string::npos) << st.error().message();
  EXPECT_FALSE(exists(part()));
}

TEST_F(Fetch, ServerErrorsTwiceOnEachMirrorAndTheFirstHostIsNamed) {
  HttpFake a([](const HttpRequest&) { return HttpResponse{503, "busy"}; });
  HttpFake b([](const HttpRequest&) { return HttpResponse{503, "busy"}; });
  auto st = fetch({a.url() + "/", "http://localhost:" + std::to_string(b.port()) + "/"});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "127.0.0.1: HTTP 503");
  EXPECT_EQ(a.requests().size(), 2u);
  EXPECT_EQ(b.requests().size(), 2u);
  EXPECT_EQ(netDetail(st.error()), "127.0.0.1: HTTP 503");
}

TEST_F(Fetch, ShortBodiesRetryAndStallsEnd) {
  fetchTuning().stall = std::chrono::milliseconds(300);
  fetchTuning().stallCheck = std::chrono::milliseconds(50);
  // A body cut short is resumed on the same mirror.
  {
    HttpFake m([&](const HttpRequest& r) {
      if (rangeStart(r) == 0) {
        HttpResponse res{200, data.substr(0, 5000), "application/octet-stream"};
        res.declared_length = data.size();
        return res;
      }
      return serveRange(r, data);
    });
    ASSERT_TRUE(fetch({m.url() + "/"}));
    EXPECT_EQ(slurp(dest()), data);
    ASSERT_EQ(m.requests().size(), 2u);
    EXPECT_EQ(m.requests()[1].headers["range"], "bytes=5000-");
  }
  // Silence after some bytes is retried once more; silence again ends the mirror.
  std::filesystem::remove(dest());
  std::filesystem::remove(part());
  HttpFake quiet([&](const HttpRequest& r) {
    HttpResponse res{rangeStart(r) == 0 ? 200 : 206, rangeStart(r) == 0 ? data.substr(0, 10) : "",
                     "application/octet-stream"};
    res.declared_length = data.size() - rangeStart(r);
    res.hold_ms = 5000;
    return res;
  });
  auto st = fetch({quiet.url() + "/"});
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message().find("the download stalled"), std::string::npos) << st.error().message();
  ASSERT_EQ(quiet.requests().size(), 2u);
  EXPECT_EQ(quiet.requests()[1].headers["range"], "bytes=10-");
  EXPECT_EQ(slurp(part()), data.substr(0, 10));
}

TEST_F(Fetch, TheDirectClientGivesUpOnAServerThatNeverAnswers) {
  fetchTuning().headerTimeout = std::chrono::milliseconds(200);
  std::atomic<bool> over{false};
  HttpFake mute([&](const HttpRequest&) {
    // Silent until the client has given up, however slow the machine.
    for (int i = 0; i < 1000 && !over; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return HttpResponse{200, data};
  });
  auto st = fetch({mute.url() + "/"});
  over = true;
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().is(ErrHTTPRequest)) << st.error().message();
  EXPECT_FALSE(exists(dest()));
}

TEST_F(Fetch, AMismatchDeletesThePartialFile) {
  std::string other = data;
  other[100] ^= 1;
  HttpFake wrong([&](const HttpRequest& r) { return serveRange(r, other); });
  HttpFake missing([](const HttpRequest&) { return HttpResponse{404, "no"}; });
  auto st = fetch({wrong.url() + "/", missing.url() + "/"});
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().is(errChecksumMismatch)) << st.error().message();
  EXPECT_FALSE(exists(part()));
  EXPECT_FALSE(exists(dest()));
  // A destination of the right size and another digest is replaced.
  spit(dest(), other);
  HttpFake good([&](const HttpRequest& r) { return serveRange(r, data); });
  ASSERT_TRUE(fetch({good.url() + "/"}));
  EXPECT_EQ(slurp(dest()), data);
}

TEST_F(Fetch, ACancelKeepsThePartialFileForTheNextCall) {
  fetchTuning().progressEvery = std::chrono::milliseconds(0);
  std::atomic<bool> cut{true};
  HttpFake m([&](const HttpRequest& r) {
    if (cut) {
      HttpResponse res{200, data.substr(0, 300 << 10), "application/octet-stream"};
      res.declared_length = data.size();
      res.hold_ms = 5000;
      return res;
    }
    return serveRange(r, data);
  });
  auto [ctx, cancel] = base::Context::Background().with_cancel();
  auto st = fetch({m.url() + "/"}, ctx, [&](int64_t done, int64_t) {
    if (done > 0) cancel();
  });
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().is(base::ErrCanceled)) << st.error().message();
  const auto held = std::filesystem::file_size(part());
  ASSERT_GT(held, 0u);
  EXPECT_EQ(m.requests().size(), 1u);

  cut = false;
  std::vector<std::pair<int64_t, int64_t>> notes;
  ASSERT_TRUE(fetch({m.url() + "/"}, base::Context::Background(), [&](int64_t d, int64_t t) { notes.emplace_back(d, t); }));
  EXPECT_EQ(slurp(dest()), data);
  ASSERT_EQ(m.requests().size(), 2u);
  EXPECT_EQ(m.requests()[1].headers["range"], "bytes=" + std::to_string(held) + "-");
  ASSERT_FALSE(notes.empty());
  EXPECT_EQ(notes.back(), std::make_pair(size, size));
}

TEST_F(Fetch, WithoutAPinNothingIsRequested) {
  HttpFake m([&](const HttpRequest& r) { return serveRange(r, data); });
  auto st = fetchFrom(base::Context::Background(), {m.url() + "/"}, dest(), nullptr, "dir/disk.img", "", size, nullptr);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "no pinned digest for disk.img");
  EXPECT_TRUE(m.requests().empty());
}

TEST_F(Fetch, AGivenTransportCarriesTheRequests) {
  HttpFake m([&](const HttpRequest& r) { return serveRange(r, data); });
  auto tr = egress::make_http_transport(std::nullopt);
  ASSERT_TRUE(fetchFrom(base::Context::Background(), {m.url() + "/"}, dest(), tr, "img", sum, size, nullptr));
  EXPECT_EQ(slurp(dest()), data);
}

TEST_F(Fetch, UnreachableMirrorsGiveTheHostAndTheCause) {
  int port;
  {
    HttpFake gone([](const HttpRequest&) { return HttpResponse{}; });
    port = gone.port();
  }
  auto st = fetch({"http://127.0.0.1:" + std::to_string(port) + "/"});
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().is(ErrHTTPRequest)) << st.error().message();
  const std::string d = netDetail(st.error());
  EXPECT_TRUE(d.starts_with("127.0.0.1: ")) << d;
  EXPECT_EQ(d.find("Get "), std::string::npos) << d;
  EXPECT_EQ(netDetail(base::Error("plain")), "plain");
}

TEST_F(Fetch, HashingAndHosts) {
  spit(path("f"), "abc");
  EXPECT_EQ(*sha256File(base::Context::Background(), path("f")),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  auto [ctx, cancel] = base::Context::Background().with_cancel();
  cancel();
  EXPECT_FALSE(sha256File(ctx, path("f")));
  EXPECT_FALSE(sha256File(base::Context::Background(), path("missing")));

  const std::pair<const char*, const char*> hosts[] = {
      {"http://example.test:8080/a/", "example.test"}, {"https://[::1]/x", "::1"}, {"not a url", "?"}, {"file:///x", "?"}};
  for (auto [url, host] : hosts) EXPECT_EQ(mirrorHost(url), host) << url;
}

TEST(Settings, TestsStandInForTheBuildsPins) {
  ::setenv("ORVANE_VM_IMAGE_BASE", " http://127.0.0.1:1/a ,, http://127.0.0.1:2/b/ ", 1);
  ::setenv("ORVANE_VM_IMAGE_SHA256", "ab", 1);
  ::setenv("ORVANE_VM_IMAGE_SIZE", "42", 1);
  EXPECT_EQ(imageMirrors(), (std::vector<std::string>{"http://127.0.0.1:1/a/", "http://127.0.0.1:2/b/"}));
  auto t = baseImages();
  ASSERT_TRUE(t.count("amd64") && t.count("arm64"));
  EXPECT_EQ(t["amd64"].File, "ubuntu-24.04-server-cloudimg-amd64.img");
  EXPECT_EQ(t["arm64"].Release, "release-20260705");
  EXPECT_EQ(t["amd64"].SHA256, "ab");
  EXPECT_EQ(t["arm64"].Size, 42);
  ::unsetenv("ORVANE_VM_IMAGE_BASE");
  ::unsetenv("ORVANE_VM_IMAGE_SHA256");
  ::unsetenv("ORVANE_VM_IMAGE_SIZE");
  // This build pins nothing.
  EXPECT_TRUE(imageMirrors().empty());
  EXPECT_EQ(baseImages()["amd64"].SHA256, "");
  EXPECT_EQ(builtinGuestMirror(), "");
}

}  // namespace
}  // namespace zvt::vm
