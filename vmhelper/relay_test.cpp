#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>

#include "vmhelper/machine.hpp"
#include "vmhelper/relay.hpp"

namespace zvt::vmhelper {
namespace {

TEST(RateLog, OneLinePerTenSecondsAndTheNextCountsTheRest) {
  double now = 0;
  char* buf = nullptr;
  size_t len = 0;
  std::FILE* out = ::open_memstream(&buf, &len);
  RateLog log(out, [&] { return now; });
  log("first");  // the first line always prints
  for (int i = 0; i < 9; ++i) {
    now += 1;
    log("skipped");
  }
  now = 10;  // exactly 10 s after the first: printed
  log("second");
  now = 19.9;
  log("lost");
  now = 30;
  log("third");
  std::fclose(out);
  EXPECT_EQ(std::string(buf, len),
            "first\nsecond (9 lines before this were not logged)\nthird (1 lines before this were not logged)\n");
  ::free(buf);
}

TEST(Egress, PortLines) {
  struct Case {
    const char* text;
    std::optional<int> port;
  };
  const Case cases[] = {{"8080", 8080}, {"+8080", 8080}, {"1", 1},          {"65535", 65535},  {"0", {}},
                        {"65536", {}},  {"-1", {}},      {"80a", {}},       {"", {}},          {"+", {}},
                        {"8 080", {}},  {"000000000000008080", 8080},       {"99999999999999999999", {}}};
  for (const auto& c : cases) EXPECT_EQ(parse_port(c.text), c.port) << c.text;
}

TEST(Egress, FirstLines) {
  auto dir = std::filesystem::temp_directory_path() / ("relay-test-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto file = [&](const std::string& name, const std::string& text) {
    std::ofstream(dir / name, std::ios::binary) << text;
    return (dir / name).string();
  };
  std::string long_key(300, 'k');
  struct Case {
    std::optional<std::string> path;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {file("port", " 8080\r\n9090\n"), "8080"},
      {file("lf-first", "\n8080\n"), std::nullopt},
      {file("empty", ""), std::nullopt},
      {file("spaces", "  \t \n"), std::nullopt},
      {file("long", " " + long_key), std::string(255, 'k')},  // 256 bytes read, trimmed
      {(dir / "missing").string(), std::nullopt},
      {std::string(), std::nullopt},
      {std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(first_line(c.path), c.want) << c.path.value_or("(none)");
  std::filesystem::remove_all(dir);
}

std::pair<int, int> pair_fds() {
  int sv[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  return {sv[0], sv[1]};
}

// pump from a to b: the end of a half-closes b only with half_close.
TEST(Pump, EndOfStreamHalfClosesOrShutsBoth) {
  for (bool half : {true, false}) {
    auto [a_far, a] = pair_fds();
    auto [b, b_far] = pair_fds();
    std::promise<void> done;
    pump(a, b, half, [&] { done.set_value(); });
    ASSERT_EQ(::write(a_far, "abc", 3), 3);
    ::shutdown(a_far, SHUT_WR);
    done.get_future().wait();
    char buf[8];
    EXPECT_EQ(::read(b_far, buf, sizeof buf), 3);
    EXPECT_EQ(::read(b_far, buf, sizeof buf), 0);
    // Whether b can still carry the answer back.
    ssize_t w = ::send(b_far, "x", 1, MSG_NOSIGNAL);
    ssize_t r = w == 1 ? ::recv(b, buf, 1, MSG_DONTWAIT) : -1;
    EXPECT_EQ(r == 1, half) << "half_close " << half;
    for (int fd : {a_far, a, b, b_far}) ::close(fd);
  }
}

TEST(ClockJump, MoreThanTwoSecondsApart) {
  EXPECT_FALSE(clock_jumped(5, 5));
  EXPECT_FALSE(clock_jumped(7, 5));   // exactly 2 s
  EXPECT_TRUE(clock_jumped(7.01, 5));
  EXPECT_TRUE(clock_jumped(65, 5));   // a minute's sleep
  EXPECT_TRUE(clock_jumped(1, 5));    // set back
}

}  // namespace
}  // namespace zvt::vmhelper
