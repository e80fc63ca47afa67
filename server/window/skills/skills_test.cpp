/*
 * Runs the skill requests against real folders and real git repositories, then compares the
 * captured replies with what is left on disk. Tests that send requests build their own fixture, so
 * no state passes from one to the next. They read last() straight after a call, which relies on
 * the final answer having arrived by the time the request function returns. Refusals are
 * recognised by their MsgKey, so a changed message text must be changed here too. The import tests
 * add a git daemon on loopback to the same fixture.
 */
#include "server/window/skills/skills.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <thread>

#include "base/file.hpp"
#include "base/process.hpp"
#include "server/protocol/frames.hpp"
#include "server/window/git/run/gitrun.hpp"
#include "server/window/core/testutil.hpp"
#include "server/window/skills/skills_fixture.hpp"
#include "testing/run/free_port.hpp"

namespace zvt::window {
namespace {

namespace fs = std::filesystem;
using testutil::writeText;

// Turns a listing into "name/scope" strings in reply order, so one comparison covers the names,
// their scopes and the sorting.
std::vector<std::string> names(const protocol::Outbound& f) {
  std::vector<std::string> out;
  for (const auto& s : f.skills) out.push_back(s.name + "/" + s.scope);
  return out;
}

TEST(Skills, SafeNames) {
  struct Case {
    const char *in, *out;
  };
  // The order of the steps shows in "../x": the slash becomes a dash first, giving "..-x", and
  // deleting ".." leaves "-x". In "a....b" both pairs go, and "..." loses one pair and then the
  // single dot left at the end, so no name remains.
  for (const Case& c : {Case{"  my skill ", "my skill"}, Case{"a/b\\c", "a-b-c"}, Case{"../x", "-x"}, Case{"...", ""},
                        Case{". .hidden. ", "hidden"}, Case{"a....b", "ab"}, Case{"", ""}})
    EXPECT_EQ(safeName(c.in), c.out) << c.in;
}

TEST(Skills, FrontMatterIsReadLiterally) {
  SkillsFixture f;
  struct Case {
    const char* text;
    const char *name, *description;
  };
  // In order: a name after the closing fence is ignored; the opening fence may be indented and
  // follow other text, and quotes stay in the value; empty values count as missing; without a
  // fence the folder name stands; a blank name does not clear an earlier one, a later filled one
  // replaces it, and the closing fence may be absent.
  for (const Case& c : {
           Case{"---\nname: pdf\ndescription: reads PDFs\n---\nname: later\n", "pdf", "reads PDFs"},
           Case{"intro\n  ---  \nname: \"quoted\"\n---\n", "\"quoted\"", ""},
           Case{"---\nname:\ndescription:\n---\n", "folder", ""},
           Case{"# just a heading\n", "folder", ""},
           Case{"---\nname: a\nname:   \nname: b\n", "b", ""},
       }) {
    writeText(f.root.file("SKILL.md"), c.text);
    auto front = parseSkillMD(f.root.file("SKILL.md"), "folder");
    ASSERT_TRUE(front) << c.text;
    EXPECT_EQ(front->name, c.name) << c.text;
    EXPECT_EQ(front->description, c.description) << c.text;
  }
  std::string late = "---\n";
  for (int i = 0; i < 45; ++i) late += "x: y\n";
  writeText(f.root.file("SKILL.md"), late + "name: toolate\n");
  EXPECT_EQ(parseSkillMD(f.root.file("SKILL.md"), "folder")->name, "folder") << "only 40 lines are read";
  EXPECT_FALSE(parseSkillMD(f.root.file("none.md"), "folder"));
}

TEST(Skills, ListingScopesLinksAndEmpty) {
  SkillsFixture f;
  std::string proj = f.dir("proj");
  // The window supplies the project folder: a listing that names window "w" and no dir also covers
  // proj, while one without a window shows the user's skills alone.
  f.window(proj);
  ListSkills(*f.m, f.reply, "l0", "w", "");
  EXPECT_EQ(protocol::encode_frame(f.last()).find("\"skills\""), std::string::npos) << "no key without skills";

  // Both scopes hold a skill called "same" in differently named folders, so the clash is on the
  // front matter name and not on the folder. The user's entry is the one kept, which its
  // description proves below.
  f.skill(f.userBase() + "/dup", "---\nname: same\ndescription: user one\n---\n");
  f.skill(f.userBase() + "/zed", "no front matter");
  f.skill(proj + "/.claude/skills/other", "---\nname: same\n---\n");
  f.skill(proj + "/.claude/skills/alpha", "---\nname: alpha\n---\n");
  // Neither a folder without SKILL.md nor a link to a proper skill folder may show up in the
  // listings.
  f.dir("proj/.claude/skills/nofile");
  f.skill(f.root.file("elsewhere"), "---\nname: linked\n---\n");
  ASSERT_EQ(::symlink(f.root.file("elsewhere").c_str(), (proj + "/.claude/skills/link").c_str()), 0);

  ListSkills(*f.m, f.reply, "l1", "w", "");
  EXPECT_EQ(names(f.last()), (std::vector<std::string>{"alpha/project", "same/user", "zed/user"}));
  EXPECT_EQ(f.last().skills[1].description, "user one");
  ListSkills(*f.m, f.reply, "l2", "", "");
  EXPECT_EQ(names(f.last()), (std::vector<std::string>{"same/user", "zed/user"}));
  ListSkills(*f.m, f.reply, "l3", "", "/etc");
  EXPECT_EQ(f.last().MsgKey, "找不到技能目录") << "a project folder lies in the browse root";
}

TEST(Skills, PastedContent) {
  SkillsFixture f;
  struct Case {
    const char *title, *content, *folder, *file;
  };
  // Text without front matter gets one: the first line that is not a heading becomes the
  // description, and "Custom skill" fills in when there are only headings. Text that brings its
  // own front matter is stored as it is apart from trimming, and with no title given its name
  // picks the folder.
  for (const Case& c : {
           Case{"", "# Title\nWrites release notes.\nMore.", "my-skill",
                "---\nname: my-skill\ndescription: Writes release notes.\n---\n\n# Title\nWrites release notes.\nMore."},
           Case{"notes", "# A\n## B\n", "notes", "---\nname: notes\ndescription: Custom skill\n---\n\n# A\n## B"},
           Case{"", "\n---\nname: from-content\n---\nbody\n", "from-content", "---\nname: from-content\n---\nbody"},
       }) {
    ImportSkillContent(*f.m, f.reply, "c", "", c.title, c.content);
    EXPECT_EQ(f.last().type, "skillList") << c.folder;
    EXPECT_EQ(base::read_file(f.userBase() + "/" + c.folder + "/SKILL.md").value_or(""), c.file) << c.folder;
  }
  std::string longLine(100, 'x');
  ImportSkillContent(*f.m, f.reply, "c", "", "long", longLine);
  // The newline after the 80 characters is part of the search, so a longer description would not
  // match.
  EXPECT_NE(base::read_file(f.userBase() + "/long/SKILL.md").value_or("").find("description: " + longLine.substr(0, 80) + "\n"),
            std::string::npos);
  ImportSkillContent(*f.m, f.reply, "c", "", "x", "   ");
  EXPECT_EQ(f.last().MsgKey, "技能内容为空");
}

// Skill names become folders: a NUL would cut "keep\0x" to the skill "keep".
TEST(Skills, NamesWithANulAreRefused) {
  SkillsFixture f;
  const std::string keepText = "---\nname: keep\n---\n";
  f.skill(f.userBase() + "/keep", keepText);
  // Built by count, because a string made from the literal "\0" would end at once and be empty.
  const std::string nul(1, '\0');
  struct Case {
    const char* name;
    std::function<void()> send;
    const char* key;
  };
  // The same kind of name is refused under different keys: removal and import object to the name,
  // the playground reports that its folder could not be made, and the listing reports a missing
  // skill folder.
  const Case cases[] = {
      {"removeSkill", [&] { RemoveSkill(*f.m, f.reply, "r", "", "keep" + nul + "x"); }, "技能名不对"},
      {"importSkillContent title", [&] { ImportSkillContent(*f.m, f.reply, "c", "", "keep" + nul + "x", "body"); },
       "技能名不对"},
      {"importSkillContent front matter",
       [&] { ImportSkillContent(*f.m, f.reply, "c", "", "", "---\nname: keep" + nul + "x\n---\nbody"); }, "技能名不对"},
      {"skillPlayground", [&] { SkillPlayground(*f.m, f.reply, "p", "keep" + nul + "x"); }, "创建工作目录失败:%s"},
      {"listSkills scope", [&] { ListSkills(*f.m, f.reply, "l", "", f.root.path() + nul + "/x"); }, "找不到技能目录"},
  };
  for (const auto& c : cases) {
    f.got.clear();
    c.send();
    // Exactly one frame means the refusal is the whole answer, with no progress or fresh list
    // after it.
    ASSERT_EQ(f.got.size(), 1u) << c.name;
    EXPECT_EQ(f.got[0].MsgKey, c.key) << c.name;
  }
  EXPECT_EQ(base::read_file(f.userBase() + "/keep/SKILL.md").value_or(""), keepText);
  EXPECT_FALSE(fs::exists(f.root.file("home/Quorrel/keep")));
}

TEST(Skills, Removal) {
  SkillsFixture f;
  f.skill(f.userBase() + "/keep", "---\nname: keep\n---\n");
  f.skill(f.userBase() + "/gone", "---\nname: gone\n---\n");
  // Has no SKILL.md and so is not a skill: removing it below must answer that the skill is gone,
  // send a fresh list and leave the folder in place.
  f.dir("home/.claude/skills/empty");
  // Removal refuses such names instead of cleaning them: safeName would make "a-b" of "a/b", which
  // could be the name of a different skill.
  for (const char* bad : {"../x", "a/b", "a\\b", "..", ""}) {
    f.got.clear();
    RemoveSkill(*f.m, f.reply, "r", "", bad);
    ASSERT_EQ(f.got.size(), 1u) << bad;
    EXPECT_EQ(f.got[0].MsgKey, "技能名不对") << bad;
  }
  f.got.clear();
  RemoveSkill(*f.m, f.reply, "r", "", "empty");
  ASSERT_EQ(f.got.size(), 2u);
  EXPECT_EQ(f.got[0].MsgKey, "这个技能不在了,列表已刷新");
  EXPECT_EQ(f.got[1].type, "skillList");
  EXPECT_TRUE(fs::exists(f.userBase() + "/empty"));

  // A skill folder that is a link goes as a link; what it points to stays.
  f.skill(f.root.file("shared/linked"), "---\nname: linked\n---\n");
  ASSERT_EQ(::symlink(f.root.file("shared/linked").c_str(), (f.userBase() + "/linked").c_str()), 0);
  RemoveSkill(*f.m, f.reply, "r", "", "linked");
  EXPECT_TRUE(fs::exists(f.root.file("shared/linked/SKILL.md")));
  RemoveSkill(*f.m, f.reply, "r", "", "gone");
  EXPECT_EQ(names(f.last()), std::vector<std::string>{"keep/user"});
}

TEST(Skills, AProjectsLinkedSkillsFolderLeadsNoWriteOutOfTheRoot) {
  SkillsFixture f;
  // Lies in the second temporary folder, which is not part of the browse root.
  const std::string out = f.tmp.path() + "/outside";
  f.skill(out + "/victim", "---\nname: victim\n---\n");
  // The link sits at a different depth each time: the skills folder itself, the .claude folder
  // above it, or a single skill's folder below it. A check of just one level would miss the other
  // two.
  struct Case {
    const char *project, *link, *target;  // `link` in the project points at `target`
  } cases[] = {
      {"p1", ".claude/skills", "outside"},
      {"p2", ".claude", "outside"},
      {"p3", ".claude/skills/notes", "outside"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.project);
    const std::string proj = f.dir(c.project);
    const std::string link = proj + "/" + c.link;
    // Makes only the folders above the link, since symlink fails when something already exists at
    // the link's own path.
    fs::create_directories(fs::path(link).parent_path());
    ASSERT_EQ(::symlink((f.tmp.path() + "/" + c.target).c_str(), link.c_str()), 0);
    f.got.clear();
    ImportSkillContent(*f.m, f.reply, "c", proj, "notes", "body");
    EXPECT_EQ(f.last().type, "error");
    RemoveSkill(*f.m, f.reply, "r", proj, "victim");
    EXPECT_TRUE(fs::exists(out + "/victim/SKILL.md"));
  }
  EXPECT_EQ(base::read_file(out + "/victim/SKILL.md").value_or(""), "---\nname: victim\n---\n");
  // One check for each place a followed link would write to: p1 would create outside/notes, p2
  // outside/skills/notes, and p3 would put SKILL.md straight into outside.
  EXPECT_FALSE(fs::exists(out + "/notes"));
  EXPECT_FALSE(fs::exists(out + "/skills"));
  EXPECT_FALSE(fs::exists(out + "/SKILL.md"));

  // A link that stays inside the root is followed.
  const std::string shared = f.dir("shared-skills");
  const std::string proj = f.dir("p4");
  fs::create_directories(proj + "/.claude");
  ASSERT_EQ(::symlink(shared.c_str(), (proj + "/.claude/skills").c_str()), 0);
  ImportSkillContent(*f.m, f.reply, "c", proj, "notes", "body");
  EXPECT_EQ(f.last().type, "skillList");
  EXPECT_TRUE(fs::exists(shared + "/notes/SKILL.md"));
}

TEST(Skills, Playground) {
  SkillsFixture f;
  EXPECT_EQ(playgroundBase(*f.m), f.root.file("home/Quorrel"));
  // With demo and demo_1 taken, the next free name is demo_2; existing playgrounds are not reused.
  f.dir("home/Quorrel/demo");
  f.dir("home/Quorrel/demo_1");
  SkillPlayground(*f.m, f.reply, "p", "demo");
  EXPECT_EQ(f.last().type, "playgroundDir");
  EXPECT_EQ(f.last().path, f.root.file("home/Quorrel/demo_2"));
  EXPECT_TRUE(fs::is_directory(f.last().path));
  // Cleaning "..." leaves no name, so the folder falls back to "skill", which is still free and
  // needs no number.
  SkillPlayground(*f.m, f.reply, "p", "...");
  EXPECT_EQ(f.last().path, f.root.file("home/Quorrel/skill"));

  // A browse root that does not hold the home folder gets its own playground.
  testutil::TempDir other;
  auto m2 = NewManager(nullptr, "", other.path(), "", base::Context::Background());
  EXPECT_EQ(playgroundBase(*m2), other.file("Quorrel"));
  // The root "/" contains every home folder, so the playground goes back under HOME.
  auto root = NewManager(nullptr, "", "/", "", base::Context::Background());
  EXPECT_EQ(playgroundBase(*root), f.root.file("home/Quorrel"));
}

// Repositories made of files and links, committed as they are and served by git's own
// daemon on loopback: imports take network addresses only.
struct RepoFixture : SkillsFixture {
  std::string served;
  // Stays empty when git could not be started, and the destructor then has nothing to stop.
  std::optional<base::Process> daemon;
  RepoFixture() {
    const std::string repos = dir("repos");
    const std::string port = zvt::testing::FreePort();
    base::ProcessSpec invocation;
    // The base path maps an address ending in /two to repos/two, and --export-all serves
    // repositories that lack git's export marker file.
    invocation.argv = {"git", "daemon", "--listen=127.0.0.1", "--port=" + port, "--base-path=" + repos, "--export-all",
                       "--reuseaddr", repos};
    invocation.out = invocation.err = base::Stdio::Null;
    // A group of its own lets the destructor's signal reach the daemon and the helpers it starts
    // without hitting the test process.
    invocation.new_process_group = true;
    auto p = base::Process::start(invocation);
    EXPECT_TRUE(p);
    if (p) daemon = std::move(*p);
    served = "git://127.0.0.1:" + port + "/";
    // Something must be there to ask for: ls-remote on this repository succeeds only once the
    // daemon is listening. The loop tries up to 200 times with 50 ms pauses, about ten seconds of
    // waiting, and then goes on regardless.
    repo("probe", {{"x", "x"}});
    for (int i = 0; i < 200 && !runGit(repos, {"ls-remote", "--", served + "probe"}).ok(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // Runs before the base fixture's members are destroyed, so the daemon has ended by the time the
  // folders it serves are deleted.
  ~RepoFixture() {
    if (!daemon) return;
    daemon->kill_group(SIGTERM);
    (void)daemon->wait(base::Context::Background());
  }
  // The repository at `d`; its folder.
  std::string make(const std::string& d, const std::vector<std::pair<std::string, std::string>>& files,
                   const std::vector<std::pair<std::string, std::string>>& links = {}) {
    fs::create_directories(d);
    runGit(d, {"init", "-q"});
    for (auto& [p, text] : files) {
      fs::create_directories(fs::path(d + "/" + p).parent_path());
      writeText(d + "/" + p, text);
    }
    // Git commits a link as its target text, not the content behind it, so a clone gets a link to
    // the same absolute path.
    for (auto& [p, to] : links) {
      fs::create_directories(fs::path(d + "/" + p).parent_path());
      EXPECT_EQ(::symlink(to.c_str(), (d + "/" + p).c_str()), 0);
    }
    EXPECT_TRUE(runGit(d, {"add", "-A"}).ok());
    EXPECT_TRUE(runGit(d, {"commit", "-q", "-m", "skills"}).ok());
    return d;
  }
  // A served repository; its address.
  std::string repo(const std::string& name, const std::vector<std::pair<std::string, std::string>>& files,
                   const std::vector<std::pair<std::string, std::string>>& links = {}) {
    make(dir("repos/" + name), files, links);
    return served + name;
  }
};

TEST(SkillImport, FindsSkillFoldersAndNamesThem) {
  RepoFixture f;
  // Covers each place that is searched: a is directly under the root and b is under skills/, while
  // docs/x is in neither and must not be imported. The file of b has no front matter, so b is
  // named after its folder.
  std::string two = f.repo("two", {{"a/SKILL.md", "---\nname: alpha\n---\n"}, {"a/run.sh", "#!/bin/sh\n"},
                                   {"skills/b/SKILL.md", "plain"}, {"docs/x/SKILL.md", "deep"}});
  ::chmod(f.root.file("repos/two/a/run.sh").c_str(), 0755);
  ImportSkill(*f.m, f.reply, "i", "", two, "");
  EXPECT_EQ(names(f.last()), (std::vector<std::string>{"alpha/user", "b/user"})) << protocol::encode_frame(f.got[f.got.size() - 2]);
  // The frames run from progress at 3 percent through progress at 99 to the list itself, which
  // makes the last progress frame the second from the end.
  EXPECT_EQ(f.got.front().type, "skillProgress");
  EXPECT_EQ(f.got.front().pct, 3);
  EXPECT_EQ(f.got[f.got.size() - 2].pct, 99);
  EXPECT_EQ(testutil::fileMode(f.userBase() + "/alpha/run.sh"), 0644u) << "execute bits are not kept";
  EXPECT_FALSE(fs::exists(f.userBase() + "/alpha/.git"));

  // A skill at the repository's root takes its folder name from the address, without the trailing
  // slash and ".git", and not from the front matter's "other".
  std::string root = f.repo("pdf-tools.git", {{"SKILL.md", "---\nname: other\n---\n"}});
  ImportSkill(*f.m, f.reply, "i", "", root + "/", "");
  EXPECT_TRUE(fs::exists(f.userBase() + "/pdf-tools/SKILL.md"));

  std::string deep = f.repo("deep", {{"docs/x/SKILL.md", "deep"}});
  ImportSkill(*f.m, f.reply, "i", "", deep, "");
  EXPECT_EQ(f.last().MsgKey, "这个仓库里没有 SKILL.md");
  // A given path reaches folders the search skips, and slashes around it are dropped. It must name
  // the skill folder itself: "docs" is refused although docs/x below it holds a skill.
  ImportSkill(*f.m, f.reply, "i", "", deep, "/docs/x/");
  EXPECT_TRUE(fs::exists(f.userBase() + "/x/SKILL.md"));
  ImportSkill(*f.m, f.reply, "i", "", deep, "docs");
  EXPECT_EQ(f.last().MsgKey, "这个子目录里没有 SKILL.md");
}

TEST(SkillImport, RefusalsAndLinksLeadingOut) {
  RepoFixture f;
  std::string ssh = f.dir("home/.ssh");
  writeText(ssh + "/id_ed25519", "PRIVATE KEY");
  // Makes the folder look like a skill, so following a link to it would show up as an extra "ssh"
  // or "evil" entry.
  writeText(ssh + "/SKILL.md", "---\nname: ssh\n---\n");
  // Two links lie inside the valid skill, one to a folder and one to a file, and two lie where
  // skill folders are searched for. Skill a must still be imported, just without its links.
  std::string r = f.repo("links", {{"a/SKILL.md", "---\nname: a\n---\n"}},
                         {{"a/evil", ssh}, {"a/key", ssh + "/id_ed25519"}, {"evil", ssh}, {"skills", ssh}});
  ImportSkill(*f.m, f.reply, "i", "", r, "");
  EXPECT_EQ(names(f.last()), std::vector<std::string>{"a/user"});
  EXPECT_FALSE(fs::exists(f.userBase() + "/a/evil"));
  EXPECT_FALSE(fs::exists(f.userBase() + "/a/key"));
  EXPECT_FALSE(fs::exists(f.userBase() + "/ssh"));

  struct Case {
    const char *address, *path, *key;
  };
  const std::string marker = f.root.file("marker");
  const char* kLocal = "只能克隆网络上的仓库(https、ssh 或 git 地址)";
  const std::string missing = f.served + "missing";
  // Local repositories, inside the browse root and outside it: never copied from.
  const std::string local = "file://" + f.root.file("repos/links");
  // This folder is a sibling of the browse root and its path begins with the same text, yet it is
  // not inside. The destructor deletes it because no temporary folder of the fixture covers it.
  struct Away {
    std::string path;
    ~Away() { fs::remove_all(path); }
  } away{f.root.path() + "-away"};
  const std::string outsidePath = f.make(away.path, {{"SKILL.md", "---\nname: outside\n---\n"}});
  const std::string outsideFile = "file://" + outsidePath;
  // Starts with dashes, so git could take it for an option and run the command in it; the marker
  // file would then exist.
  const std::string opt = "--upload-pack=touch " + marker;
  // "a/.." is refused even though it would lead back to the repository's own root, and "evil" and
  // "a/evil" because they are links. A local path is refused for what it is, whether it exists or
  // not, whereas an unknown repository on the daemon gets as far as a failed clone.
  for (const Case& c : {Case{"", "", "请提供 git 地址"}, Case{r.c_str(), "../x", "子目录不合法"},
                        Case{r.c_str(), "a/..", "子目录不合法"}, Case{r.c_str(), "evil", "子目录不合法"},
                        Case{r.c_str(), "a/evil", "子目录不合法"}, Case{opt.c_str(), "", "克隆失败:%s"},
                        Case{missing.c_str(), "", "克隆失败:%s"}, Case{"/nowhere/x.git", "", kLocal},
                        Case{local.c_str(), "", kLocal}, Case{outsideFile.c_str(), "", kLocal},
                        Case{outsidePath.c_str(), "", kLocal}}) {
    f.got.clear();
    ImportSkill(*f.m, f.reply, "i", "", c.address, c.path);
    EXPECT_EQ(f.last().MsgKey, c.key) << c.address << " " << c.path;
  }
  f.got.clear();
  // Sent outside the table because the table's C strings would end at the NUL and lose the rest of
  // the address.
  ImportSkill(*f.m, f.reply, "i", "", r + std::string(1, '\0') + "x", "");
  EXPECT_EQ(f.last().MsgKey, kLocal);
  EXPECT_FALSE(fs::exists(marker));
  EXPECT_FALSE(fs::exists(f.userBase() + "/outside"));
  // Here the address is good and the destination is wrong: the scope lies outside the browse root.
  ImportSkill(*f.m, f.reply, "i", "/etc", r, "");
  EXPECT_EQ(f.last().MsgKey, "找不到技能目录");
  // TMPDIR points here, so anything found is a working folder that an import, finished or refused,
  // did not remove.
  for (auto& e : fs::directory_iterator(f.tmp.path())) ADD_FAILURE() << "left behind: " << e.path();
}

}  // namespace
}  // namespace zvt::window
