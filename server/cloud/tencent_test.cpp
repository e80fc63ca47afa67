// The client against the vendor's stand-in on 127.0.0.1.
#include <unistd.h>

#include <cstdio>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "base/process.hpp"
#include "server/cloud/tencent.hpp"
#include "testing/tcfake/tc_fake.hpp"

namespace zvt::cloud {
namespace {

namespace json = boost::json;

constexpr const char* kKeyId = "AKIDTESTKEY";
// A long, distinctive text, because TheSecretNeverShowsInAnError looks for it as a substring of
// the error messages.
constexpr const char* kSecret = "sEcReT-not-to-be-seen-0123456789";

class StandIn : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto f = testing::TcFake::Start(kKeyId, kSecret);
    // The fake outlives this function through a raw static pointer, which TearDownTestSuite
    // deletes. If the start fails, the assertion returns first and the pointer stays null.
    ASSERT_TRUE(f) << f.error().message();
    fake_ = f->release();
  }
  static void TearDownTestSuite() {
    delete fake_;
    fake_ = nullptr;
  }

  // The client leaves HTTP and Now empty, so the tests run on the default transport and the system
  // clock unless they set their own.
  Tencent client(Credentials cred = {kKeyId, kSecret}) const {
    Tencent t;
    t.Cred = std::move(cred);
    t.URL = [url = fake_->url()](std::string_view) { return url; };
    return t;
  }
  void rules(const std::string& json) { ASSERT_TRUE(fake_->SetRules(json)); }
  json::array requests() {
    auto log = fake_->Log();
    EXPECT_TRUE(log) << log.error().message();
    if (!log) return {};
    // A log of another shape makes the parser's accessors throw, which the test framework reports
    // as a failure of the running test.
    return json::parse(*log).as_object().at("requests").as_array();
  }

  static testing::TcFake* fake_;
};
testing::TcFake* StandIn::fake_ = nullptr;

// Anything but a string, such as the null logged for an absent region, becomes empty, so a
// mismatch shows as a failed comparison and not as an exception.
std::string str(const json::value& v) { return v.is_string() ? std::string(v.as_string()) : std::string(); }

TEST_F(StandIn, SignedHeadersAsTheVendorReadsThem) {
  // The rule names one action, so the DescribeRegions call below falls through to the default
  // reply while DescribeInstances gets the scripted one.
  rules(R"([{"action":"DescribeInstances","replies":[{"body":"{\"Response\":{\"TotalCount\":0}}"}]}])");
  Tencent t = client();
  auto none = t.Call(base::Context::Background(), "cvm", "2017-03-12", "DescribeRegions", "");
  ASSERT_TRUE(none) << none.error().text();
  // Call returns the inner object alone: the {"Response": ...} wrapper is already taken off.
  EXPECT_EQ(*none, R"({"RequestId":"r"})");
  Params p = [](base::JsonWriter& w) {
    w.begin_object();
    w.field("Limit", 100);
    w.end_object();
    return base::Ok();
  };
  auto with = t.Call(base::Context::Background(), "cvm", "2017-03-12", "DescribeInstances", "ap-tokyo", p);
  ASSERT_TRUE(with) << with.error().text();
  EXPECT_EQ(*with, R"({"TotalCount":0})");

  auto reqs = requests();
  // A fatal check, since reqs[0] and reqs[1] are indexed below.
  ASSERT_EQ(reqs.size(), 2u);
  for (const auto& r : reqs) {
    const auto& o = r.as_object();
    EXPECT_TRUE(o.at("verified").as_bool()) << str(o.at("why"));
    EXPECT_EQ(str(o.at("host")), "cvm." + APIDomain());
    EXPECT_EQ(str(o.at("version")), "2017-03-12");
  }
  const auto& first = reqs[0].as_object();
  EXPECT_EQ(str(first.at("body")), "{}");
  EXPECT_TRUE(first.at("region").is_null());
  auto names = [](const json::object& o) {
    std::vector<std::string> out;
    for (const auto& n : o.at("header_names").as_array()) out.push_back(str(n));
    return out;
  };
  // Our headers and nothing else but the body's length; no region header at all without a region.
  std::vector<std::string> want = {"authorization", "content-length", "content-type", "host",
                                   "x-tc-action",   "x-tc-timestamp", "x-tc-version"};
  // The comparison is by order too: the log gives the names in lower case and alphabetically, and
  // the expected list is written the same way.
  EXPECT_EQ(names(first), want);

  const auto& second = reqs[1].as_object();
  // Index 5 lies between x-tc-action (4) and x-tc-timestamp (5 until now), which keeps the list
  // alphabetical.
  want.insert(want.begin() + 5, "x-tc-region");
  EXPECT_EQ(names(second), want);
  EXPECT_EQ(str(second.at("action")), "DescribeInstances");
  EXPECT_EQ(str(second.at("region")), "ap-tokyo");
  EXPECT_EQ(str(second.at("body")), R"({"Limit":100})");
}

