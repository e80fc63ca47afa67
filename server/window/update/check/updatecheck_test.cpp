/*
 * Checks how versions are ordered, how the check interval and the request address come out of the
 * environment, and how a refresh combines its two sources. Tables of cases cover the helpers. The
 * last two tests run refreshVersions against the loopback fakes in Sources and read the result
 * back through ServerUpdateInfo and versionRecord. The record, the running version and the channel
 * outlive a single test, so Sources sets all three when built and clears the record and the
 * version when destroyed.
 */
#include "server/window/update/check/updatecheck.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "server/window/core/testutil.hpp"
#include "testing/httpfake/http_fake.hpp"

namespace zvt::window {
namespace {

using EnvVar = testutil::ScopedEnv;

TEST(Semver, Order) {
  // Build metadata after + does not count, a missing patch reads as 0, and the trailing digits of
  // a pre-release compare as numbers: rc9 is before rc10, although as text rc10 would come first.
  struct Case {
    const char *a, *b;
    bool less;
  } cases[] = {
      {"v1.2.3", "1.2.3", false},        {"1.2.3", "v1.2.3", false},       {"1.2.3-rc9", "1.2.3-rc10", true},
      {"1.2.3-rc10", "1.2.3", true},     {"1.2.3", "1.2.3-rc1", false},    {"1.2.3+build.7", "1.2.3", false},
      {"1.2.3", "1.2.3+build.7", false}, {"1.2", "1.2.1", true},           {"1.2", "1.2.0", false},
      {"1.2.3-alpha-2", "1.2.3-alpha-10", true}, {"1.2.3-rc.2", "1.2.3-rc.11", true},
      {"1.2.3-beta", "1.2.3-rc1", true}, {"1.2.3-rc", "1.2.3-rc1", true},  {"1.9.0", "1.10.0", true},
      {"2.0.0", "1.99.99", false},       {"0.0.1-rc93", "v99.0.0", true},
  };
  for (auto& c : cases) EXPECT_EQ(semverLess(c.a, c.b), c.less) << c.a << " < " << c.b;
  // Each bad version is tried on both sides, since it must order neither before nor after a good
  // one. The last entry does not fit in int64_t and has to fail rather than wrap.
  for (const char* bad : {"V1.2.3", "1.2.3.4", "1.x", "1..3", "", "-1.2.3", "1.2.99999999999999999999"}) {
    EXPECT_FALSE(parseSemver(bad).ok) << bad;
    EXPECT_FALSE(semverLess(bad, "9.9.9")) << bad;
    EXPECT_FALSE(semverLess("0.0.1", bad)) << bad;
  }
}

TEST(UpdateCheck, IntervalFromEnvironment) {
  using namespace std::chrono;
  // 5s parses but lies under the 10 second floor, so it gives the hour; 10s sits exactly on the
  // floor and is kept.
  struct Case {
    const char* v;
    nanoseconds want;
  } cases[] = {{"5s", hours(1)},     {"0", hours(1)},     {"abc", hours(1)},         {"", hours(1)},
               {"10s", seconds(10)}, {"15m", minutes(15)}, {"1h30m", minutes(90)}, {"1.5h", minutes(90)}};
  for (auto& c : cases) {
    EnvVar e("ZVT_VERSION_CHECK_EVERY", c.v);
    EXPECT_EQ(updateCheckInterval(), c.want) << c.v;
  }
}

TEST(UpdateCheck, RequestAddress) {
  {
    // A version already in the query is replaced, a platform that has a value is kept, and the
    // keys come out sorted.
    EnvVar e("ZVT_VERSION_API", "http://127.0.0.1:9/v?version=old&platform=mac&b=1");
    EXPECT_EQ(versionAPIRequestURL("1.2.3"), "http://127.0.0.1:9/v?b=1&platform=mac&version=1.2.3");
  }
  {
    // The outer spaces are dropped, the empty platform becomes server, and the space inside the
    // version is escaped.
    EnvVar e("ZVT_VERSION_API", " http://127.0.0.1:9/v?platform= ");
    EXPECT_EQ(versionAPIRequestURL("1.0.0-rc 1"), "http://127.0.0.1:9/v?platform=server&version=1.0.0-rc%201");
  }
  {
    EnvVar e("ZVT_VERSION_API", "not an address");
    std::string u = versionAPIRequestURL("1.2.3");
    EXPECT_TRUE(u.ends_with("/api/app/version?platform=server&version=1.2.3")) << u;
  }
}

TEST(UpdateCheck, OnlyHttpsOrLoopback) {
  for (const char* ok : {"https://example.invalid/x", "http://127.0.0.1:8/x", "http://localhost/x", "http://[::1]:9/"})
    EXPECT_TRUE(urlAllowed(ok)) << ok;
  for (const char* bad : {"http://10.0.0.1/x", "http://example.invalid/x", "ftp://127.0.0.1/", "file:///etc/passwd", ""})
    EXPECT_FALSE(urlAllowed(bad)) << bad;
}

// The version service and the registry as loopback fakes.
struct Sources {
  std::string serviceBody = R"({"ok":true,"latest":{"version":" v99.0.0 ","notes":"x"}})";
  int serviceStatus = 200;
  std::string npmBody = R"({"name":"quorrel-cli","version":"3.1.0"})";
  // Status and body are read at each request, so a test can change them between two refreshes.
  testing::HttpFake service{[this](const testing::HttpRequest&) {
    return testing::HttpResponse{serviceStatus, serviceBody, "application/json"};
  }};
  testing::HttpFake registry{[this](const testing::HttpRequest& r) {
    if (r.target != "/quorrel-cli/latest") return testing::HttpResponse{404, "{}"};
    return testing::HttpResponse{200, npmBody, "application/json"};
  }};
  // Declared after the fakes because members are built in order and the addresses are needed here.
  EnvVar api{"ZVT_VERSION_API", service.url() + "/api/app/version"};
  EnvVar reg{"npm_config_registry", registry.url() + "/"};
  Sources() {
    resetVersionRecord();
    setCurrentVersion("0.0.1-rc93");
    SetUpdateChannel("");
  }
  ~Sources() {
    resetVersionRecord();
    setCurrentVersion("");
  }
};

TEST(UpdateCheck, ServiceAnswerIsShown) {
  Sources s;
  EXPECT_TRUE(refreshVersions(base::Context::Background()));
  auto reqs = s.service.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].target, "/api/app/version?platform=server&version=0.0.1-rc93");
  EXPECT_TRUE(s.registry.requests().empty()) << "the registry is asked only on the npm channel";
  auto u = ServerUpdateInfo();
  EXPECT_EQ(u.current, "0.0.1-rc93");
  EXPECT_EQ(u.latest, "v99.0.0");
  EXPECT_TRUE(u.available);

