// The chat page's files: download names, memory requests and their files, the share anchor,
// and the wording of confirm dialogs.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <regex>
#include <set>

#include "app/core/insights/downloadname.hpp"
#include "app/core/insights/memorylib.hpp"
#include "app/core/insights/pagepanels.hpp"

namespace orvane {
namespace {

namespace fs = std::filesystem;
using ChatBridge::MemoryAction;

// A folder of its own for each test, removed with its contents when the test's scope ends, also
// after a failed ASSERT.
struct TempDir {
  std::string path;
  TempDir() {
    // Kept as a non-const string because mkdtemp writes the chosen name over the X characters in
    // place.
    std::string t = (fs::temp_directory_path() / "orvane-page-XXXXXX").string();
    path = ::mkdtemp(t.data());
  }
  ~TempDir() {
    // The error_code overload keeps a failed clean-up from throwing out of the destructor.
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  std::string operator/(const std::string& name) const { return path + "/" + name; }
  // The stream is a temporary, closed at the end of the statement, so the content is written
  // before the next line runs. The parent folder must already exist.
  void file(const std::string& name) const { std::ofstream(*this / name) << "{}\n"; }
};

TEST(DownloadDestination, NamesAgainstWhatIsThere) {
  // Stands in for a disk. The names are picked to force numbering: report.pdf and report (1).pdf
  // are both taken, so the next free name is report (2).pdf.
  const std::set<std::string> present = {
      "/d/report.pdf", "/d/report (1).pdf", "/d/notes",    "/d/archive.tar.gz", "/d/download",
      "/d/.profile",   "/d/notes.",         "/d/a_b_c.txt", "/d/a_b_c (1).txt", "/d/x (1)"};
  auto exists = [&](const std::string& p) { return present.count(p) > 0; };
  // The wants fix the order of the steps: "a/b:c.txt" is first cleaned to a_b_c.txt and then
  // numbered, while in the empty /e it is cleaned only. The number goes before the last extension,
  // so archive.tar.gz becomes "archive.tar (1).gz". Blank names and the dot names fall back to
  // "download".
  struct Case {
    std::string dir, suggested, want;
  } cases[] = {
      {"/d", "report.pdf", "/d/report (2).pdf"},
      {"/d/", "report.pdf", "/d/report (2).pdf"},
      {"/d", "notes", "/d/notes (1)"},
      {"/d", "archive.tar.gz", "/d/archive.tar (1).gz"},
      {"/d", "a/b:c.txt", "/d/a_b_c (2).txt"},
      {"/d", "fresh.txt", "/d/fresh.txt"},
      {"/d", " \n\tfresh.txt \n", "/d/fresh.txt"},
      {"/d", "", "/d/download (1)"},
      {"/d", " \n", "/d/download (1)"},
      {"/d", ".", "/d/download (1)"},
      {"/d", "..", "/d/download (1)"},
      {"/d", "../..", "/d/.._.."},        // slashes go before anything else is looked at
      {"/d", ".profile", "/d/.profile (1)"},  // a leading dot opens no extension
      {"/d", "notes.", "/d/notes. (1)"},      // nor does a trailing one
      {"/d", "x (1)", "/d/x (1) (1)"},
      {"/e", "a/b:c.txt", "/e/a_b_c.txt"},
  };
  for (const auto& c : cases) EXPECT_EQ(ChatURL::downloadDestination(c.dir, c.suggested, exists), c.want)
      << c.suggested;
}

TEST(DownloadDestination, AfterEveryNumberTakesARandomSuffixUnasked) {
  int asked = 0;
  std::vector<std::string> seen;
  // Claims that each name is taken, which drives the search through its whole range, and records
  // the order of the questions.
  auto all = [&](const std::string& p) {
    ++asked;
    seen.push_back(p);
    return true;
  };
  const std::string got = ChatURL::downloadDestination("/d", "report.zip", all);
  // The plain name plus the numbers 1 to 999 make 1000 questions. The name finally returned is not
  // among them, as the last one asked is number 999.
  EXPECT_EQ(asked, 1000);
  EXPECT_EQ(seen.front(), "/d/report.zip");
  EXPECT_EQ(seen[1], "/d/report (1).zip");
  EXPECT_EQ(seen.back(), "/d/report (999).zip");
  // The suffix is random, so only its form can be checked: eight upper-case hex digits before the
  // extension.
  EXPECT_TRUE(std::regex_match(got, std::regex("/d/report-[0-9A-F]{8}\\.zip"))) << got;

  // This call also adds to asked and seen, so the exact counts have to be checked above it.
  const std::string bare = ChatURL::downloadDestination("/d", "notes", all);
  EXPECT_TRUE(std::regex_match(bare, std::regex("/d/notes-[0-9A-F]{8}"))) << bare;
}

// A download must never write through what sits at its name: a link, even a dangling one,
// and a folder are as taken as a file.
TEST(DownloadDestination, TakenIsWhateverLstatFinds) {
  TempDir d;
  d.file("file");
  fs::create_directory(d / "folder");
  fs::create_symlink(d / "file", d / "link");
  // The target is never created. A check that follows links would call this name free, and writing
  // to it would create the file elsewhere.
  fs::create_symlink(d / "nowhere", d / "dangling");
  ASSERT_EQ(::mkfifo((d / "fifo").c_str(), 0600), 0);
  for (const char* name : {"file", "folder", "link", "dangling", "fifo"}) EXPECT_TRUE(ChatURL::taken(d / name)) << name;
  EXPECT_FALSE(ChatURL::taken(d / "absent"));

  // The first candidate is a dangling link and the second a folder, so both count as taken and
  // number 2 is the answer.
  fs::create_symlink(d / "elsewhere.zip", d / "report.zip");
  fs::create_directory(d / "report (1).zip");
  EXPECT_EQ(ChatURL::downloadDestination(d.path, "report.zip", ChatURL::taken), d / "report (2).zip");
  // Choosing a name must not bring the link's target into being.
  EXPECT_FALSE(fs::exists(d / "elsewhere.zip"));
}

std::optional<MemoryAction> action(const char* json) { return ChatBridge::memoryAction(json); }

TEST(MemoryAction, ReadFromPageMessages) {
  // Called without an argument it gives a share with no rectangle, the expected result wherever
  // only the rectangle is bad.
  const auto share = [](std::optional<ChatRect> r = std::nullopt) { return MemoryAction::share("notes", r); };
  // The rows fall into three groups: messages read in full, shares that lose a faulty rectangle
  // but stay shares, and messages refused outright. A negative x or y is fine while a negative
  // width is not, and "Reveal" fails because verbs are matched exactly.
  struct Case {
    const char* body;
    std::optional<MemoryAction> want;
  } cases[] = {
      {R"({"memory":"reveal","name":"notes"})", MemoryAction::reveal("notes")},
      {R"({"memory":"reveal","name":"a","rect":7})", MemoryAction::reveal("a")},
      {R"({"memory":"reveal","name":"../notes"})", MemoryAction::reveal("../notes")},  // the file lookup refuses it
      {R"({"memory":"share","name":"notes"})", share()},
      {R"({"memory":"share","name":"notes","rect":{"x":10,"y":20,"width":0,"height":0}})", share(ChatRect{10, 20, 0, 0})},
      {R"({"memory":"share","name":"notes","rect":{"x":-5.5,"y":-1,"width":30.25,"height":4}})",
       share(ChatRect{-5.5, -1, 30.25, 4})},
      {R"({"memory":"share","name":"notes","rect":{"x":10,"y":20,"width":-1,"height":0}})", share()},
      {R"({"memory":"share","name":"notes","rect":{"x":10,"y":20,"width":5}})", share()},
      {R"({"memory":"share","name":"notes","rect":{"x":"10","y":20,"width":5,"height":5}})", share()},
      {R"({"memory":"share","name":"notes","rect":{"x":true,"y":20,"width":5,"height":5}})", share()},
      {R"({"memory":"share","name":"notes","rect":{"x":1,"y":2,"width":null,"height":5}})", share()},
      {R"({"memory":"share","name":"notes","rect":[1,2,3,4]})", share()},
      {R"({"memory":"reveal","name":""})", std::nullopt},
      {R"({"memory":"reveal"})", std::nullopt},
      {R"({"memory":"reveal","name":5})", std::nullopt},
      {R"({"memory":"Reveal","name":"a"})", std::nullopt},
      {R"({"memory":"open","name":"a"})", std::nullopt},
      {R"({"memory":1,"name":"a"})", std::nullopt},
      {R"({"name":"a"})", std::nullopt},
      {R"("reveal")", std::nullopt},
      {R"(["reveal","a"])", std::nullopt},
      {R"({"memory":"reveal","name":"a")", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(action(c.body), c.want) << c.body;
}

TEST(MemoryAction, EqualityLooksAtTheRectangle) {
  EXPECT_EQ(MemoryAction::share("a"), MemoryAction::share("a"));
  // A rectangle of zeros is still a rectangle, so it must not compare equal to none.
  EXPECT_NE(MemoryAction::share("a"), MemoryAction::share("a", ChatRect{0, 0, 0, 0}));
  EXPECT_NE(MemoryAction::share("a", ChatRect{0, 0, 1, 1}), MemoryAction::share("a", ChatRect{0, 0, 1, 2}));
  EXPECT_NE(MemoryAction::share("a"), MemoryAction::reveal("a"));
  EXPECT_NE(MemoryAction::reveal("a"), MemoryAction::reveal("b"));
}

TEST(ChatAnchor, StaysInsideTheView) {
  const ChatRect b{0, 0, 800, 600};
  const double inf = std::numeric_limits<double>::infinity();
  // Two rows worked through: {100, 700, 20, 10} has its y clamped to 600 - 10 = 590. In bounds
  // {20, 30, 100, 100}, {5, 5, 10, 10} is first moved to 20, 30; unflipped, y then becomes 30 +
  // 130 - 30 - 10 = 120.
  struct Case {
    std::optional<ChatRect> r;
    ChatRect bounds;
    bool flipped;
    ChatRect want;
  } cases[] = {
      {std::nullopt, b, true, {399, 299, 2, 2}},
      {std::nullopt, b, false, {399, 299, 2, 2}},
      {ChatRect{10, 10, inf, 5}, b, true, {399, 299, 2, 2}},
      {ChatRect{10, 10, 5, std::nan("")}, b, false, {399, 299, 2, 2}},
      {ChatRect{790, 10, 50, 0.5}, b, true, {750, 10, 50, 1}},
      {ChatRect{790, 10, 50, 0.5}, b, false, {750, 589, 50, 1}},
      {ChatRect{-100, -100, 2000, 2000}, b, true, {0, 0, 800, 600}},
      {ChatRect{-100, -100, 2000, 2000}, b, false, {0, 0, 800, 600}},
      {ChatRect{100, 50, 0, 0}, b, true, {100, 50, 1, 1}},
      {ChatRect{100, 50, 20, 10}, b, false, {100, 540, 20, 10}},
      {ChatRect{100, 700, 20, 10}, b, true, {100, 590, 20, 10}},
      {ChatRect{5, 5, 10, 10}, ChatRect{20, 30, 100, 100}, true, {20, 30, 10, 10}},
      {ChatRect{5, 5, 10, 10}, ChatRect{20, 30, 100, 100}, false, {20, 120, 10, 10}},
  };
  for (const auto& c : cases) {
    const ChatRect got = ChatBridge::anchor(c.r, c.bounds, c.flipped);
    // Exact comparison of doubles works here because the inputs are whole numbers or halves and
    // nothing rounds. An x or y of -1 in the message can also mean that there was no rectangle.
    EXPECT_EQ(got, c.want) << (c.r ? c.r->x : -1) << "," << (c.r ? c.r->y : -1) << " flipped " << c.flipped << " got "
                           << got.x << "," << got.y << "," << got.width << "," << got.height;
  }
}

TEST(ChatMemoryLib, FindsOnlyRegularFilesOfValidNames) {
  TempDir d;
  d.file("notes.jsonl");
  // 249 bytes and the 6 of ".jsonl" make 255, the longest name common file systems take.
  d.file(std::string(249, 'n') + ".jsonl");  // a 255-byte file name
  fs::create_directory(d / "folder.jsonl");
  fs::create_symlink(d / "notes.jsonl", d / "l.jsonl");
  fs::create_symlink(d / "nowhere", d / "dangling.jsonl");
  ASSERT_EQ(::mkfifo((d / "fifo.jsonl").c_str(), 0600), 0);
  // The file really exists, so the refusal of ".hidden" must come from the name rule and not from
  // a failed lookup. The same goes for sub/inner below.
  d.file(".hidden.jsonl");
  fs::create_directory(d / "sub");
  d.file("sub/inner.jsonl");
  // Lies beside the temporary folder and not in it, so TempDir does not remove it; the test does
  // so itself at the end.
  const std::string outside = d.path + "-outside.jsonl";
  std::ofstream(outside) << "{}\n";

  // The name with a NUL is built with its length of 7. Cut at the NUL it would read "notes" and
  // find a real file, which is what the row guards against.
  struct Case {
    std::string name;
    bool found;
  } cases[] = {
      {"notes", true},
      {std::string(249, 'n'), true},
      {"absent", false},
      {"folder", false},
      {"l", false},
      {"dangling", false},
      {"fifo", false},
      {"", false},
      {".hidden", false},
      {"../notes", false},
      {"..", false},
      {"sub/inner", false},
      {"sub\\inner", false},
      {"..\\notes", false},
      {std::string("notes\0x", 7), false},
      {"/" + fs::path(outside).stem().string(), false},
  };
  for (const auto& c : cases) {
    // Uses the default ::lstat. With stat the link "l" would be followed to notes.jsonl and
    // wrongly found.
    const auto got = ChatMemoryLib::file(c.name, d.path);
    if (c.found)
      EXPECT_EQ(got, d / (c.name + ".jsonl")) << c.name;
    else
      EXPECT_EQ(got, std::nullopt) << c.name;
  }
  // A trailing slash on the folder must not be doubled in the result.
  EXPECT_EQ(ChatMemoryLib::file("notes", d.path + "/"), d / "notes.jsonl");
  // Normalising serves only the comparison of folders; the returned path keeps the spelling it was
  // given.
  EXPECT_EQ(ChatMemoryLib::file("notes", d.path + "/sub/.."), d.path + "/sub/../notes.jsonl");
  fs::remove(outside);
}

TEST(ChatMemoryLib, LengthIsCheckedBeforeTheFileSystem) {
  int asked = 0;
  // Passes each call on to the real lstat, so counting does not change the outcome.
  ChatMemoryLib::Lstat counting = [&](const char* p, struct stat* st) {
    ++asked;
    return ::lstat(p, st);
  };
  EXPECT_EQ(ChatMemoryLib::file(std::string(251, 'n'), "/tmp", counting), std::nullopt);
  // The é takes two bytes in UTF-8, so 250 characters make 251 bytes; this shows that the limit
  // counts bytes.
  EXPECT_EQ(ChatMemoryLib::file("é" + std::string(249, 'n'), "/tmp", counting), std::nullopt);  // 251 bytes
  EXPECT_EQ(ChatMemoryLib::file(".x", "/tmp", counting), std::nullopt);
  // All three names were refused by the rules alone, without a question to the file system.
  EXPECT_EQ(asked, 0);
  // 250 bytes passes the rules; the file system then has the last word.
  ChatMemoryLib::file(std::string(250, 'n'), "/tmp", counting);
  EXPECT_EQ(asked, 1);
}

TEST(ChatPanels, ConfirmSplitsAtTheFirstLineBreak) {
  using C = ChatPanels::Confirm;
  // Tells two cases apart: no line break gives no informative text, while a break with nothing
  // after it gives an empty one. Inner blank lines and spaces survive.
  struct Case {
    std::string text;
    C want;
  } cases[] = {
      {"Delete?\n\nIt goes for good.\n", {"Delete?", "It goes for good."}},
      {"Delete?", {"Delete?", std::nullopt}},
      {"", {"", std::nullopt}},
      {"Delete?\n", {"Delete?", ""}},
      {"Delete?\n\n\n", {"Delete?", ""}},
      {"a\nb\n\nc\n", {"a", "b\n\nc"}},
      {"a\n  b  \n", {"a", "  b  "}},  // only line breaks are trimmed
      {"\nrest", {"", "rest"}},
  };
  for (const auto& c : cases) EXPECT_EQ(ChatPanels::confirm(c.text), c.want) << c.text;
}

// A page's alert of megabytes shows its start only; short texts stay whole.
TEST(ChatPanels, ShownTextIsCutWithAnEllipsis) {
  // Each limit is tested at its edge: ten characters fit in ten, and the eleventh brings the
  // ellipsis. With two lines allowed the cut falls at the second line break, which is itself
  // dropped.
  struct Case {
    std::string text;
    size_t chars, lines;
    std::string want;
  } cases[] = {
      {"short", 10, 5, "short"},
      {"0123456789", 10, 5, "0123456789"},
      {"0123456789A", 10, 5, "0123456789…"},
      {"中文字符串很长", 3, 5, "中文字…"},  // never inside a character
      {"a\nb\nc\nd", 100, 2, "a\nb…"},
      {"a\nb", 100, 2, "a\nb"},
      {"", 0, 0, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(ChatPanels::shown(c.text, c.chars, c.lines), c.want) << c.text;
  // 8 MiB in a single line, so only the character limit can cut it.
  const std::string huge(8u << 20, 'x');
  const std::string cut = ChatPanels::shown(huge);
  EXPECT_EQ(cut, std::string(ChatPanels::kShownChars, 'x') + "…");
  // Forty lines have 39 breaks between them; the fortieth break would open another line, so the
  // cut comes before it. The ellipsis is measured in bytes, as size() counts them.
  EXPECT_EQ(ChatPanels::shown(std::string(100000, '\n')).size(), ChatPanels::kShownLines - 1 + std::string("…").size());
}

}  // namespace
}  // namespace orvane
