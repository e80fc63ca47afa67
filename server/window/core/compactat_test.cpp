#include "server/window/core/compactat.hpp"

#include <cstdlib>
#include <set>

#include <gtest/gtest.h>

#include "base/file.hpp"
#include "server/window/core/config.hpp"
#include "server/window/core/testutil.hpp"
#include "server/window/core/window.hpp"

namespace zvt::window {
namespace {

using testutil::TempDir;

struct Frames {
  std::vector<protocol::Outbound> got;
  ReplyFn fn() {
    return [this](const protocol::Outbound& f) { got.push_back(f); };
  }
};

std::unique_ptr<Manager> managerIn(const TempDir& dir, const std::string& store) {
  return NewManager(nullptr, "", dir.path(), store, base::Context::Background(), {});
}

std::shared_ptr<Window> addWindow(Manager& m, const std::string& id) {
  auto w = std::make_shared<Window>(id, "/d", "");
  base::MutexLock l(m.mu);
  m.windows[id] = w;
  m.order.push_back(id);
  return w;
}

// Sets ZVT_COMPACT_KEEP for one scope.
class KeepEnv {
 public:
  explicit KeepEnv(const char* v) {
    if (v) ::setenv("ZVT_COMPACT_KEEP", v, 1);
    else ::unsetenv("ZVT_COMPACT_KEEP");
  }
  ~KeepEnv() { ::unsetenv("ZVT_COMPACT_KEEP"); }
};

TEST(CompactAt, SetCompactAtNormalisesSavesAndTellsEveryone) {
  struct Case {
    int64_t asked, stored, window;
  } cases[] = {{3, 7, 103000}, {97, 0, 0}, {-5, 0, 0}, {96, 96, 993000}, {20, 20, 233000}, {0, 0, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.asked);
    TempDir dir;
    auto m = managerIn(dir, dir.file("windows.json"));
    auto w = addWindow(*m, "a");
    Frames all, mine;
    auto sub = m->Subscribe(all.fn());
    all.got.clear();
    SetCompactAt(*m, mine.fn(), "r1", c.asked);
    EXPECT_EQ(m->compactAtWanSetting(), c.stored);
    EXPECT_EQ(compactWindowFor(*m, *w), c.window);
    ASSERT_EQ(mine.got.size(), 1u);
    EXPECT_EQ(mine.got[0].type, "config");
    EXPECT_EQ(mine.got[0].reqId, "r1");
    EXPECT_EQ(mine.got[0].compactAtWan, std::optional<int64_t>(c.stored));
    ASSERT_EQ(all.got.size(), 1u);
    EXPECT_EQ(all.got[0].type, "config");
    EXPECT_EQ(all.got[0].reqId, "");
    EXPECT_EQ(loadConfig(dir.file("config.json")).cfg.compactAtWan, std::optional<int64_t>(c.stored));
    sub.unsubscribe();
  }
}

TEST(CompactAt, WindowThresholdWinsAndClears) {
  TempDir dir;
  auto m = managerIn(dir, dir.file("windows.json"));
  auto w = addWindow(*m, "a");
  Frames all;
  auto sub = m->Subscribe(all.fn());
  SetCompactAt(*m, nullptr, "", 20);

  all.got.clear();
  SetWindowCompactAt(*m, "a", true, 0);  // its own 0: the engine's default, not the global 20
  EXPECT_EQ(w->compactAtOf(), std::optional<int64_t>(0));
  EXPECT_EQ(compactWindowFor(*m, *w), 0);
  ASSERT_EQ(all.got.size(), 1u);
  EXPECT_EQ(all.got[0].type, "windows");
  EXPECT_NE(base::read_file(dir.file("windows.json")).value_or("").find("\"compactAtWan\": 0"), std::string::npos);
  {
    KeepEnv env(nullptr);
    EXPECT_EQ(compactKeepFor(*m, *w).Tokens, 80000);
  }

  SetWindowCompactAt(*m, "a", true, 5);
  EXPECT_EQ(w->compactAtOf(), std::optional<int64_t>(7));
  EXPECT_EQ(compactWindowFor(*m, *w), 103000);

  SetWindowCompactAt(*m, "a", false, 50);
  EXPECT_EQ(w->compactAtOf(), std::nullopt);
  EXPECT_EQ(compactWindowFor(*m, *w), 233000);

  all.got.clear();
  SetWindowCompactAt(*m, "nobody", true, 30);
  EXPECT_TRUE(all.got.empty());
  sub.unsubscribe();
}

TEST(CompactAt, KeepBudgetFollowsTheThresholdAndTheSwitches) {
  struct Case {
    const char* name;
    const char* config;     // config.json
    std::optional<int64_t> own;
    const char* env;
    int64_t tokens;
  } cases[] = {
      {"threshold 7", R"({"compactAtWan":7})", std::nullopt, nullptr, 17500},
      {"threshold 20", R"({"compactAtWan":20})", std::nullopt, nullptr, 50000},
      {"threshold 32 reaches the cap", R"({"compactAtWan":32})", std::nullopt, nullptr, 80000},
      {"no threshold", R"({"compactAtWan":0})", std::nullopt, nullptr, 80000},
      {"own threshold wins", R"({"compactAtWan":40})", 7, nullptr, 17500},
      {"keep read as 16", R"({"compactAtWan":0,"compactKeepWan":20})", std::nullopt, nullptr, 160000},
      {"keep 0 is off", R"({"compactAtWan":7,"compactKeepWan":-3})", std::nullopt, nullptr, 0},
      {"switched off", R"({"compactAtWan":7})", std::nullopt, " OFF ", 0},
      {"false too", R"({"compactAtWan":7})", std::nullopt, "false", 0},
      {"another word keeps it", R"({"compactAtWan":7})", std::nullopt, "disable", 17500},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    testutil::writeText(dir.file("config.json"), c.config, 0600);
    auto m = managerIn(dir, dir.file("windows.json"));
    auto w = addWindow(*m, "win/1 x");
    if (c.own) w->setCompactAt(c.own);
    KeepEnv env(c.env);
    auto keep = compactKeepFor(*m, *w);
    EXPECT_EQ(keep.Tokens, c.tokens);
    EXPECT_EQ(keep.Dir, c.tokens > 0 ? dir.file("compactkeep/" + keepDirName("win/1 x")) : "");
    if (c.tokens > 0) {
      EXPECT_TRUE(keep.Dir.starts_with(dir.file("compactkeep/win_1_x."))) << keep.Dir;
    }
  }

  // Without a state folder there is nowhere for the keep.
  TempDir dir;
  auto m = managerIn(dir, "");
  auto w = addWindow(*m, "a");
  KeepEnv env(nullptr);
  EXPECT_FALSE(compactKeepFor(*m, *w).on());
}

TEST(CompactAt, KeepDirNames) {
  // An id that needs no mapping keeps the name it always had, so its folder stays found.
  for (std::string id : {"w1", "abc-_9Z", "a_b", "_"}) EXPECT_EQ(keepDirName(id), id);

  // Any other id: today's mapping, then "." and the id's hash.
  struct Case {
    std::string id, prefix;
  } cases[] = {{"a/b c", "a_b_c."}, {"窗口", "__."}, {"", "_."}, {"..", "__."}, {"a b", "a_b."}, {"a/b", "a_b."}};
  std::set<std::string> names;
  for (const auto& c : cases) {
    const std::string name = keepDirName(c.id);
    EXPECT_TRUE(name.starts_with(c.prefix)) << c.id << " -> " << name;
    EXPECT_EQ(name.size(), c.prefix.size() + 16) << name;
    EXPECT_EQ(name.find_first_not_of("0123456789abcdef", c.prefix.size()), std::string::npos) << name;
    EXPECT_EQ(keepDirName(c.id), name) << "the same id, the same folder";
    names.insert(name);
  }
  // "a/b", "a b" and "a_b" once shared "a_b"; "" and "_" shared "_".
  names.insert(keepDirName("a_b"));
  names.insert(keepDirName("_"));
  EXPECT_EQ(names.size(), std::size(cases) + 2);
}

}  // namespace
}  // namespace zvt::window
