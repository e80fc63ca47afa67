// Regions, listings, power and the scan against the vendor's stand-in on 127.0.0.1.
#include <algorithm>
#include <mutex>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "server/cloud/instances.hpp"
#include "server/cloud/tencent.hpp"
#include "testing/tcfake/tc_fake.hpp"

namespace zvt::cloud {
namespace {

namespace json = boost::json;
using protocol::CloudServer;

constexpr const char* kKeyId = "AKIDLISTKEY";
constexpr const char* kSecret = "list-secret";

// One rule of the stand-in: what it matches and the replies it gives in turn.
json::object rule(json::object match, std::vector<json::object> replies) {
  json::array r;
  for (auto& x : replies) r.push_back(std::move(x));
  match["replies"] = std::move(r);
  return match;
}
// The body is itself serialized JSON text with the payload under "Response", so callers write only
// the inner object. delay_ms is left out unless it is positive.
json::object reply(const json::value& response, int delayMs = 0) {
  json::object r{{"body", json::serialize(json::object{{"Response", response}})}};
  if (delayMs > 0) r["delay_ms"] = delayMs;
  return r;
}
// A refusal travels in an ordinary reply, as an Error object inside Response. The message is fixed
// to "no", so a test can compare a whole APIError, such as {"RequestLimitExceeded", "no"}.
json::object vendorError(std::string_view code) {
  return reply(json::object{{"Error", json::object{{"Code", code}, {"Message", "no"}}}});
}

class Listing : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto f = testing::TcFake::Start(kKeyId, kSecret);
    ASSERT_TRUE(f) << f.error().message();
    // The suite takes ownership through a raw static pointer; TearDownTestSuite deletes it.
    fake_ = f->release();
  }
  static void TearDownTestSuite() {
    delete fake_;
    fake_ = nullptr;
  }

  Tencent client() const {
    Tencent t;
    t.Cred = {kKeyId, kSecret};
    t.URL = [url = fake_->url()](std::string_view) { return url; };
    return t;
  }
  // Order matters: tests put a narrow rule, such as one for offset 0, ahead of the catch-all for
  // the same action, and expect the narrow one to answer.
  void rules(std::vector<json::object> rs) {
    json::array a;
    for (auto& r : rs) a.push_back(std::move(r));
    ASSERT_TRUE(fake_->SetRules(json::serialize(a)));
  }
  // Uses EXPECT because a fatal ASSERT cannot be used in a function that returns a value; a failed
  // fetch is recorded and yields an empty object.
  json::object log() {
    auto l = fake_->Log();
    EXPECT_TRUE(l) << l.error().message();
    return l ? json::parse(*l).as_object() : json::object{};
  }
  // Returns the logged requests of one action in log order. The verified flag is checked on the
  // entire log, including requests of other actions.
  std::vector<json::object> calls(std::string_view action) {
    std::vector<json::object> out;
    // Held in a local so that the array the loop walks outlives the loop header.
    json::object all = log();
    for (auto& r : all.at("requests").as_array()) {
      EXPECT_TRUE(r.as_object().at("verified").as_bool());
      if (r.as_object().at("action").as_string() == action) out.push_back(r.as_object());
    }
    return out;
  }

  static testing::TcFake* fake_;
};
testing::TcFake* Listing::fake_ = nullptr;

// Builds n records that carry nothing but an id, zero-padded to three digits: records(100, "ins-")
// gives ins-000 to ins-099.
json::array records(int n, std::string_view prefix) {
  json::array a;
  for (int i = 0; i < n; ++i) a.push_back(json::object{{"InstanceId", fmt::format("{}{:03}", prefix, i)}});
  return a;
}

TEST_F(Listing, RegionsInTheVendorsOrder) {
  // Three entries go in and two come out: the one with an empty code is dropped, and the last is
  // found by its lower-case "region" and gets an empty name. Tokyo staying ahead of Beijing shows
  // that the result is not sorted.
  rules({rule({{"action", "DescribeRegions"}, {"service", "lighthouse"}},
              {reply(json::object{{"TotalCount", 3},
                                  {"RegionSet", json::array{json::object{{"Region", "ap-tokyo"}, {"RegionName", "Tokyo"}},
                                                            json::object{{"Region", ""}, {"RegionName", "none"}},
                                                            json::object{{"region", "ap-beijing"}}}}})})});
  auto got = client().Regions(base::Context::Background(), "lighthouse");
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(*got, (std::vector<Region>{{"ap-tokyo", "Tokyo"}, {"ap-beijing", ""}}));
  auto sent = calls("DescribeRegions");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].at("body").as_string(), "{}");
  // The region list is asked for without naming a region, unlike listings and power calls, which
  // must carry one.
  EXPECT_TRUE(sent[0].at("region").is_null());
  EXPECT_EQ(sent[0].at("version").as_string(), "2020-03-24");

  // A reply of the wrong shape is the decoder's complaint.
  rules({rule({}, {reply(json::object{{"RegionSet", "none"}})})});
  got = client().Regions(base::Context::Background(), "cvm");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().api()->Code, "BadResponse");
  EXPECT_NE(got.error().api()->Message.find("RegionSet"), std::string::npos);
}

