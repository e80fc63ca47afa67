// The lead bridge through the built server: `zvt mcp-lead` speaks MCP on its standard input
// and output and asks the server over its ctl.sock; a token the server never granted is refused.
#include <gtest/gtest.h>

#include "zvt/e2e_fixture.hpp"

namespace zvt::cli {
namespace {

using namespace e2e;

TEST(LeadE2E, BridgeReachesTheServerAndAnUngrantedTokenIsRefused) {
  testing::TempHome home;
  Server srv(home, FAKEENGINE_BIN);
  ASSERT_TRUE(srv.start()) << srv.log();
  const std::string token(64, 'a');
  const std::string input =
      R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-11-25"}})"
      "\n"
      R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})"
      "\n"
      R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"zz","arguments":{}}})"
      "\n";
  auto r = testing::RunZvt(home, {"mcp-lead"},
                           {"ORVANE_LEAD_TOKEN=" + token, "ORVANE_CTL=" + srv.ctl(), "ORVANE_LEAD_LOCALE=en"}, input);
  EXPECT_EQ(r.code, 0) << r.err;
  auto lines = base::split(r.out, '\n');
  ASSERT_GE(lines.size(), 3u) << r.out;
  auto init = parseObject(lines[0]);
  EXPECT_EQ(json::serialize(init.at("result").at("protocolVersion")), R"("2025-11-25")");
  EXPECT_EQ(lines[1],
            R"({"jsonrpc":"2.0","id":2,"error":{"code":-32603,"message":"can't get the tool list from Orvane on this computer: lead tools are not available for this conversation"}})");
  EXPECT_EQ(lines[2],
            R"({"jsonrpc":"2.0","id":3,"result":{"content":[{"text":"lead tools are not available for this conversation","type":"text"}],"isError":true}})");
  const std::string log = srv.log();
  EXPECT_NE(log.find(R"(lead tool "zz" (window -): refused in )"), std::string::npos) << log;
  EXPECT_EQ(log.find(token), std::string::npos) << "the token reaches no log";
  EXPECT_TRUE(srv.stop());
}

}  // namespace
}  // namespace zvt::cli
