// The machine's route read from the proxy book as the host egress server dials it.
#include "server/window/vm/usevm.hpp"

#include <gtest/gtest.h>

#include "server/vm/region.hpp"
#include "server/window/core/testutil.hpp"
#include "server/window/routes/proxybook.hpp"
#include "server/window/routes/resolve.hpp"

namespace zvt::window {
namespace {

using testutil::TempDir;

// Follows one book through its life: the entry found, missed by id, edited in memory, then the
// book marked broken, with vmUpstream asked again after each step.
TEST(VMUpstream, RoutesReadFromTheBookAtEachCall) {
  TempDir dir;
  installBookHooks();
  testutil::writeText(dir.file("proxies.json"),
                      R"({"version":1,"proxies":[{"id":"pa","scheme":"http","host":"127.0.0.1","port":3128,)"
                      R"("user":"u","pass":"p"}]})",
                      0600);
  auto m = NewManager(nullptr, "", dir.path(), dir.file("windows.json"), base::Context::Background());

  // Three spellings of a route without a proxy succeed with an empty scheme and no node, which is
  // how a caller tells "dial directly" from an error.
  for (const char* mode : {"", "direct", "inherit"}) {
    auto up = vmUpstream(*m, protocol::ProxyRoute{mode, ""});
    ASSERT_TRUE(up) << mode;
    EXPECT_TRUE(up->Scheme.empty() && !up->IsNode()) << mode;
  }
  auto up = vmUpstream(*m, protocol::ProxyRoute{"proxy", "pa"});
  ASSERT_TRUE(up) << up.error().message();
  EXPECT_EQ(up->Scheme, "http");
  EXPECT_EQ(up->Host, "127.0.0.1");
  EXPECT_EQ(up->Port, 3128);
  EXPECT_EQ(up->User, "u");
  EXPECT_EQ(up->Pass, "p");

  // Ids match by exact case: "PA" does not find "pa", and the miss is an error, not a direct
  // route.
  auto gone = vmUpstream(*m, protocol::ProxyRoute{"proxy", "PA"});
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().is(vm::ErrProxyGone));
  // An unknown mode is refused as well, so a misspelt one cannot pass as direct.
  auto off = vmUpstream(*m, protocol::ProxyRoute{"off", ""});
  ASSERT_FALSE(off);
  EXPECT_TRUE(off.error().is(ErrUnknownScope));

  // An edit of the book counts for the next call; a broken book refuses even a known id.
  {
    auto& b = proxyBookOf(*m);
    // The block ends the lock before vmUpstream is called again.
    base::MutexLock l(b.mu);
    b.data.proxies.front().port = 8080;
  }
  EXPECT_EQ(vmUpstream(*m, protocol::ProxyRoute{"proxy", "pa"})->Port, 8080);
  {
    auto& b = proxyBookOf(*m);
    base::MutexLock l(b.mu);
    // The entry "pa" stays in the list with port 8080, so the refusal below can only come from
    // this flag.
    b.broken = true;
  }
  auto broken = vmUpstream(*m, protocol::ProxyRoute{"proxy", "pa"});
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().is(vm::ErrProxyBookUnreadable));
}

}  // namespace
}  // namespace zvt::window
