#include "server/executor/line_child.hpp"

#include <gtest/gtest.h>

#include <future>
#include <string>

#include "base/threads_testutil.hpp"

namespace zvt::executor {
namespace {

// Input the pipe does not take at once is written on a thread of its own; without one to be
// had the write fails and the input ends (part of a line already went out), rather than the
// child waiting for the rest or the process ending.
TEST(LineChildInput, NoThreadForTheRestEndsTheInput) {
  base::ProcessSpec invocation;
  invocation.argv = {"sleep", "30"};  // reads nothing: the pipe fills
  auto child = LineChild::start(invocation, RpcSettings{}, LineChild::Events{[](std::string_view) {},
                                                                           [](base::Error) {}, [](base::Error) {}});
  ASSERT_TRUE(child) << child.error().message();
  base::Status st = base::Ok();
  {
    base::testing::BusyWorkers busy;
    base::testing::NoNewThreads limit;
    ASSERT_TRUE(limit);
    st = (*child)->write(std::string(size_t(1) << 20, 'x') + "\n");
  }
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "no thread could be started");
  EXPECT_FALSE((*child)->write("more\n"));

  std::promise<void> stopped;
  (*child)->stop(false, [&] { stopped.set_value(); });
  stopped.get_future().wait();
}

}  // namespace
}  // namespace zvt::executor