TEST_F(StandIn, ClockAndSignatureAgree) {
  rules("[]");
  Tencent t = client();
  // 1700006400 is 19676 × 86400, the first second of a UTC day. The date in the signing scope has
  // just changed there, so a date taken from another clock or time zone could disagree with the
  // timestamp.
  t.Now = [] { return std::chrono::system_clock::time_point(std::chrono::seconds(1700006400)); };
  ASSERT_TRUE(t.Call(base::Context::Background(), "lighthouse", "2020-03-24", "DescribeRegions", ""));
  auto reqs = requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(str(reqs[0].as_object().at("timestamp")), "1700006400");
  EXPECT_TRUE(reqs[0].as_object().at("verified").as_bool()) << str(reqs[0].as_object().at("why"));
  EXPECT_EQ(str(reqs[0].as_object().at("host")), "lighthouse." + APIDomain());

  // The stand-in's own check does refuse a signature made with another secret.
  Tencent wrong = client({kKeyId, "another-secret"});
  ASSERT_TRUE(wrong.Call(base::Context::Background(), "lighthouse", "2020-03-24", "DescribeRegions", ""));
  reqs = requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_FALSE(reqs[1].as_object().at("verified").as_bool());
}

TEST_F(StandIn, RepliesDecodeByTheirBodyNotTheirStatus) {
  // When ok is set the call must succeed with exactly that JSON; otherwise it must fail with err.
  struct Case {
    std::string name;
    std::string reply;  // one scripted reply
    std::optional<std::string> ok;
    APIError err;
  };
  // 9437184 bytes is 9 MiB, one more than kMaxReplyBytes allows (8 << 20 = 8388608). The body
  // itself is a good Response, so only its size can make the call fail.
  const std::string big = R"({"status":200,"body":"{\"Response\":{\"RegionSet\":[]}}","size":9437184})";
  // A usable Response wins over a 500 status, while a reply without one becomes BadResponse with
  // the status in its message. Member names match in either case, and a missing message is left
  // empty. The redirect is refused although its body holds a Response; had it been followed to
  // port 1, the code would have been Network.
  const Case cases[] = {
      {"500 with a Response", R"({"status":500,"body":"{\"Response\":{\"RegionSet\":[]}}"})", R"({"RegionSet":[]})",
       {}},
      {"vendor error",
       R"({"status":200,"body":"{\"Response\":{\"Error\":{\"Code\":\"AuthFailure.SignatureFailure\",\"Message\":\"m\"}}}"})",
       std::nullopt, {"AuthFailure.SignatureFailure", "m"}},
      {"lower-case members", R"({"status":400,"body":"{\"response\":{\"error\":{\"code\":\"LimitExceeded\"}}}"})",
       std::nullopt, {"LimitExceeded", ""}},
      {"larger than the cap", big, std::nullopt, {"BadResponse", "HTTP 200"}},
      {"not JSON", R"({"status":502,"body":"<html>bad gateway</html>"})", std::nullopt, {"BadResponse", "HTTP 502"}},
      {"no Response", R"({"status":200,"body":"{\"Other\":{}}"})", std::nullopt, {"BadResponse", "HTTP 200"}},
      {"Response not an object", R"({"status":200,"body":"{\"Response\":[1]}"})", std::nullopt,
       {"BadResponse", "HTTP 200"}},
      {"redirect", R"({"status":302,"headers":{"Location":"http://127.0.0.1:1/elsewhere"},"body":"{\"Response\":{}}"})",
       std::nullopt, {"BadResponse", "HTTP 302"}},
  };
  Tencent t = client();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The rule names no action, so it applies to whichever call comes.
    rules("[{\"replies\":[" + c.reply + "]}]");
    auto got = t.Call(base::Context::Background(), "cvm", "2017-03-12", "DescribeRegions", "");
    if (c.ok) {
      ASSERT_TRUE(got) << got.error().text();
      EXPECT_EQ(*got, *c.ok);
    } else {
      ASSERT_FALSE(got);
      // A refusal for the user or an ended scan has no APIError, so the pointer is checked before
      // it is read.
      ASSERT_NE(got.error().api(), nullptr);
      EXPECT_EQ(*got.error().api(), c.err);
    }
    // Only a network failure is tried again; a redirect is not followed.
    EXPECT_EQ(requests().size(), 1u);
  }
}