TEST_F(Listing, UnknownProductSendsNothing) {
  // No rule is needed, but the call still matters: it clears away requests of earlier tests, so
  // the empty log below speaks for these two calls alone.
  rules({});
  auto r = client().Regions(base::Context::Background(), "cos");
  auto i = client().Instances(base::Context::Background(), "cos", "ap-tokyo", "");
  APIError want{"InvalidParameter", "unknown product"};
  ASSERT_FALSE(r);
  ASSERT_FALSE(i);
  EXPECT_EQ(*r.error().api(), want);
  EXPECT_EQ(*i.error().api(), want);
  EXPECT_TRUE(log().at("requests").as_array().empty());
}

// Two different counts end the paging. A page is short by the records received, while the total is
// compared with the servers kept. With 99 usable records of 100 and a total of 100, the page is
// full but 99 is below 100, so a second page is fetched; it is empty and ends the listing.
TEST_F(Listing, PagesEndOnAShortPageOrTheTotal) {
  struct Case {
    std::string name;
    int total;
    json::array firstPage;
    size_t pages;
    size_t servers;
  };
  // A full page of 100 records of which only 99 have an id.
  json::array withHoles = records(99, "ins-");
  withHoles.push_back(json::object{{"InstanceName", "being created"}});
  const Case cases[] = {
      {"exactly 100, total says more", 150, records(100, "ins-"), 2, 100},
      {"exactly 100, total 100", 100, records(100, "ins-"), 1, 100},
      {"a record without an id does not count", 100, withHoles, 2, 99},
      {"a short page", 500, records(7, "ins-"), 1, 7},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Only offset 0 gets the case's page. Later offsets fall through to the second rule and its
    // empty set, so a needless extra request shows up in the page count and not in the servers.
    rules({rule({{"action", "DescribeInstances"}, {"offset", 0}},
                {reply(json::object{{"TotalCount", c.total}, {"InstanceSet", c.firstPage}})}),
           rule({{"action", "DescribeInstances"}}, {reply(json::object{{"TotalCount", c.total}, {"InstanceSet", json::array{}}})})});
    auto got = client().Instances(base::Context::Background(), "cvm", "ap-tokyo", "Tokyo");
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(got->size(), c.servers);
    auto sent = calls("DescribeInstances");
    ASSERT_EQ(sent.size(), c.pages);
    for (size_t p = 0; p < sent.size(); ++p) {
      // The offset moves by the page size, not by the servers kept: after the page with 99 usable
      // records the next request says 100. The comparison is on exact text, so the member order
      // Limit, Offset counts too.
      EXPECT_EQ(sent[p].at("body").as_string(), fmt::format("{{\"Limit\":100,\"Offset\":{}}}", 100 * p));
      EXPECT_EQ(sent[p].at("region").as_string(), "ap-tokyo");
    }
  }
}

TEST_F(Listing, FiftyPagesAtMost) {
  // Without an offset in the match, each page is full and the total of 100000 is never reached,
  // which leaves the page limit as the only way out.
  rules({rule({{"action", "DescribeInstances"}}, {reply(json::object{{"TotalCount", 100000}, {"InstanceSet", records(100, "ins-")}})})});
  auto got = client().Instances(base::Context::Background(), "lighthouse", "ap-tokyo", "");
  ASSERT_TRUE(got) << got.error().text();
  // 50 pages of 100 give 5000. Reaching the limit is a success with a cut-off list, and the same
  // hundred ids coming back on each page are not merged.
  EXPECT_EQ(got->size(), 5000u);
  EXPECT_EQ(calls("DescribeInstances").size(), 50u);
}

TEST_F(Listing, AFailedPageDropsTheEarlierOnes) {
  // The first page is full and 100 is below 300, so a second request follows and meets the error.
  // The caller gets that error and not the 100 servers already read.
  rules({rule({{"action", "DescribeInstances"}, {"offset", 0}},
              {reply(json::object{{"TotalCount", 300}, {"InstanceSet", records(100, "ins-")}})}),
         rule({{"action", "DescribeInstances"}}, {vendorError("RequestLimitExceeded")})});
  auto got = client().Instances(base::Context::Background(), "cvm", "ap-tokyo", "");
  ASSERT_FALSE(got);
  EXPECT_EQ(*got.error().api(), (APIError{"RequestLimitExceeded", "no"}));
}

