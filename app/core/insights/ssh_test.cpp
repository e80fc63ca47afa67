// SSH hosts: subtitles, ssh:// addresses, the ssh command line and environment, the note
// shown when ssh ends, and the SSH pane's model.
#include <gtest/gtest.h>

#include "app/core/insights/ssh.hpp"
#include "app/core/l10n.hpp"
#include "app/core/runprocess.hpp"
#include "base/process.hpp"

namespace orvane {
namespace {

using Strings = std::vector<std::string>;
// Typed empty values let a case leave out the port and still name a user after it.
const std::optional<int64_t> kNoPort;
const std::optional<std::string> kNoUser;

SSHHostData host(std::string h, std::optional<int64_t> port = kNoPort, std::optional<std::string> user = kNoUser,
                 std::optional<std::string> name = std::nullopt) {
  SSHHostData d;
  // The id is built before the next line moves h away. The pane test counts on its form: "nas"
  // gives "id-nas".
  d.id = "id-" + h;
  d.host = std::move(h);
  d.port = port;
  d.user = std::move(user);
  d.name = std::move(name);
  return d;
}

// Masking counts characters as a reader sees them, not bytes: the first two stay and three dots
// stand for the rest, whatever its length, so "nas" gives "na•••". With one or two characters, two
// dots replace the whole address; an empty one stays empty. User and port stay readable, while
// port 22 and an empty user are left out.
TEST(SSHHost, Subtitle) {
  struct Case {
    SSHHostData h;
    std::string shown, masked;
  } cases[] = {
      {host("nas", 22, "deploy"), "deploy@nas", "deploy@na•••"},
      {host("nas"), "nas", "na•••"},
      {host("fe80::1", 2222), "fe80::1:2222", "fe•••:2222"},
      {host("ab"), "ab", "••"},
      {host("a"), "a", "••"},
      {host("", 2222), ":2222", ":2222"},
      {host("abc", 70000, ""), "abc:70000", "ab•••:70000"},
      {host("日本語ホスト", kNoPort, "u"), "u@日本語ホスト", "u@日本•••"},
      {host("e\u0301xy"), "e\u0301xy", "e\u0301x•••"},  // a combining accent stays with its letter
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.h.subtitle(false), c.shown) << c.h.host;
    // The flag asks for masking, the reverse of the reveal flag that SSHPaneModel::make() takes.
    EXPECT_EQ(c.h.subtitle(true), c.masked) << c.h.host;
  }
}

// Both results are checked on the same host because they must agree on what is refused: wherever
// the URL is empty, so are the arguments. Port 22 is ssh's default and appears in neither.
// Brackets belong to the URL only, where they part an IPv6 address from the port; ssh gets the
// bare address after "--", which ends its options. The edges tried are 253 and 254 characters for
// a host, and 0, 1, 65535 and 70000 for a port.
TEST(SSHLauncher, URLAndArguments) {
  struct Case {
    SSHHostData h;
    std::optional<std::string> url;
    std::optional<Strings> args;
  } cases[] = {
      {host("nas", 22, "deploy"), "ssh://deploy@nas", Strings{"--", "deploy@nas"}},
      {host("nas", 2222, "deploy"), "ssh://deploy@nas:2222", Strings{"-p", "2222", "--", "deploy@nas"}},
      {host("nas", kNoPort, "deploy"), "ssh://deploy@nas", Strings{"--", "deploy@nas"}},
      {host("nas", 22, ""), "ssh://nas", Strings{"--", "nas"}},
      {host("nas"), "ssh://nas", Strings{"--", "nas"}},
      {host("fe80::1", kNoPort, "deploy"), "ssh://deploy@[fe80::1]", Strings{"--", "deploy@fe80::1"}},
      {host("fe80::1", 2222), "ssh://[fe80::1]:2222", Strings{"-p", "2222", "--", "fe80::1"}},
      {host("127.0.0.1", 1, "_a.b-c"), "ssh://_a.b-c@127.0.0.1:1", Strings{"-p", "1", "--", "_a.b-c@127.0.0.1"}},
      {host("h", 65535), "ssh://h:65535", Strings{"-p", "65535", "--", "h"}},
      {host(std::string(253, 'a')), "ssh://" + std::string(253, 'a'), Strings{"--", std::string(253, 'a')}},
      // Refused: no URL and nothing ssh would ever see.
      {host("-oProxyCommand=x"), {}, {}},
      {host(".nas"), {}, {}},
      {host(""), {}, {}},
      {host("na s"), {}, {}},
      {host("nas\n"), {}, {}},
      {host("a/b"), {}, {}},
      {host("user@nas"), {}, {}},
      {host(std::string(254, 'a')), {}, {}},
      {host("nas", 0), {}, {}},
      {host("nas", 70000), {}, {}},
      {host("nas", -22), {}, {}},
      {host("nas", kNoPort, "a b"), {}, {}},
      {host("nas", kNoPort, "-l"), {}, {}},
      {host("nas", kNoPort, ".x"), {}, {}},
      {host("nas", kNoPort, "a@b"), {}, {}},
      {host("nas", kNoPort, std::string(65, 'u')), {}, {}},
      {host("nas", kNoPort, "u\n"), {}, {}},
      // Any ":" reads as IPv6: bracketed, so never taken for a port.
      {host("nas:99"), "ssh://[nas:99]", Strings{"--", "nas:99"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SSHLauncher::url(c.h), c.url) << c.h.host << " " << c.h.user.value_or("-");
    EXPECT_EQ(SSHCommand::arguments(c.h), c.args) << c.h.host << " " << c.h.user.value_or("-");
  }
  // The longest user name accepted; the 65 characters in the table are refused, so the limit lies
  // between them.
  EXPECT_TRUE(SSHLauncher::userOk(std::string(64, 'u')));
}

// environment() picks variables by name instead of passing the app's own through: SECRET and
// LD_PRELOAD vanish in the second case, and LANG keeps the fixed value. Whole vectors are
// compared, so order counts too.
TEST(SSHCommand, Environment) {
  const Strings head = {"TERM=xterm-256color", "COLORTERM=truecolor", "LANG=en_US.UTF-8"};
  auto with = [&](Strings more) {
    Strings all = head;
    all.insert(all.end(), more.begin(), more.end());
    return all;
  };
  struct Case {
    EnvMap app;
    Strings env;
  } cases[] = {
      {{}, head},
      // Everything set: the head in its order, then the extras sorted by name.
      {{{"TMPDIR", "/t"}, {"SSH_AUTH_SOCK", "/a"}, {"SHELL", "/bin/sh"}, {"PATH", "/bin"}, {"LC_CTYPE", "C"},
        {"LC_ALL", "C.UTF-8"}, {"HOME", "/h"}, {"LC_TYPE", "x"}, {"DISPLAY", ":9"}, {"USER", "u"},
        {"LOGNAME", "l"}, {"SECRET", "s"}, {"LD_PRELOAD", "/x.so"}, {"LANG", "zh_CN.UTF-8"}},
       with({"LOGNAME=l", "USER=u", "DISPLAY=:9", "LC_TYPE=x", "HOME=/h", "LC_ALL=C.UTF-8", "LC_CTYPE=C",
             "PATH=/bin", "SHELL=/bin/sh", "SSH_AUTH_SOCK=/a", "TMPDIR=/t"})},
      // The head's names come along empty; the extras only when not empty; no TMPDIR when
      // the app has none (nothing here knows a per-user one).
      {{{"PATH", "/usr/bin"}, {"SHELL", ""}, {"HOME", ""}, {"USER", ""}},
       with({"USER=", "HOME=", "PATH=/usr/bin"})},
      {{{"PATH", "/usr/bin"}, {"SHELL", "/bin/bash"}, {"SSH_AUTH_SOCK", "/run/a"}, {"TMPDIR", "/tmp/x"}},
       with({"PATH=/usr/bin", "SHELL=/bin/bash", "SSH_AUTH_SOCK=/run/a", "TMPDIR=/tmp/x"})},
      {{{"TMPDIR", " \t "}, {"LC_ALL", ""}}, head},
  };
  // A TMPDIR of blanks counts as empty, which is why the last case yields the bare head.
  for (const auto& c : cases) EXPECT_EQ(SSHCommand::environment(c.app), c.env);
}

struct NoteCase {
  std::optional<int> status;
  const char* en;
  const char* zh;
};
// These are raw wait statuses, not exit codes. The exit code sits in the second byte, so 256 is 1
// × 256 and 65280 is 255 × 256. The low seven bits hold a signal: 143 is 128 + 15, signal 15 with
// the core-dump bit set, and that bit must not reach the note.
const NoteCase kNotes[] = {
    {std::nullopt, "Disconnected", "连接已断开"},
    {0, "Disconnected", "连接已断开"},
    {256, "Disconnected (ssh exit code 1)", "连接已断开(ssh 退出码 1)"},
    {65280, "Disconnected (ssh exit code 255)", "连接已断开(ssh 退出码 255)"},
    {9, "Session ended (signal 9)", "连接已结束(信号 9)"},
    {143, "Session ended (signal 15)", "连接已结束(信号 15)"},
};

// Each language in a copy of this program started in it (the language is fixed per process).
void inLanguage(const char* language, const char* test) {
  // LANGUAGE is the first variable L10n looks at, so setting it outranks an inherited LC_ALL or
  // LANG.
  auto self = zvt::base::Environ::current();
  self.set("LANGUAGE", language);
  auto r = runProcess("/proc/self/exe", {std::string("--gtest_filter=") + test}, self, 60);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 0) << r->out << r->err;
  // Exit status 0 alone proves little, since a filter that matches nothing or a skipped test also
  // ends that way. The summary line shows that one test ran and passed.
  EXPECT_NE(r->out.find("[  PASSED  ] 1 test"), std::string::npos) << r->out;
}

TEST(SSHNote, BothLanguages) {
  // The variable marks a child. The parent sets it before starting the two copies, which inherit
  // it and go on to the checks; without it each copy would start two more, without end.
  if (!getenv("ORVANE_SSH_NOTE_CHILD")) {
    ::setenv("ORVANE_SSH_NOTE_CHILD", "1", 1);
    inLanguage("zh_CN", "SSHNote.BothLanguages");
    inLanguage("en_US", "SSHNote.BothLanguages");
    ::unsetenv("ORVANE_SSH_NOTE_CHILD");
    return;
  }
  const bool zh = L10n::isChinese();
  for (const auto& c : kNotes) EXPECT_EQ(disconnectNote(c.status), zh ? c.zh : c.en) << c.status.value_or(-1);
  // The first escape sequence dims the note and the last resets the style. Line breaks are "\r\n"
  // because the text goes straight to the terminal, where a bare newline need not return to the
  // first column.
  EXPECT_EQ(disconnectText(65280), zh ? "\r\n\x1b[2m[连接已断开(ssh 退出码 255)。关掉窗口即可]\x1b[0m\r\n"
                                      : "\r\n\x1b[2m[Disconnected (ssh exit code 255). Close the window when done]"
                                        "\x1b[0m\r\n");
}

// No value in at means never synced, which the pane tells apart from an empty list that has a
// time.
OverviewData withHosts(std::vector<SSHHostData> hosts, std::optional<int64_t> at) {
  OverviewData o;
  o.sshHosts = std::move(hosts);
  o.sshHostsAt = at;
  return o;
}

TEST(SSHPane, Model) {
  if (L10n::isChinese()) GTEST_SKIP() << "English texts";
  // A fixed now makes the ages exact: now - 60 reads as 1 minute and now - 7200 as 2 hours.
  const int64_t now = 10000;
  auto nas = host("127.0.0.1", 2022, "deploy", "NAS");
  auto v6 = host("fe80::1", 22, std::nullopt, "");
  // The space in the user makes url() refuse this host; its row must still be listed, with both
  // actions off.
  auto bad = host("nas", kNoPort, "a b", "Bad");
  auto m = SSHPaneModel::make(InsightsStore::State::ok(withHosts({nas, v6, bad}, now - 60)), false, now);
  EXPECT_FALSE(m.state);
  ASSERT_TRUE(m.hosts);
  EXPECT_EQ(m.hosts->header, "Remote Hosts");
  EXPECT_FALSE(m.hosts->emptyText);
  ASSERT_EQ(m.hosts->rows.size(), 3u);
  EXPECT_EQ(m.hosts->rows[0].title, "NAS");
  EXPECT_EQ(m.hosts->rows[0].subtitle, "deploy@12•••:2022");
  EXPECT_TRUE(m.hosts->rows[0].canConnect && m.hosts->rows[0].canOpenURL);
  EXPECT_EQ(m.hosts->rows[1].title, "fe80::1");  // an empty name: the address, unmasked
  EXPECT_EQ(m.hosts->rows[1].subtitle, "fe•••");
  EXPECT_EQ(m.hosts->rows[2].id, "id-nas");
  EXPECT_FALSE(m.hosts->rows[2].canConnect || m.hosts->rows[2].canOpenURL);
  EXPECT_EQ(m.hosts->syncedLine, "Synced from your phone · 1 min ago");
  EXPECT_NE(m.hosts->footer.find("this computer's own SSH keys"), std::string::npos);
  EXPECT_EQ(m.toolbar, InsightsToolbar::make(false));

  auto shown = SSHPaneModel::make(InsightsStore::State::ok(withHosts({nas}, now - 60)), true, now);
  EXPECT_EQ(shown.hosts->rows[0].subtitle, "deploy@127.0.0.1:2022");

  // Never synced: the empty text, no "Synced" line; an empty list synced once says when.
  auto never = SSHPaneModel::make(InsightsStore::State::ok(withHosts({}, std::nullopt)), false, now);
  ASSERT_TRUE(never.hosts);
  EXPECT_TRUE(never.hosts->rows.empty());
  EXPECT_EQ(never.hosts->emptyText,
            "Your phone's SSH hosts haven't synced yet. Update the phone app and connect to this computer — they "
            "sync automatically.");
  EXPECT_FALSE(never.hosts->syncedLine);
  auto emptied = SSHPaneModel::make(InsightsStore::State::ok(withHosts({}, now - 7200)), false, now);
  EXPECT_EQ(emptied.hosts->syncedLine, "Synced from your phone · 2 h ago");

  // Any other state: its section and no rows.
  for (auto k : {InsightsStore::Kind::loading, InsightsStore::Kind::unsupported, InsightsStore::Kind::starting,
                 InsightsStore::Kind::offline}) {
    auto s = SSHPaneModel::make(InsightsStore::State::of(k), false, now);
    EXPECT_EQ(s.state, InsightsStateSection::make(InsightsStore::State::of(k)));
    EXPECT_FALSE(s.hosts);
  }
}

TEST(SSHPane, ChineseTexts) {
  // The language itself tells parent from child here, so no marker variable is needed: a copy
  // started with zh_CN finds isChinese() true and goes on to the checks. A run already in Chinese
  // does them directly.
  if (!L10n::isChinese()) return inLanguage("zh_CN", "SSHPane.ChineseTexts");
  auto m = SSHPaneModel::make(InsightsStore::State::ok(withHosts({}, 1000 - 120)), false, 1000);
  EXPECT_EQ(m.hosts->header, "远程主机");
  EXPECT_EQ(m.hosts->emptyText, "手机上的 SSH 主机还没同步过来。把手机 App 更新到新版、连上这台电脑,就会自动同步过来。");
  EXPECT_EQ(m.hosts->syncedLine, "从手机同步 · 2 分钟前");
  // Searching backwards from position 0 can match only at the start, so this is a prefix check.
  EXPECT_EQ(m.hosts->footer.rfind("只同步名称、", 0), 0u);
}

}  // namespace
}  // namespace orvane