TEST_F(StandIn, ANetworkFailureIsTriedOnceOnTheRegionalHost) {
  Tencent t = client();
  std::vector<std::string> asked;  // the hosts the URL function was given
  // The hook sees the host of each attempt before anything is sent, so the order of attempts is
  // recorded even when a connection is dropped.
  t.URL = [&asked, url = fake_->url()](std::string_view host) {
    asked.emplace_back(host);
    return url;
  };
  // The first connection dropped: the second attempt, on the regional host, answers.
  rules(R"([{"replies":[{"drop":true},{"body":"{\"Response\":{\"RegionSet\":[]}}"}]}])");
  auto got = t.Call(base::Context::Background(), "cvm", "2017-03-12", "DescribeRegions", "");
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(asked, (std::vector<std::string>{"cvm." + APIDomain(), "cvm.ap-guangzhou." + APIDomain()}));
  auto reqs = requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(str(reqs[0].as_object().at("host")), "cvm." + APIDomain());
  EXPECT_EQ(str(reqs[1].as_object().at("host")), "cvm.ap-guangzhou." + APIDomain());
  // The host is part of the signed request, so the second attempt has to be signed anew; the first
  // attempt's signature would not verify here.
  EXPECT_TRUE(reqs[1].as_object().at("verified").as_bool());

  // Both dropped: the second failure is final, never a third attempt.
  rules(R"([{"replies":[{"drop":true}]}])");
  got = t.Call(base::Context::Background(), "cvm", "2017-03-12", "DescribeRegions", "");
  ASSERT_FALSE(got);
  ASSERT_NE(got.error().api(), nullptr);
  EXPECT_EQ(got.error().api()->Code, "Network");
  EXPECT_FALSE(got.error().api()->Message.empty());
  EXPECT_EQ(requests().size(), 2u);
}

TEST_F(StandIn, AnEndedContextStopsTheCallAndTheRetry) {
  Tencent t = client();
  // Already done: nothing is sent.
  {
    rules("[]");
    auto [ctx, cancel] = base::Context::Background().with_cancel();
    // Cancelled before the call, so the failure carries the context's own words and the log stays
    // empty.
    cancel();
    auto got = t.Call(ctx, "cvm", "2017-03-12", "DescribeRegions", "");
    ASSERT_FALSE(got);
    EXPECT_EQ(*got.error().api(), (APIError{"Network", "context canceled"}));
    EXPECT_EQ(requests().size(), 0u);
  }
  // Ended while the vendor is slow: the transfer stops and is not tried again.
  {
    rules(R"([{"replies":[{"delay_ms":3000}]}])");
    // The 150 ms limit falls well inside the 3000 ms delay: the request has arrived and is logged,
    // but the reply has not come. A Network failure would normally bring a second attempt, and the
    // count of one shows that an ended context prevents it.
    auto [ctx, cancel] = base::Context::Background().with_timeout(std::chrono::milliseconds(150));
    auto got = t.Call(ctx, "cvm", "2017-03-12", "DescribeRegions", "");
    ASSERT_FALSE(got);
    EXPECT_EQ(*got.error().api(), (APIError{"Network", "context deadline exceeded"}));
    EXPECT_EQ(requests().size(), 1u);
  }
}

TEST_F(StandIn, NoKeyNoRequest) {
  rules("[]");
  // Either half missing is enough to refuse the call, before any connection is made.
  for (const Credentials& cred : {Credentials{kKeyId, ""}, Credentials{"", kSecret}}) {
    auto got = client(cred).Call(base::Context::Background(), "cvm", "2017-03-12", "DescribeRegions", "");
    ASSERT_FALSE(got);
    EXPECT_EQ(*got.error().api(), (APIError{"NoCredentials", ""}));
  }
  EXPECT_EQ(requests().size(), 0u);
}

