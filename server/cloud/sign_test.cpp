/*
 * Checks request signing step by step against fixed values: body hash, canonical request, string
 * to sign, then the full authorization header, each built on the one before. The signing vectors
 * run under a fixture that moves the process to Shanghai time, so a date taken from local time
 * would change the result. The remaining tests cover the HMAC primitive, the case of the action
 * name and how errors are turned into text.
 */
#include <cstdlib>
#include <ctime>

#include <gtest/gtest.h>

#include "server/cloud/tencent.hpp"

namespace zvt::cloud {
namespace {

constexpr std::string_view kHost = "cvm.example.test";

// Local time must not leak into the signed date.
class ShanghaiTime : public ::testing::Test {
 protected:
  void SetUp() override {
    // Copied into a string because setenv may invalidate the pointer from getenv. An empty
    // optional records that TZ was unset, so TearDown removes it instead of setting it to "".
    if (const char* tz = std::getenv("TZ")) old_ = tz;
    setenv("TZ", "Asia/Shanghai", 1);
    // The C library picks up the changed TZ here; TearDown repeats the call after restoring it.
    tzset();
  }
  void TearDown() override {
    if (old_)
      setenv("TZ", old_->c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }
  std::optional<std::string> old_;
};

TEST_F(ShanghaiTime, SignsTheKnownVector) {
  EXPECT_EQ(hexSHA256("{}"), "44136fa355b3678a1146ad16f7e8649e94fb4fc21fe77e8310c060f61caaff8a");
  std::string canonical = tcCanonicalRequest(kHost, "DescribeRegions", "{}");
  EXPECT_EQ(canonical,
            "POST\n/\n\ncontent-type:application/json; charset=utf-8\nhost:cvm.example.test\n"
            "x-tc-action:describeregions\n\ncontent-type;host;x-tc-action\n"
            "44136fa355b3678a1146ad16f7e8649e94fb4fc21fe77e8310c060f61caaff8a");
  EXPECT_EQ(hexSHA256(canonical), "304c749304841f539ac1fb18c884577a7f037e55d081371be7909b54c2c654e2");

  // 1700000000 is 22:13:20 UTC on 14 November but 06:13:20 on the 15th in Shanghai, so a local
  // date would show in the scope.
  StringToSign sts = tcStringToSign(1700000000, "cvm", canonical);
  EXPECT_EQ(sts.scope, "2023-11-14/cvm/tc3_request");
  EXPECT_EQ(sts.text,
            "TC3-HMAC-SHA256\n1700000000\n2023-11-14/cvm/tc3_request\n"
            "304c749304841f539ac1fb18c884577a7f037e55d081371be7909b54c2c654e2");

  struct Case {
    int64_t ts;
    std::string_view auth;
  };
  const Case cases[] = {
      {1700000000,
       "TC3-HMAC-SHA256 Credential=AKIDEXAMPLE/2023-11-14/cvm/tc3_request, "
       "SignedHeaders=content-type;host;x-tc-action, "
       "Signature=181bae945613b71ecba7830da693f975ddfc48e31a478a8669ca83c034197398"},
      // 2023-11-15 00:00 UTC, 08:00 in Shanghai: the UTC date counts.
      {1700006400,
       "TC3-HMAC-SHA256 Credential=AKIDEXAMPLE/2023-11-15/cvm/tc3_request, "
       "SignedHeaders=content-type;host;x-tc-action, "
       "Signature=a62a3a3bb7f0a206d9f030908348ca1ff65024a0ab95524704fa696ef58bda6e"},
  };
  // Starts again from the raw inputs, so the header must come out right without the intermediate
  // values above.
  for (const auto& c : cases) {
    EXPECT_EQ(tcAuthorization("AKIDEXAMPLE", "SECRETEXAMPLE", kHost, "cvm", c.ts, "DescribeRegions", "{}"), c.auth)
        << c.ts;
  }
  // A second before UTC midnight, already the next day in Shanghai.
  EXPECT_EQ(utcDate(1700006399), "2023-11-14");
}

TEST(Sign, HMACMatchesTheStandardVector) {
  // RFC 4231, test case 2.
  std::string mac = hmacSHA256("Jefe", "what do ya want for nothing?");
  // The MAC is 32 raw bytes, not hex text, hence the conversion below.
  ASSERT_EQ(mac.size(), 32u);
  EXPECT_EQ(hexSHA256(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  std::string hexmac;
  // unsigned char keeps bytes above 0x7f from being formatted as negative numbers.
  for (unsigned char c : mac) hexmac += fmt::format("{:02x}", c);
  EXPECT_EQ(hexmac, "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
}

TEST(Sign, ActionCaseOnlyLowersInTheCanonicalRequest) {
  std::string a = tcCanonicalRequest(kHost, "DescribeInstances", "{}");
  EXPECT_NE(a.find("x-tc-action:describeinstances\n"), std::string::npos);
  EXPECT_EQ(a, tcCanonicalRequest(kHost, "describeinstances", "{}"));
  // The body is what the last line hashes.
  EXPECT_NE(a, tcCanonicalRequest(kHost, "DescribeInstances", "{\"Limit\":100}"));
}

TEST(NetErrText, KeepsTheLastClause) {
  struct Case {
    std::string_view in, out;
  };
  // The cut is at the last colon followed by a space, so "a:b: c" gives "c". If nothing follows
  // that separator, the whole text is kept.
  const Case cases[] = {
      {"Post \"https://cvm.x/\": dial tcp: lookup cvm.x: no such host", "no such host"},
      {"context canceled", "context canceled"},
      {"ends with a separator: ", "ends with a separator: "},
      {"", ""},
      {"a:b: c", "c"},
  };
  for (const auto& c : cases) EXPECT_EQ(netErrText(c.in), c.out) << c.in;
}

TEST(APIErrorText, CodeAloneWithoutMessage) {
  // An empty message also drops the ": " separator.
  EXPECT_EQ((APIError{"NoCredentials", ""}).text(), "NoCredentials");
  EXPECT_EQ((APIError{"BadResponse", "HTTP 502"}).text(), "BadResponse: HTTP 502");
}

}  // namespace
}  // namespace zvt::cloud
