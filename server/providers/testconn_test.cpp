/*
 * Checks what TestConnection sends to a provider and how it sorts the answer into a status, a
 * message and an HTTP code. Most tests start an HttpFake with a canned answer, go through run with
 * a fixed key, then read the result and, where the request matters, the requests the fake
 * recorded. Two tests open raw sockets instead, one for a hand-written redirect and one to find a
 * port with no listener. MaskKey is also tested directly, since provider messages may quote the
 * key.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "base/strings.hpp"
#include "server/providers/providers.hpp"
#include "testing/httpfake/http_fake.hpp"

namespace zvt::providers {
namespace {

namespace json = boost::json;
using testing::HttpFake;
using testing::HttpRequest;
using testing::HttpResponse;

constexpr const char* kKey = "sk-live-0123456789abcdefXYZ";

// Callers vary the address, the auth variable and the model; the key is fixed. The empty last
// argument leaves the client version to TestConnection, which then reports 2.1.286 in the user
// agent.
protocol::ProviderTestResult run(const std::string& base, std::string_view auth = "ANTHROPIC_AUTH_TOKEN",
                                 std::string_view model = "glm-4.7") {
  return TestConnection(base::Context::Background(), base, auth, kKey, model, "");
}

TEST(TestConnectionTest, SendsOneTokenRequest) {
  HttpFake fake([](const HttpRequest&) { return HttpResponse{200, R"({"id":"msg_1"})", "application/json"}; });
  // Both inputs carry something that must be dropped: the base's trailing slash, so the path has
  // no double slash before v1/messages, and the model's [1M] suffix, so glm-4.7[1M] is sent and
  // reported as glm-4.7.
  auto r = run(fake.url() + "/api/anthropic/", "ANTHROPIC_AUTH_TOKEN", "glm-4.7[1M]");
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.status, "ok");
  EXPECT_EQ(r.httpStatus, 200);
  EXPECT_EQ(r.model, "glm-4.7");
  EXPECT_EQ(r.message, "");
  auto reqs = fake.requests();
  ASSERT_EQ(reqs.size(), 1u);
  const HttpRequest& q = reqs[0];
  EXPECT_EQ(q.method, "POST");
  EXPECT_EQ(q.target, "/api/anthropic/v1/messages");
  EXPECT_EQ(q.headers.at("anthropic-version"), "2023-06-01");
  EXPECT_EQ(q.headers.at("content-type"), "application/json");
  EXPECT_EQ(q.headers.at("user-agent"), "claude-cli/2.1.286 (external, cli)");
  EXPECT_EQ(q.headers.at("authorization"), std::string("Bearer ") + kKey);
  // A key travels in one header only, chosen by the auth variable, so each half of the test also
  // asserts that the other header is absent.
  EXPECT_FALSE(q.headers.contains("x-api-key"));
  json::value body = json::parse(q.body);
  EXPECT_EQ(body.at("model").as_string(), "glm-4.7");
  EXPECT_EQ(body.at("max_tokens").as_int64(), 1);
  EXPECT_EQ(body.at("messages").at(0).at("role").as_string(), "user");
  EXPECT_EQ(body.at("messages").at(0).at("content").as_string(), "ping");

  // The API-key variable goes as x-api-key; a version given is used.
  auto r2 = TestConnection(base::Context::Background(), fake.url(), "ANTHROPIC_API_KEY", kKey, "m", "9.9.9");
  EXPECT_TRUE(r2.ok);
  auto q2 = fake.requests().back();
  EXPECT_EQ(q2.headers.at("x-api-key"), kKey);
  EXPECT_FALSE(q2.headers.contains("authorization"));
  EXPECT_EQ(q2.headers.at("user-agent"), "claude-cli/9.9.9 (external, cli)");
}

TEST(TestConnectionTest, StatusClassesAndMessages) {
  // The rows pin two rules. A 400 or 404 is badModel only when its message mentions "model" in any
  // letter case, else plain error. The message comes from error.message, a string error, a
  // top-level message or the trimmed raw body, in whichever form the answer has; an empty 500
  // gives "HTTP 500", while a success such as 204 leaves it empty.
  struct Case {
    int status;
    std::string body;
    const char* want;
    const char* message;
  } cases[] = {
      {204, "", "ok", ""},
      {401, R"({"error":{"type":"auth","message":"invalid x-api-key"}})", "badKey", "invalid x-api-key"},
      {403, R"({"error":"forbidden"})", "badKey", "forbidden"},
      {429, R"({"message":"slow down"})", "rateLimited", "slow down"},
      {400, R"({"error":{"message":"Unknown Model glm-9"}})", "badModel", "Unknown Model glm-9"},
      {404, "  no such MODEL here  ", "badModel", "no such MODEL here"},
      {404, "not found", "error", "not found"},
      {400, R"({"error":{"message":"bad request"}})", "error", "bad request"},
      {500, "", "error", "HTTP 500"},
      {302, "moved", "error", "moved"},
  };
  for (auto& c : cases) {
    // A new fake for each row keeps the answers apart. The handler refers to c, which outlives the
    // fake because both belong to this iteration.
    HttpFake fake([&](const HttpRequest&) { return HttpResponse{c.status, c.body, "application/json"}; });
    auto r = run(fake.url());
    EXPECT_EQ(r.status, c.want) << c.status << " " << c.body;
    // want is a C string, so it is wrapped in std::string to compare text rather than pointers.
    EXPECT_EQ(r.ok, std::string(c.want) == "ok");
    EXPECT_EQ(r.httpStatus, c.status);
    EXPECT_EQ(r.message, c.message) << c.status;
  }
}

TEST(TestConnectionTest, KeyNeverShows) {
  // The answer quotes the 27-byte key three ways: whole, its first 10 bytes (sk-live-01) and
  // everything from byte 12 on (456789abcdefXYZ). Each must turn into the same four dots, so a
  // partial quote is hidden as well as a full one.
  std::string echo = std::string(R"({"error":{"message":"key )") + kKey + " rejected; prefix " +
                     std::string(kKey).substr(0, 10) + " and tail " + std::string(kKey).substr(12) + R"("}})";
  HttpFake fake([&](const HttpRequest&) { return HttpResponse{401, echo, "application/json"}; });
  auto r = run(fake.url());
  EXPECT_EQ(r.status, "badKey");
  EXPECT_EQ(r.message.find("0123456789"), std::string::npos) << r.message;
  EXPECT_EQ(r.message.find("abcdefXY"), std::string::npos) << r.message;
  EXPECT_EQ(r.message, "key •••• rejected; prefix •••• and tail ••••") << r.message;

  // Pieces shorter than 8 bytes stay; a short key is hidden whole.
  EXPECT_EQ(MaskKey("id sk-live ok", kKey), "id sk-live ok");
  // A 6-byte key is below the 8-byte limit for pieces, so this shows that the limit does not
  // exempt a complete key.
  EXPECT_EQ(MaskKey("short abc123 key", "abc123"), "short •••• key");
}

TEST(TestConnectionTest, LongMessagesAreCut) {
  std::string body(100 * 1024, 'x');
  HttpFake fake([&](const HttpRequest&) { return HttpResponse{500, body, "text/plain"}; });
  auto r = run(fake.url());
  EXPECT_EQ(r.status, "error");
  EXPECT_EQ(r.httpStatus, 500);
  // The limit counts characters, not bytes: 299 x's plus the one-character ellipsis make 300,
  // although the ellipsis takes three bytes in UTF-8.
  EXPECT_EQ(base::rune_count(r.message), 300u);
  EXPECT_TRUE(r.message.ends_with("…"));
  EXPECT_EQ(r.message.substr(0, 299), std::string(299, 'x'));
}

// A listener that answers every request with a redirect to a second one.
TEST(TestConnectionTest, RedirectIsNotFollowed) {
  HttpFake target([](const HttpRequest&) { return HttpResponse{200, "{}", "application/json"}; });
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Zero-initialising leaves sin_port at 0, which asks the kernel for a free port; getsockname
  // then reads back the one it chose.
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(::listen(fd, 4), 0);
  socklen_t len = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  int port = ntohs(sa.sin_port);
  // The thread takes one connection and ends, so the join below returns once run has connected.
  // The redirect address is captured by value and needs nothing from the test's stack.
  std::thread t([fd, loc = target.url() + "/v1/messages"] {
    int c = ::accept(fd, nullptr, nullptr);
    if (c < 0) return;
    char buf[4096];
    (void)::recv(c, buf, sizeof buf, 0);
    // A zero Content-Length together with Connection: close marks the answer as complete, so the
    // client has no body to wait for.
    std::string resp = "HTTP/1.1 302 Found\r\nLocation: " + loc +
                       "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    (void)!::send(c, resp.data(), resp.size(), MSG_NOSIGNAL);
    ::close(c);
  });
  auto r = run("http://127.0.0.1:" + std::to_string(port));
  t.join();
  ::close(fd);
  EXPECT_EQ(r.status, "error");
  EXPECT_EQ(r.httpStatus, 302);
  // A followed redirect would have reached the target and come back as 200 and ok; an empty
  // request list proves that the key was not sent on to a second address.
  EXPECT_TRUE(target.requests().empty());
}

TEST(TestConnectionTest, UnreachableAndUnbuildable) {
  // A port nobody listens on.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The socket is bound to a kernel-chosen port but never listens, and it is closed before the
  // test connects, so the connection finds no listener there.
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  socklen_t len = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  int port = ntohs(sa.sin_port);
  ::close(fd);
  auto r = run("http://127.0.0.1:" + std::to_string(port));
  EXPECT_EQ(r.status, "unreachable");
  EXPECT_FALSE(r.ok);
  // With no HTTP answer the code stays 0, which sets this case apart from an error status sent by
  // a provider.
  EXPECT_EQ(r.httpStatus, 0);
  EXPECT_FALSE(r.message.empty());

  // A key with a line break could add a header of its own to the request. The expected status is
  // error, not the unreachable of a failed connection, and the zero latency goes with a request
  // that was not made. The unsupported scheme below ends the same way.
  auto bad = TestConnection(base::Context::Background(), "http://127.0.0.1:1", "ANTHROPIC_AUTH_TOKEN",
                            "key\r\nX-Injected: 1", "m", "");
  EXPECT_EQ(bad.status, "error");
  EXPECT_EQ(bad.latencyMs, 0);
  auto scheme = run("gopher://127.0.0.1:1");
  EXPECT_EQ(scheme.status, "error");
  EXPECT_EQ(scheme.latencyMs, 0);
}

}  // namespace
}  // namespace zvt::providers
