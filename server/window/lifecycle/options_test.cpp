#include "server/window/lifecycle/options.hpp"

#include <gtest/gtest.h>

#include "base/file.hpp"
#include "server/window/core/testutil.hpp"

namespace zvt::window {
namespace {

using testutil::TempDir;

struct Replies {
  std::vector<protocol::Outbound> got;
  ReplyFn fn() {
    return [this](const protocol::Outbound& f) { got.push_back(f); };
  }
};

std::unique_ptr<Manager> threeWindows(const TempDir& dir) {
  testutil::writeText(dir.file("windows.json"),
                      R"([{"id":"a","dir":"/a","title":"A"},{"id":"b","dir":"/b","title":"B"},)"
                      R"({"id":"c","dir":"/c","title":"C","listPinned":false}])");
  return NewManager(nullptr, "", dir.path(), dir.file("windows.json"), base::Context::Background());
}

TEST(WindowOptions, ReorderPlacesKnownIdsOnceThenTheRest) {
  struct Case {
    std::vector<std::string> order, want;
  };
  const Case cases[] = {
      {{"c", "a", "x", "a"}, {"c", "a", "b"}},
      {{}, {"a", "b", "c"}},
      {{"x", "y"}, {"a", "b", "c"}},
      {{"b", "c", "a"}, {"b", "c", "a"}},
  };
  for (const auto& c : cases) {
    TempDir dir;
    auto m = threeWindows(dir);
    ReorderWindows(*m, c.order);
    EXPECT_EQ(m->order, c.want);
    auto again = NewManager(nullptr, "", dir.path(), dir.file("windows.json"), base::Context::Background());
    EXPECT_EQ(again->order, c.want) << "the new order is saved";
  }
}

TEST(WindowOptions, RenameTrimsAndRejectsBlankOrUnknown) {
  TempDir dir;
  auto m = threeWindows(dir);
  Replies r;
  RenameWindow(*m, r.fn(), "a", "   \t ");
  RenameWindow(*m, r.fn(), "zz", "Z");
  RenameWindow(*m, r.fn(), "a", "  B  ");  // another window's title is fine
  ASSERT_EQ(r.got.size(), 2u);
  EXPECT_EQ(r.got[0].MsgKey, "标题不能为空");
  EXPECT_EQ(r.got[0].windowId, "a");
  EXPECT_EQ(r.got[1].MsgKey, "窗口不存在");
  EXPECT_EQ(r.got[1].windowId, "zz");
  EXPECT_EQ(m->get("a")->titleOf(), "B");
}

TEST(WindowOptions, AdoptPinsKeepsRecordedValuesAndAlwaysReplies) {
  TempDir dir;
  auto m = threeWindows(dir);
  Replies r;
  AdoptPins(*m, r.fn(), {"a", "c", "nope"}, "q1");
  ASSERT_EQ(r.got.size(), 1u);
  EXPECT_EQ(r.got[0].type, "pinsAdopted");
  EXPECT_EQ(r.got[0].reqId, "q1");
  EXPECT_EQ(m->get("a")->pinnedRecorded(), std::optional<bool>(true));
  EXPECT_EQ(m->get("c")->pinnedRecorded(), std::optional<bool>(false)) << "explicit unpin stays";
  EXPECT_EQ(m->get("b")->pinnedRecorded(), std::nullopt);

  SetPinned(*m, std::nullopt, "b");
  EXPECT_EQ(m->get("b")->pinnedRecorded(), std::nullopt);
  SetPinned(*m, false, "a");
  EXPECT_EQ(m->get("a")->pinnedRecorded(), std::optional<bool>(false));
}

TEST(WindowOptions, WrapItemsAreCappedCleanedAndJoined) {
  std::vector<protocol::WrapItem> items(70, protocol::WrapItem{"", "t", "", "", false});
  items[0] = {"", "", "", "", true};        // empty: dropped, numbering not shifted
  items[1] = {"keep", "", "P1", "S1", true};
  items[2] = {"", "", "", "S3", true};      // on, no prefix
  items[3] = {"", "", "P4", "", false};     // off
  auto kept = cleanWrapItems(items);
  ASSERT_EQ(kept.size(), 63u);
  EXPECT_EQ(kept[0].id, "keep");
  EXPECT_EQ(kept[1].id, "wi-3");
  EXPECT_EQ(kept[2].id, "wi-4");
  EXPECT_EQ(kept.back().id, "wi-64");
  auto [pre, suf] = joinWrapItems(kept);
  EXPECT_EQ(pre, "P1");
  EXPECT_EQ(suf, "S1\nS3");

  TempDir dir;
  auto m = threeWindows(dir);
  SetWrapItems(*m, items);
  EXPECT_EQ(globalWrap(*m), (std::pair<std::string, std::string>{"P1", "S1\nS3"}));
  SetWindowWrap(*m, "a", true, "wp", "");
  EXPECT_EQ(effectiveWrap(*m, *m->get("a")), (std::pair<std::string, std::string>{"wp", ""}));
  EXPECT_EQ(effectiveWrap(*m, *m->get("b")), globalWrap(*m));
}

TEST(WindowOptions, DetectRunCommand) {
  struct Case {
    const char* pkg;
    const char* want;
  };
  const Case cases[] = {
      {R"({"scripts":{"dev":"vite"},"devDependencies":{"vite":"5"}})", "npm run dev -- --host"},
      {R"({"scripts":{"dev":"x","start":"y"},"dependencies":{"astro":"1"}})", "npm run dev -- --host"},
      {R"({"scripts":{"dev":"next dev"},"dependencies":{"next":"14"}})", "npm run dev"},
      {R"({"scripts":{"start":"node ."}})", "npm start"},
      {R"({"scripts":{"build":"tsc"}})", ""},
      {R"({"scripts":)", ""},
      {nullptr, ""},
  };
  for (const auto& c : cases) {
    TempDir dir;
    if (c.pkg) testutil::writeText(dir.file("package.json"), c.pkg);
    EXPECT_EQ(detectRunCommand(dir.path()), c.want) << (c.pkg ? c.pkg : "(none)");
  }
}

TEST(WindowOptions, SeedSettingsNeverOverwrites) {
  TempDir dir;
  auto m = NewManager(nullptr, "", dir.path(), "", base::Context::Background());
  std::string file = dir.file(".claude/settings.local.json");
  seedClaudeSettings(*m, dir.path());
  EXPECT_EQ(base::read_file(file).value_or(""),
            "{\n  \"permissions\": {\n    \"allow\": [],\n    \"deny\": []\n  }\n}\n");
  EXPECT_EQ(testutil::fileMode(file), 0644u);
  EXPECT_EQ(testutil::fileMode(dir.file(".claude")), 0755u);
  testutil::writeText(file, "mine");
  seedClaudeSettings(*m, dir.path());
  EXPECT_EQ(base::read_file(file).value_or(""), "mine");

  TempDir other;
  testutil::writeText(other.file("tmpl.json"), "{\"t\":1}\n");
  auto m2 = NewManager(nullptr, other.file("tmpl.json"), other.path(), "", base::Context::Background());
  seedClaudeSettings(*m2, other.path());
  EXPECT_EQ(base::read_file(other.file(".claude/settings.local.json")).value_or(""), "{\"t\":1}\n");
}

}  // namespace
}  // namespace zvt::window
