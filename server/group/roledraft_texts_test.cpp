/*
 * Pins down the texts around a role draft through the public functions: cleaning an answer,
 * choosing a language, choosing a prompt and limiting the length. The first two tests run tables
 * whose rows each isolate one rule, and print the input on a mismatch. The last test changes a
 * single draft step by step, so its blocks depend on the fields set before them and can't be
 * reordered freely.
 */
#include "server/group/roledraft_texts.hpp"

#include <gtest/gtest.h>

namespace zvt::group {
namespace {

using protocol::MemberRoleDraft;
using protocol::RoleDraftPeer;

TEST(RoleDraft, CleanRoleText) {
  // limit stands last with a default, so rows name it only when the cut itself is tested.
  struct Case {
    std::string in, name, out;
    long limit = 600;
  } cases[] = {
      {"好的,这是「小王」的职责:\n负责写测试。\n- 跑用例", "小王", "负责写测试。\n- 跑用例"},
      {"```markdown\n负责前端。\n```", "", "负责前端。"},
      {"Sure! Here you go.\n<role>\n负责后端接口。\n</role>\nHope it helps", "", "负责后端接口。"},
      {"<role>unclosed role text", "", "unclosed role text"},
      {"“负责审查代码。”", "", "负责审查代码。"},
      {"**职责:** 负责部署。", "", "负责部署。"},
      {"「小王」的职责:负责部署。", "小王", "负责部署。"},
      {"## Role: builds the site", "", "builds the site"},
      {"Keeps **all** tests green", "", "Keeps all tests green"},
      {"# 标题\n正文", "", "标题\n正文"},
      {"a\n\n\n\nb", "", "a\n\nb"},
      {"a\n \n\t\nb", "", "a\n\nb"},
      // One chatty line alone stays: only a preamble before further lines is dropped.
      {"好的,以下是职责:", "", "好的,以下是职责:"},
      {"x <!-- SUGGEST: more --> y", "", "x  y"},
      {"“a” and “b”", "", "“a” and “b”"},
      {"abcdef", "", "abc", 3},
      {"abcdef", "", "", 0},
      {"ab   cdef", "", "ab", 4},
      {"<role>  </role>", "", ""},
  };
  // EXPECT rather than ASSERT lets the remaining rows run after a failure, and c.in shows which
  // row it was.
  for (const auto& c : cases) EXPECT_EQ(CleanRoleText(c.in, c.name, c.limit), c.out) << c.in;
}

// The rows follow the order of decisions: script first, then the word count, then lang before
// locale. "writes the tests" has three words and speaks for itself, while "writes tests" has two
// and leaves the choice to the tags.
TEST(RoleDraft, RefineLanguage) {
  struct Case {
    std::string role, lang, locale, text;
    bool english;
  } cases[] = {
      {"テストを書く", "", "", "日文(日本語)", false},
      {"테스트 작성", "", "", "韩文(한국어)", false},
      {"写测试", "zh-TW", "", "繁体中文", false},
      {"写测试", "en", "", "中文(简体还是繁体跟用户写的一样)", false},
      {"writes the tests", "", "", "Write in the same language as the user's rough role.", true},
      {"writes tests", "de", "", "Write in this language: 德文(Deutsch).", true},
      {"writes tests", "zh", "", "简体中文", false},
      {"writes tests", "", "ja", "日文(日本語)", false},
      // Hyphens and apostrophes keep one word open; digits too (three words below).
      {"front-end user's", "", "en", "Write in this language: 英文(English).", true},
      {"v2x ab-c d'e", "", "", "Write in the same language as the user's rough role.", true},
      {"one, two; three", "", "", "Write in the same language as the user's rough role.", true},
      {"writes tests", "english", "pt-BR", "Write in this language: 语言代码 pt-br 对应的那种语言.", true},
      {"writes tests", "", "", "简体中文", false},
  };
  for (const auto& c : cases) {
    auto [text, english] = refineLanguage(c.role, c.lang, c.locale);
    EXPECT_EQ(text, c.text) << c.role << " " << c.lang;
    EXPECT_EQ(english, c.english) << c.role << " " << c.lang;
  }
  // Checks langName directly for region subtags, surrounding blanks and a word that is too long to
  // be a tag.
  EXPECT_EQ(langName("en-US"), "英文(English)");
  EXPECT_EQ(langName(" zh-Hant-TW "), "繁体中文");
  EXPECT_EQ(langName("english"), "");
}

TEST(RoleDraft, PromptChoiceAndLimit) {
  EXPECT_EQ(RoleDraftPrompt(std::nullopt, "").second->MsgKey, "缺少成员参数");
  MemberRoleDraft d;
  // Blanks and a newline alone must count as no name, not as a name to print.
  d.name = " \n ";
  EXPECT_EQ(RoleDraftPrompt(d, "").second->MsgKey, "成员名不能为空");

  // Only a name: the by-name prompt, with the other members but not the member itself.
  d.name = "Ann";
  d.groupTitle = "Site";
  // "ann" differs from the member's name "Ann" in case alone and must be left out. Bob covers the
  // lead mark and a role of two lines, Cy an empty role.
  std::vector<RoleDraftPeer> peers = {{"ann", "self", false}, {"Bob", "backend\nAPIs", true}, {"Cy", "", false}};
  // With Bob and Cy these 25 exceed the cap of 20 lines, and their 401 characters are one more
  // than a peer's role may show.
  for (int i = 0; i < 25; i++) peers.push_back({"P" + std::to_string(i), std::string(401, 'r'), false});
  d.others = peers;
  auto [byName, e1] = RoleDraftPrompt(d, "");
  ASSERT_FALSE(e1);
  EXPECT_NE(byName.find("要写职责的成员:Ann\n群名:Site\n"), std::string::npos);
  EXPECT_NE(byName.find("- Bob(组长):backend\n  APIs\n- Cy:(还没写职责)\n"), std::string::npos);
  EXPECT_EQ(byName.find("self"), std::string::npos);
  // Bob, Cy and P0 to P17 make exactly 20 lines, since the skipped "ann" doesn't count. P17 is
  // therefore the last peer shown.
  EXPECT_NE(byName.find("- P17:" + std::string(400, 'r') + "…\n"), std::string::npos);
  EXPECT_EQ(byName.find("- P18"), std::string::npos);  // 20 lines at most
  EXPECT_TRUE(byName.ends_with("用简体中文写。"));
  EXPECT_EQ(byName.find("<role>"), std::string::npos);

  // A rough role: the refine prompt; the lead flag changes only rule 3.
  d.others = std::vector<RoleDraftPeer>{{"Bob", "", false}};
  // Holds an empty line and an indented one, to check that the quote keeps the first as a bare ">"
  // and trims the second.
  d.role = "写前端\n\n 页面 ";
  auto [member, e2] = RoleDraftPrompt(d, "");
  d.lead = true;
  auto [lead, e3] = RoleDraftPrompt(d, "");
  EXPECT_NE(member.find("> 写前端\n>\n> 页面\n"), std::string::npos);
  EXPECT_NE(member.find("3. 写清和上面哪些成员配合"), std::string::npos);
  EXPECT_NE(lead.find("3. 它是组长"), std::string::npos);
  EXPECT_NE(lead.find("6. 整段用中文(简体还是繁体跟用户写的一样)写。"), std::string::npos);
  EXPECT_TRUE(lead.ends_with("标签外面一个字都不要写。"));
  d.role = "builds the web pages";
  // A rough role is enough by itself, so the empty name must drop its sentence and not cause an
  // error.
  d.name = "";
  auto [en, e4] = RoleDraftPrompt(d, "");
  EXPECT_TRUE(en.starts_with("You are helping the user"));
  EXPECT_EQ(en.find("Its name in the group"), std::string::npos);
  EXPECT_NE(en.find("- Bob: (no role written yet)\n"), std::string::npos);

  // 750 and 2000 are the lengths whose double meets the two bounds exactly; 3000 would give 6000
  // and is held at 4000.
  struct Limit {
    size_t roleLen, limit;
  } limits[] = {{0, 600}, {750, 1500}, {1000, 2000}, {2000, 4000}, {3000, 4000}};
  for (const auto& l : limits) {
    MemberRoleDraft r;
    r.role = std::string(l.roleLen, 'x');
    EXPECT_EQ(RoleDraftLimit(r), l.limit) << l.roleLen;
  }
  EXPECT_EQ(RoleDraftLimit(std::nullopt), 600u);
}

}  // namespace
}  // namespace zvt::group