TEST_F(Listing, RecordsOfBothProductsBecomeServers) {
  json::object light = {
      {"InstanceId", "lhins-1"},
      {"InstanceName", "blog"},
      {"InstanceState", "RUNNING"},
      {"PublicAddresses", json::array{"203.0.113.5"}},
      {"PrivateAddresses", json::array{"10.0.0.5"}},
      {"OsName", "Ubuntu 22.04"},
      {"Zone", "ap-tokyo-1"},
      {"CPU", 2},
      {"Memory", 4},
      {"SystemDisk", json::object{{"DiskSize", 60}}},
      {"InternetAccessible", json::object{{"InternetMaxBandwidthOut", 30}}},
      {"InstanceType", "S5.MEDIUM4"},
      {"InstanceChargeType", "PREPAID"},
      {"RenewFlag", "NOTIFY_AND_AUTO_RENEW"},
      {"CreatedTime", "2024-01-02T03:04:05Z"},
      {"ExpiredTime", "2025-01-02T03:04:05Z"},
  };
  // Lower-case member names, the virtual machines' address and zone members.
  json::object vm = {
      {"instanceid", "ins-2"},
      {"instanceState", "STOPPED"},
      {"PublicIpAddresses", json::array{"198.51.100.7", "198.51.100.8"}},
      {"privateipaddresses", json::array{"172.16.0.2"}},
      {"placement", json::object{{"zone", "ap-tokyo-2"}, {"ProjectId", 0}}},
      {"cpu", 8},
      {"RenewFlag", "NOTIFY_AND_MANUAL_RENEW"},
      {"SomethingNew", json::object{{"x", 1}}},
  };
  // "NOTIFY_AND_AUTO_RENEW" is what turns autoRenew on; the other record's
  // "NOTIFY_AND_MANUAL_RENEW" leaves it at its default.
  CloudServer wantLight{.vendor = "tencent", .product = "lighthouse", .region = "ap-tokyo", .regionName = "Tokyo",
                        .id = "lhins-1", .name = "blog", .state = "RUNNING", .publicIps = {"203.0.113.5"},
                        .privateIps = {"10.0.0.5"}, .os = "Ubuntu 22.04", .zone = "ap-tokyo-1", .cpu = 2,
                        .memoryGb = 4, .diskGb = 60, .bandwidthMbps = 30, .instanceType = "S5.MEDIUM4",
                        .chargeType = "PREPAID", .autoRenew = true, .createdAt = "2024-01-02T03:04:05Z",
                        .expiresAt = "2025-01-02T03:04:05Z"};
  // Fields not set here must stay at their defaults: the record has no name, system, memory or
  // disk, and its unknown members are ignored without an error.
  CloudServer wantVM;
  wantVM.vendor = "tencent";
  wantVM.product = "cvm";
  wantVM.region = "ap-tokyo";
  wantVM.regionName = "Tokyo";
  wantVM.id = "ins-2";
  wantVM.state = "STOPPED";
  wantVM.publicIps = {"198.51.100.7", "198.51.100.8"};
  wantVM.privateIps = {"172.16.0.2"};
  wantVM.zone = "ap-tokyo-2";
  wantVM.cpu = 8;
  struct Case {
    std::string product;
    json::object record;
    CloudServer want;
  };
  const Case cases[] = {{"lighthouse", light, wantLight}, {"cvm", vm, wantVM}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.product);
    // The empty match answers any request, so the reply cannot prove which service was called; the
    // logged service is checked for that below.
    rules({rule({}, {reply(json::object{{"TotalCount", 1}, {"InstanceSet", json::array{c.record}}})})});
    auto got = client().Instances(base::Context::Background(), c.product, "ap-tokyo", "Tokyo");
    ASSERT_TRUE(got) << got.error().text();
    ASSERT_EQ(got->size(), 1u);
    EXPECT_EQ((*got)[0], c.want);
    EXPECT_EQ(calls("DescribeInstances")[0].at("service").as_string(), c.product);
  }

  // A member of the wrong kind, or a number no integer holds, fails the listing rather than guessing.
  for (const json::value& cpu : {json::value("two"), json::value(3.33e80), json::value(-1e300), json::value(2.5)}) {
    SCOPED_TRACE(json::serialize(cpu));
    // The id is present, so the record cannot be skipped for lacking one and CPU alone decides.
    // The two huge values lie outside the 64-bit integer range, and 2.5 has a fraction that must
    // not be rounded away.
    rules({rule({}, {reply(json::object{{"InstanceSet", json::array{json::object{{"InstanceId", "i"}, {"CPU", cpu}}}}})})});
    auto bad = client().Instances(base::Context::Background(), "cvm", "ap-tokyo", "");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().api()->Code, "BadResponse");
  }
}

