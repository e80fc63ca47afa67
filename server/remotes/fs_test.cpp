// The rules every remote file request shares: paths, names, mode text, order, and how
// failures read to the user.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "server/remotes/fs.hpp"
#include "server/remotes/hub.hpp"
#include "server/remotes/ssh.hpp"

namespace zvt::remotes {
namespace {

// The first case shows the whole path: the outer spaces go, a and b are kept, ".." drops b, c is
// added, and the last slash adds nothing. The cases with ".." at the root check that it is ignored
// there rather than kept.
TEST(RemotePaths, CleanRemote) {
  const std::pair<std::string, std::string> cases[] = {
      {"  a/b/../c/ ", "/a/c"}, {"/", "/"},        {"/..", "/"},      {"../../x", "/x"}, {"//a//./b", "/a/b"},
      {"", ""},               {"   \t ", ""},    {"/a b/c", "/a b/c"}, {"/a/..", "/"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(cleanRemote(in), want) << "[" << in << "]";
  EXPECT_EQ(baseName("/a/b"), "b");
  EXPECT_EQ(baseName("/"), "/");
}

// The two long names sit on either side of the 255-byte limit. The name with a zero byte is built
// with an explicit length, as the literal alone would end at "a". The last case is not UTF-8 and
// still passes, because the rule looks at single bytes.
TEST(RemotePaths, ValidName) {
  const std::pair<std::string, bool> cases[] = {
      {"", false},         {".", false},          {"..", false},   {"a/b", false},
      {std::string(256, 'x'), false}, {std::string(255, 'x'), true}, {"a\tb", false}, {"a\x7f", false},
      {std::string("a\0b", 3), false}, {"...", true}, {"名字 with space", true}, {"\xff\xfe", true},
  };
  for (const auto& [name, want] : cases) EXPECT_EQ(validName(name), want) << "[" << name << "]";
}

TEST(RemoteEntries, ModeText) {
  const std::pair<uint32_t, std::string> cases[] = {
      {S_IFREG | 0644, "-rw-r--r--"}, {S_IFDIR | 0755, "drwxr-xr-x"}, {S_IFLNK | 0777, "Lrwxrwxrwx"},
      {S_IFDIR | S_ISVTX | 0777, "dtrwxrwxrwx"}, {S_IFREG | S_ISUID | 0755, "urwxr-xr-x"},
      {S_IFCHR | 0620, "Dcrw--w----"}, {S_IFIFO | 0600, "prw-------"}, {0, "----------"},
  };
  for (const auto& [mode, want] : cases) EXPECT_EQ(modeText(mode), want) << std::oct << mode;
}

// "A" and "a" fold to the same key, so their bytes decide and 0x41 comes before 0x61. Both forms
// of "é" fold to bytes from 0xC3 up, which puts them after "c".
TEST(RemoteEntries, FoldersFirstThenCaseInsensitiveThenBytes) {
  auto entry = [](const char* name, bool dir) {
    RemoteEntry e;
    e.name = name;
    e.dir = dir;
    return e;
  };
  std::vector<RemoteEntry> es;
  for (const char* n : {"B", "a", "A", "Émile", "émile", "c"}) es.push_back(entry(n, false));
  es.push_back(entry("z", true));
  es.push_back(entry("Y", true));
  sortEntries(es);
  std::vector<std::string> names;
  for (const auto& e : es) names.push_back(e.name);
  EXPECT_EQ(names, (std::vector<std::string>{"Y", "z", "A", "a", "B", "c", "Émile", "émile"}));
}

// Some cases carry a named error and others only text, so both ways of recognising a failure are
// held. The text with both "permission denied" and "not found" fixes which one wins, and the
// "sftp:" case shows the fallback to the last phrase.
TEST(RemoteFailures, FsReasonInItsOrder) {
  const std::pair<Failure, std::string> cases[] = {
      {base::Error(ErrEOF, "EOF"), "连接断开了"},
      {base::Error("eof"), "连接断开了"},
      {base::Error("read x: EOF"), "连接断开了"},
      {base::Error("421 Service not available"), "连接断开了"},
      {connectionLost(), "连接断开了"},
      {base::Error("550 Permission denied."), "没有权限"},
      {base::Error("permission denied but also not found"), "没有权限"},
      {base::Error(base::ErrNotExist, "open /x: file does not exist"), "那里没有这个文件或文件夹"},
      {base::Error(ErrExist, "rename: file already exists"), "已经有同名的了"},
      {base::Error("rmdir: directory not empty"), "文件夹不是空的"},
      {base::Error("552 quota exceeded"), "对面的磁盘满了"},
      {base::Error("dial tcp 1.2.3.4:22: connect: connection refused"), "对方拒绝连接,端口对吗"},
      {base::Error("sftp: something odd"), "something odd"},
      {errf("连接已经关了"), "连接已经关了"},
      {HostKeyError{"SHA256:a", "SHA256:b"}, "主机指纹和上次不一样了"},
  };
  for (const auto& [f, want] : cases) EXPECT_EQ(fsReason(f), want) << failureText(f);
  EXPECT_TRUE(lost(connectionLost()));
  // A message that says the connection went is still the message, not a lost connection.
  EXPECT_FALSE(lost(errf("连接断开了")));
  EXPECT_FALSE(lost(base::Error("permission denied")));
}

// Capital letters in the system's text must not matter. Text that matches no known reason is cut
// to what follows its last colon, or kept whole when it has none.
TEST(RemoteFailures, DialReason) {
  const std::pair<base::Error, std::string> cases[] = {
      {base::Error(ErrTimeout, "dial tcp x: i/o timeout"), "等了很久没有回应"},
      {base::Error("Connection timed out"), "等了很久没有回应"},
      {base::Error("connect: Connection refused"), "对方拒绝连接,端口对吗"},
      {base::Error("lookup nope.invalid: no such host"), "找不到这个主机名"},
      {base::Error("connect: no route to host"), "网络到不了那里"},
      {base::Error("connect: network is unreachable"), "网络到不了那里"},
      {base::Error("kex: a: b: no matching cipher"), "no matching cipher"},
      {base::Error("plain"), "plain"},
  };
  for (const auto& [e, want] : cases) EXPECT_EQ(dialReason(e), want) << e.message();
}

// The second argument is itself a message key and has to be translated along with the sentence
// around it, while the address passes through as it is. The empty locale gives the source text.
TEST(RemoteFailures, LocalizeTranslatesArgumentsThatAreKeys) {
  const Failure f = errf("连不上 %s:%s", {"[::1]:22", "对方拒绝连接,端口对吗"});
  const std::string en = Localize("en", f);
  EXPECT_NE(en.find("[::1]:22"), std::string::npos) << en;
  EXPECT_EQ(en.find("对方"), std::string::npos) << en;
  EXPECT_EQ(en.find("连不上"), std::string::npos) << en;
  EXPECT_EQ(Localize("", f), "连不上 [::1]:22:对方拒绝连接,端口对吗");
  // Every locale has its own text for a changed host key and a lost connection.
  for (const char* loc : {"en", "ja", "de", "es", "zh-Hant"}) {
    EXPECT_NE(Localize(loc, HostKeyError{"a", "b"}), "主机指纹和上次不一样了") << loc;
    EXPECT_NE(Localize(loc, connectionLost()), "连接断开了") << loc;
  }
}

// An IPv6 host gets brackets so that its colons cannot be taken for the port's. The default port
// passed in is used until the remote has one of its own.
TEST(RemoteAddresses, HostPortAndSignature) {
  Remote r;
  r.host = "::1";
  EXPECT_EQ(hostPort(22, r), "[::1]:22");
  r.host = "example.test";
  r.port = 2222;
  EXPECT_EQ(hostPort(22, r), "example.test:2222");

  Remote a;
  a.kind = "ssh";
  a.host = "h";
  a.port = 22;
  a.user = "u";
  a.auth = "password";
  a.password = "one";
  const std::string sig = remoteSig(a);
  EXPECT_TRUE(sig.starts_with("ssh|h|22|u|password||")) << sig;
  EXPECT_EQ(sig.size(), std::string("ssh|h|22|u|password||").size() + 16);
  // Name, pinned key and time of last use are not part of the signature, so changing them leaves
  // it the same.
  Remote renamed = a;
  renamed.name = "new name";
  renamed.hostKey = "SHA256:x";
  renamed.lastUsed = 5;
  EXPECT_EQ(remoteSig(renamed), sig);
  Remote other = a;
  other.password = "two";
  EXPECT_NE(remoteSig(other), sig);
  // The zero bytes keep the secrets apart: moving text between them changes the signature.
  Remote moved = a;
  // Joined without a separator, "one" with no key and "on" with key "e" would both read "one".
  moved.password = "on";
  moved.privateKey = "e";
  EXPECT_NE(remoteSig(moved), sig);
}

}  // namespace
}  // namespace zvt::remotes