TEST_F(StandIn, TheSecretNeverShowsInAnError) {
  // Whatever goes wrong, the error text holds neither the secret nor the signature.
  const char* replies[] = {R"({"drop":true})", R"({"status":302,"body":""})", R"({"status":200,"body":"{"})"};
  // The three replies reach different error paths: a network failure after both attempts, a
  // refused redirect, and a body cut off in the middle of its JSON.
  Tencent t = client();
  for (const char* reply : replies) {
    rules(std::string("[{\"replies\":[") + reply + "]}]");
    auto got = t.Call(base::Context::Background(), "cvm", "2017-03-12", "DescribeRegions", "ap-tokyo");
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text().find(kSecret), std::string::npos) << got.error().text();
    EXPECT_EQ(got.error().text().find("Signature="), std::string::npos) << got.error().text();
  }
}

TEST_F(StandIn, AParamsEncodingFailureIsABadResponse) {
  rules("[]");
  Params bad = [](base::JsonWriter&) { return base::Status(base::Failf("json: unsupported value: NaN")); };
  auto got = client().Call(base::Context::Background(), "cvm", "2017-03-12", "DescribeInstances", "ap-tokyo", bad);
  ASSERT_FALSE(got);
  EXPECT_EQ(*got.error().api(), (APIError{"BadResponse", "json: unsupported value: NaN"}));
  EXPECT_EQ(requests().size(), 0u);
}

TEST_F(StandIn, AHeaderValueWithALineBreakIsRefused) {
  rules("[]");
  // The region becomes the X-TC-Region header, where a line break would end the header and begin
  // another. The value is refused before sending, under the Network code, and the message names
  // the header.
  auto got = client().Call(base::Context::Background(), "cvm", "2017-03-12", "DescribeInstances",
                           "ap-tokyo\r\nX-Injected: 1");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().api()->Code, "Network");
  EXPECT_NE(got.error().api()->Message.find("invalid header field value for \"X-TC-Region\""), std::string::npos)
      << got.error().text();
  EXPECT_EQ(requests().size(), 0u);
}

TEST_F(StandIn, ALoopbackCallTakesNoProxy) {
  rules("[]");
  // A proxy that nothing answers: the call would fail if it went through it.
  for (const char* name : {"http_proxy", "ALL_PROXY"}) setenv(name, "http://127.0.0.1:9", 1);
  auto got = client().Call(base::Context::Background(), "cvm", "2017-03-12", "DescribeRegions", "");
  // The variables belong to the whole process, so they are removed before the first assertion: a
  // fatal one returns at once and would leave them set for later tests.
  for (const char* name : {"http_proxy", "ALL_PROXY"}) unsetenv(name);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(requests().size(), 1u);
}

}  // namespace
}  // namespace zvt::cloud

namespace zvt::cloud {
namespace {

TEST(DefaultHTTP, RefusesACertificateItCannotVerify) {
  // mkdtemp writes the chosen name over the X's, so this must be a writable array and not a
  // pointer to a literal.
  char tmpl[] = "/tmp/zvt-cloud-tls-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  std::string dir = tmpl, cert = dir + "/cert.pem", key = dir + "/key.pem";
  base::ProcessSpec gen;
  gen.argv = {"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=127.0.0.1",
              "-addext", "subjectAltName=IP:127.0.0.1", "-days", "1", "-keyout", key, "-out", cert};
  gen.out = base::Stdio::Null;
  gen.err = base::Stdio::Null;
  auto made = base::run_process(base::Context::Background(), gen);
  ASSERT_TRUE(made && made->status.ok());

  auto fake = testing::TcFake::Start(kKeyId, kSecret, cert, key);
  ASSERT_TRUE(fake) << fake.error().message();
  Tencent t;
  t.Cred = {kKeyId, kSecret};
  t.URL = [url = (*fake)->url()](std::string_view) { return url; };
  auto got = t.Call(base::Context::Background(), "cvm", "2017-03-12", "DescribeRegions", "");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().api()->Code, "Network");
  EXPECT_NE(got.error().api()->Message.find("certificate"), std::string::npos) << got.error().text();
  // The server goes before its certificate and key are deleted, and the files before the
  // directory, since rmdir removes only an empty one.
  fake->reset();
  for (const auto& f : {cert, key}) std::remove(f.c_str());
  rmdir(dir.c_str());
}

}  // namespace
}  // namespace zvt::cloud