TEST_F(Listing, PowerChecksTheRequestBeforeSending) {
  struct Case {
    std::string product, region, id, op;
  };
  // Each row breaks one thing: the operation, the region, the id, then the product. All four give
  // the same error, so the message does not tell which check failed.
  const Case bad[] = {
      {"cvm", "ap-tokyo", "ins-1", "suspend"},
      {"cvm", "", "ins-1", "stop"},
      {"cvm", "ap-tokyo", "", "stop"},
      {"cos", "ap-tokyo", "ins-1", "stop"},
  };
  // Set once, ahead of the loop, so that the empty log afterwards covers all four refusals.
  rules({});
  for (const auto& c : bad) {
    auto got = client().Power(base::Context::Background(), c.product, c.region, c.id, c.op);
    ASSERT_FALSE(got) << c.op;
    EXPECT_EQ(*got.error().api(), (APIError{"InvalidParameter", "bad power request"}));
  }
  EXPECT_TRUE(log().at("requests").as_array().empty());

  const std::pair<std::string, std::string> ops[] = {
      {"start", "StartInstances"}, {"stop", "StopInstances"}, {"reboot", "RebootInstances"}};
  for (const auto& [op, action] : ops) {
    rules({});
    ASSERT_TRUE(client().Power(base::Context::Background(), "lighthouse", "ap-tokyo", "ins-1", op));
    auto sent = calls(action);
    ASSERT_EQ(sent.size(), 1u) << op;
    EXPECT_EQ(sent[0].at("body").as_string(), R"({"InstanceIds":["ins-1"]})");
    EXPECT_EQ(sent[0].at("region").as_string(), "ap-tokyo");
  }
  // A well-formed request that the vendor refuses keeps the vendor's code, unlike the local
  // refusals above.
  rules({rule({{"action", "StopInstances"}}, {vendorError("UnauthorizedOperation")})});
  auto denied = client().Power(base::Context::Background(), "cvm", "ap-tokyo", "ins-1", "stop");
  ASSERT_FALSE(denied);
  EXPECT_EQ(denied.error().api()->Code, "UnauthorizedOperation");
}

// Every product in 40 regions; each listing is slow and holds "ins-<product>-<region>" and a
// server whose id every region shares.
std::vector<json::object> scanRules(std::optional<json::object> lighthouseRegions = std::nullopt,
                                    std::optional<json::object> cvmRegions = std::nullopt) {
  json::array regions;
  // Codes run from r00 to r39, so two products give 80 listings.
  for (int i = 0; i < 40; ++i) regions.push_back(json::object{{"Region", fmt::format("r{:02}", i)}, {"RegionName", "n"}});
  json::object listing = {{"TotalCount", 2},
                          {"InstanceSet", json::array{json::object{{"InstanceId", "ins-{service}-{region}"}},
                                                      json::object{{"InstanceId", "ins-shared"}, {"InstanceName", "{service}/{region}"}}}}};
  // The failing cvm/r07 rule must precede the general listing rule, which would match it as well.
  // The 200 ms delay makes listings overlap, so the limit on concurrent calls is really put to
  // use.
  return {
      rule({{"action", "DescribeRegions"}, {"service", "lighthouse"}},
           {lighthouseRegions.value_or(reply(json::object{{"RegionSet", regions}}))}),
      rule({{"action", "DescribeRegions"}, {"service", "cvm"}}, {cvmRegions.value_or(reply(json::object{{"RegionSet", regions}}))}),
      rule({{"action", "DescribeInstances"}, {"region", "r07"}, {"service", "cvm"}}, {vendorError("InternalError")}),
      rule({{"action", "DescribeInstances"}}, {reply(listing, 200)}),
  };
}

