#include "server/security/secrets.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include "base/file.hpp"
#include "testing/httpfake/http_fake.hpp"
#include "testing/run/zvt_run.hpp"

namespace zvt::security {
namespace {

TEST(Secrets, CreatedKeptAndReplacedWhenBlank) {
  testing::TempHome home;
  const std::string dir = home.path() + "/state";
  auto key = ensureSecret(dir, "token", 24);
  ASSERT_TRUE(key);
  EXPECT_EQ(key->size(), 32u);
  EXPECT_EQ(key->find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"), std::string::npos);
  EXPECT_EQ(*ensureSecret(dir, "token", 24), *key);
  struct stat st{};
  ASSERT_EQ(stat((dir + "/token").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  EXPECT_EQ(ensureSecret(dir, "roomid", 18)->size(), 24u);
  ASSERT_TRUE(base::write_file_atomic(dir + "/token", "my own key\n"));
  EXPECT_EQ(*ensureSecret(dir, "token", 24), "my own key");
  ASSERT_TRUE(base::write_file_atomic(dir + "/token", " \n"));
  auto fresh = ensureSecret(dir, "token", 24);
  EXPECT_EQ(fresh->size(), 32u);
  EXPECT_EQ(*base::read_file(dir + "/token"), *fresh);
}

TEST(Secrets, Base64URL) {
  const unsigned char data[] = {0xfb, 0xff, 0xbf, 0x00};
  EXPECT_EQ(base64url(data, 0), "");
  EXPECT_EQ(base64url(data, 1), "-w");
  EXPECT_EQ(base64url(data, 2), "-_8");
  EXPECT_EQ(base64url(data, 3), "-_-_");
}

TEST(Addresses, PrimaryIPSkipsTunnelsAndOddAddresses) {
  std::vector<Interface> ifs = {
      {"lo", true, true, {"127.0.0.1"}},
      {"utun3", true, false, {"10.8.0.2"}},
      {"docker0", true, false, {"172.17.0.1"}},
      {"eth1", false, false, {"192.168.9.9"}},
      {"en0", true, false, {"fe80::1", "169.254.1.2", "100.64.0.5", "::ffff:192.168.1.20", "192.168.1.21"}},
  };
  EXPECT_EQ(allIPsOf(ifs), (std::vector<std::string>{"100.64.0.5", "192.168.1.20", "192.168.1.21"}));
  EXPECT_EQ(PrimaryIPOf(ifs), "192.168.1.20");
  EXPECT_EQ(PrimaryIPOf({{"en0", true, false, {"100.64.0.5"}}}), "");
  EXPECT_TRUE(isPrivateIPv4("172.31.255.255"));
  EXPECT_FALSE(isPrivateIPv4("172.32.0.1"));
}

TEST(Addresses, PublicIPSkipsUnacceptableAnswers) {
  testing::HttpFake v6([](const testing::HttpRequest&) { return testing::HttpResponse{200, "2001:db8::1\n"}; });
  testing::HttpFake priv([](const testing::HttpRequest&) { return testing::HttpResponse{200, "192.168.1.1"}; });
  testing::HttpFake html([](const testing::HttpRequest&) { return testing::HttpResponse{200, "<html>hi</html>"}; });
  testing::HttpFake good([](const testing::HttpRequest&) { return testing::HttpResponse{500, " 203.0.113.7\n"}; });
  const std::string urls = v6.url() + "," + priv.url() + ",http://127.0.0.1:1," + html.url() + "," + good.url();
  setenv("ZVT_PUBLIC_IP_URLS", urls.c_str(), 1);
  EXPECT_EQ(PublicIP(), "203.0.113.7");
  setenv("ZVT_PUBLIC_IP_URLS", (v6.url() + "," + html.url()).c_str(), 1);
  EXPECT_EQ(PublicIP(), "");
}

}  // namespace
}  // namespace zvt::security