  // ok without latest: answered, nothing shown; the npm channel also asks the registry.
  SetUpdateChannel("npm");
  s.serviceBody = R"({"ok":true})";
  EXPECT_TRUE(refreshVersions(base::Context::Background()));
  auto r = versionRecord();
  EXPECT_TRUE(r.serviceAnswered);
  EXPECT_EQ(r.serviceVersion, "");
  EXPECT_EQ(r.shownLatest, "");
  EXPECT_EQ(r.npmVersion, "3.1.0");
  EXPECT_FALSE(ServerUpdateInfo().available);
}

TEST(UpdateCheck, RegistryWhenTheServiceIsDown) {
  struct Case {
    int status;
    const char* body;
  } down[] = {{500, R"({"ok":true,"latest":{"version":"9.0.0"}})"}, {200, R"({"ok":false})"}, {200, "not json"}};
  // A 500 counts as down even though its body names a usable version.
  for (auto& c : down) {
    Sources s;
    s.serviceStatus = c.status;
    s.serviceBody = c.body;
    EXPECT_FALSE(refreshVersions(base::Context::Background())) << c.body;
    // The channel is empty here, so the registry was asked because the service failed.
    EXPECT_EQ(ServerUpdateInfo().latest, "3.1.0") << c.body;
    EXPECT_FALSE(versionRecord().serviceAnswered);
    // A registry failure keeps the shown version.
    s.npmBody = "{";
    EXPECT_FALSE(refreshVersions(base::Context::Background()));
    EXPECT_EQ(ServerUpdateInfo().latest, "3.1.0");
  }
}

}  // namespace
}  // namespace zvt::window