TEST_F(Listing, ScanCountsEveryRegionInOrderWithinSixteenCalls) {
  rules(scanRules());
  std::vector<ScanProgress> seen;
  auto got = client().Scan(base::Context::Background(), [&](const ScanProgress& p) { seen.push_back(p); });
  ASSERT_TRUE(got) << got.error().text();

  EXPECT_LE(log().at("max_in_flight").as_int64(), kScanSlots);
  // One report for each of the 2 × 40 regions, the failed one included.
  ASSERT_EQ(seen.size(), 80u);
  std::vector<std::string> completed;  // regions in the order they were counted
  for (size_t i = 0; i < seen.size(); ++i) {
    EXPECT_EQ(seen[i].Done, int64_t(i + 1));
    EXPECT_EQ(seen[i].Total, 80);
    EXPECT_TRUE(std::is_sorted(seen[i].Servers.begin(), seen[i].Servers.end(),
                               [](const auto& a, const auto& b) { return a.id < b.id; }));
    // A report adds either a failure or servers. A longer Failed list therefore means r07 was just
    // counted; otherwise the one shared-server name not yet seen is the region just added.
    if (seen[i].Failed.size() > (i == 0 ? 0 : seen[i - 1].Failed.size())) {
      completed.push_back("cvm/r07");
    } else {
      for (const auto& s : seen[i].Servers)
        if (s.id == "ins-shared" && std::find(completed.begin(), completed.end(), s.name) == completed.end())
          completed.push_back(s.name);
    }
  }
  EXPECT_EQ(got->Done, 80);
  EXPECT_EQ(got->Failed, std::vector<std::string>{"cvm/r07"});
  // 79 regions succeed with two servers each, 158 in all; the shared id is kept once per region
  // and not merged.
  ASSERT_EQ(got->Servers.size(), 2u * 79);
  EXPECT_EQ(got->Servers, seen.back().Servers);
  // Equal ids keep the order in which their regions were counted.
  std::vector<std::string> shared;
  for (const auto& s : got->Servers)
    if (s.id == "ins-shared") shared.push_back(s.name);
  // The failed region has no server, so it must go before the two orders can be compared.
  completed.erase(std::remove(completed.begin(), completed.end(), "cvm/r07"), completed.end());
  EXPECT_EQ(shared, completed);
  EXPECT_EQ(calls("DescribeInstances").size(), 80u);
}

TEST_F(Listing, ScanGoesOnWithoutOneProductsRegions) {
  // Only the lighthouse region list fails, which leaves the 40 cvm regions to scan.
  rules(scanRules(vendorError("AuthFailure.UnauthorizedOperation")));
  std::vector<int64_t> done;
  auto got = client().Scan(base::Context::Background(), [&](const ScanProgress& p) {
    // From the start the failed product is named; the list stays sorted as regions fail.
    EXPECT_NE(std::find(p.Failed.begin(), p.Failed.end(), "lighthouse/*"), p.Failed.end());
    EXPECT_TRUE(std::is_sorted(p.Failed.begin(), p.Failed.end()));
    done.push_back(p.Done);
  });
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->Total, 40);
  EXPECT_EQ(got->Failed, (std::vector<std::string>{"cvm/r07", "lighthouse/*"}));
  EXPECT_EQ(done.size(), 40u);
  for (const auto& s : got->Servers) EXPECT_EQ(s.product, "cvm");

  // Both region lists failing: the first failure, and nothing is reported on the way.
  rules(scanRules(vendorError("AuthFailure.SecretIdNotFound"), vendorError("InternalError")));
  // The error expected is that of lighthouse, the first entry in scanProducts.
  bool called = false;
  got = client().Scan(base::Context::Background(), [&](const ScanProgress&) { called = true; });
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().api()->Code, "AuthFailure.SecretIdNotFound");
  EXPECT_FALSE(called);
  EXPECT_TRUE(calls("DescribeInstances").empty());
}

TEST_F(Listing, ACancelledScanReturnsTheCancellationAndStartsNoMoreCalls) {
  rules(scanRules());
  auto [ctx, cancel] = base::Context::Background().with_cancel();
  int64_t lastDone = 0;
  // Cancels from inside the progress callback, at the 20th of 80 regions. The init-capture gives
  // the lambda its own copy of the structured binding.
  auto got = client().Scan(ctx, [&, cancel = cancel](const ScanProgress& p) {
    lastDone = p.Done;
    if (p.Done == 20) cancel();
  });
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().is(base::ErrCanceled)) << got.error().text();
  // No report may follow the one that cancelled.
  EXPECT_EQ(lastDone, 20);
  // At the cancellation at most 16 listings were in their calls and a few more had ended
  // uncounted; the units still waiting for a slot never called.
  size_t listed = calls("DescribeInstances").size();
  // The bound is 20 counted, 16 in their calls and up to 16 ended but uncounted: 52 at most, well
  // below 80.
  EXPECT_LE(listed, 20u + 2 * kScanSlots);
  EXPECT_LT(listed, 80u);
}

}  // namespace
}  // namespace zvt::cloud
