// The local port survey: the pure readers on canned text, the process table on a small
// fake /proc, and the real /proc with real listeners (microsocks and copies of a listener
// named as the programs the survey judges).
#include "server/window/routes/survey.hpp"

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "server/egress/test_proxies.hpp"
#include "server/window/core/testutil.hpp"

namespace zvt::window::routes {
namespace {

using testutil::TempDir;
namespace et = egress::testing;
namespace fs = std::filesystem;
using namespace std::string_literals;

// Creates the parent folders, so tests can name nested paths at once, and replaces an existing
// file. Binary mode writes the null bytes of a cmdline unchanged, and the temporary stream is
// closed before put returns.
void put(const std::string& path, const std::string& text) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

std::set<int> asSet(const std::vector<int>& v) { return {v.begin(), v.end()}; }

// Most rows come in near pairs, so a rule that is too wide or too narrow fails one of them: "tor"
// carries and "torrentd" does not, and an interpreter is judged by the path of the script it runs,
// not by a word in an option's value.
TEST(PortSurvey, WhichProgramsCarryOut) {
  struct row {
    const char* name;
    const char* cmdline;
    bool carries;
  } rows[] = {
      {"mihomo", "", true},
      {"Proxy Box", "", true},
      {"tinyproxy", "tinyproxy -d", true},
      {"tor", "", true},
      {"torrentd", "", false},
      {"postgres", "postgres -D /var/lib/pg", false},
      {"node", "node /usr/local/lib/node_modules/whistle/bin/whistle.js", true},
      {"node", "node server.js", false},
      {"node", "node --proxy=clash server.js", false},
      {"python3.11", "python3.11 /opt/tools/w2", true},
      {"python3", "python3 -m http.server", false},
      {"ruby", "ruby /gems/gost/run.rb", true},
      {"node", "", false},  // an interpreter without a command line is judged harmless
      {"ssh", "ssh -fND 1080 host", true},
      {"ssh", "ssh -o DynamicForward=1080 host", true},
      {"ssh", "ssh -L 8080:host:80 host", false},
      {"ssh", "", true},  // no command line: it may forward
      {"", "/usr/bin/microsocks -p 1080", true},
      {"", "/usr/bin/python3 app.py", false},
  };
  // EXPECT goes on after a failure, so the message names the row by its program and command line.
  for (const auto& r : rows) EXPECT_EQ(carriesOut(r.name, r.cmdline), r.carries) << r.name << " | " << r.cmdline;
  // The same kind of name counts as an element of a path, but not inside a URL or the value of an
  // option.
  EXPECT_FALSE(runsAProxy("http://clash")) << "a URL argument";
  EXPECT_FALSE(runsAProxy("--config=xray"));
  EXPECT_TRUE(runsAProxy("/opt/site-packages/mitmproxy/main.py"));
}

// The first two rows share one text and differ in everyLine. When it is false only the proxy line
// counts and gives 3999; when it is true the local registry on 4873 counts as well.
TEST(PortSurvey, ProxyPortsInSettingsFiles) {
  struct row {
    const char* text;
    bool everyLine;
    // An empty set means that nothing may be picked: a proxyPort without a local host beside it, a
    // port above 65535 such as 99999, or a proxy on another machine.
    std::set<int> ports;
  } rows[] = {
      {"proxy=http://127.0.0.1:3999\nregistry=http://localhost:4873\n", false, {3999}},
      {"proxy=http://127.0.0.1:3999\nregistry=http://localhost:4873\n", true, {3999, 4873}},
      {"Host x\n  DynamicForward 127.0.0.1:1080\n", false, {1080}},
      {"Host x\n  DynamicForward=\"[::1]:1081\"\n", false, {1081}},
      {"  DynamicForward 5080\n", false, {5080}},
      {"systemProp.http.proxyPort=7890\n", false, {}},
      {"systemProp.http.proxyHost=localhost\nsystemProp.http.proxyPort=7890\n", false, {7890}},
      {"<proxy><host>127.0.0.1</host>\n<port>7891</port></proxy>", false, {7891}},
      {"proxy = localhost:99999\n", false, {}},
      {"proxy = localhost:123456\n", false, {}},
      {"https-proxy http://192.168.1.4:3128\n", false, {}},
  };
  // The ports are compared as sets, so their order and repeats in the result don't matter.
  for (const auto& r : rows) EXPECT_EQ(asSet(proxyPortsIn(r.text, r.everyLine)), r.ports) << r.text;
}

TEST(PortSurvey, OtherSystemsListings) {
  // Here the port follows the last dot of the address. Two of the four rows are listeners: "x" is
  // no port, and the UDP row says LISTEN too, so its protocol has to rule it out. "Proxy Box:813
  // 0" checks a name with a blank and a further column behind the pid.
  const std::string netstat =
      "Active Internet connections (including servers)\n"
      "Proto Recv-Q Send-Q  Local Address          Foreign Address        (state)     rhiwat shiwat    process:pid\n"
      "tcp4       0      0  127.0.0.1.7890         *.*                    LISTEN      131072 131072  mihomo:812\n"
      "tcp46      0      0  *.5000                 *.*                    LISTEN      131072 131072  Proxy Box:813 0\n"
      "tcp4       0      0  127.0.0.1.x            *.*                    LISTEN      131072 131072  odd:9\n"
      "udp4       0      0  *.5353                 *.*                    LISTEN      131072 131072  mdns:10\n";
  auto ls = parseListeners(netstat);
  // ASSERT stops the test here, because the lines below index the list.
  ASSERT_EQ(ls.size(), 2u);
  EXPECT_EQ(ls[0].port, 7890);
  EXPECT_EQ(ls[0].pid, 812);
  EXPECT_EQ(ls[0].name, "mihomo");
  EXPECT_EQ(ls[1].name, "Proxy Box");
  // Names are known for both rows, so the survey can do without a function that looks up command
  // lines.
  EXPECT_EQ(carriersOut(ls, nullptr), (std::set<int>{5000, 7890}));

  // Only a pid column: the command lines decide.
  auto bare = parseListeners(
      "Proto Recv-Q Send-Q Local Foreign (state) pid\n"
      "tcp4 0 0 127.0.0.1.1080 *.* LISTEN 44\n"
      "tcp4 0 0 127.0.0.1.3000 *.* LISTEN 45\n");
  ASSERT_EQ(bare.size(), 2u);
  EXPECT_EQ(bare[0].name, "");
  // Records which pids the lookup is asked for. Both must be asked, as neither row has a name;
  // then ssh -fND makes 1080 a carrier, while node app.js leaves 3000 out.
  std::vector<pid_t> asked;
  auto got = carriersOut(bare, [&](const std::vector<pid_t>& pids) {
    asked = pids;
    return std::map<pid_t, std::string>{{44, "/usr/bin/ssh -fND 1080 host"}, {45, "/usr/bin/node app.js"}};
  });
  EXPECT_EQ(got, (std::set<int>{1080}));
  EXPECT_EQ(asked, (std::vector<pid_t>{44, 45}));
  EXPECT_TRUE(parseListeners("tcp4 0 0 127.0.0.1.1080 *.* LISTEN 44\n").empty()) << "no header: nothing is read";

  // The second row has no Addr column and gives nothing, the repeated path is reported once, and
  // the path with a blank stays whole.
  EXPECT_EQ(parseUnixSockets("Address Type Recv-Q Send-Q Inode Conn Refs Nextref Addr\n"
                             "a1 stream 0 0 0 a2 0 0 /var/run/a.sock\n"
                             "a3 stream 0 0 0 a4 0 0\n"
                             "a5 stream 0 0 0 a6 0 0 /var/run/a.sock\n"
                             "a7 stream 0 0 0 a8 0 0 /tmp/with blank.sock\n"),
            (std::vector<std::string>{"/var/run/a.sock", "/tmp/with blank.sock"}));

  // A port needs an enabled proxy on this computer. HTTPS has both and gives 7890; HTTP is enabled
  // but points to another host, and SOCKS is local but switched off.
  EXPECT_EQ(parseScutilProxy("<dictionary> {\n  HTTPSEnable : 1\n  HTTPSPort : 7890\n  HTTPSProxy : 127.0.0.1\n"
                             "  HTTPEnable : 1\n  HTTPPort : 8080\n  HTTPProxy : proxy.corp.test\n"
                             "  SOCKSEnable : 0\n  SOCKSPort : 1080\n  SOCKSProxy : 127.0.0.1\n}\n"),
            (std::vector<int>{7890}));
}

// A small process table: two listeners of ours, one whose owner is hidden, and sockets.
struct fakeProc {
  TempDir dir;
  std::string root() const { return dir.path(); }
  // Inodes tie the files together: 111 is held by process 40, 222 by process 41, and 333 by
  // nobody.
  fakeProc() {
    // The ports are hexadecimal: 1F9B is 8091, 0BB8 is 3000, 1F40 is 8000 and 9C40 is 40000. The
    // last of these is in state 01, a connected socket. The line of 5000 characters is over the
    // reader's bound of 4096 and must be skipped without harm to the rest.
    put(root() + "/net/tcp",
        "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
        "   0: 0100007F:1F9B 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 111 1\n"
        "   1: 0100007F:0BB8 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 222 1\n"
        "   2: 00000000:1F40 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 333 1\n"
        "   3: 0100007F:9C40 0100007F:1F9B 01 00000000:00000000 00:00000000 00000000  1000        0 444 1\n" +
            std::string(5000, 'x') + " 0A\n");
    // Repeats inode 111 with the same port, so the two listings must yield one listener for it.
    put(root() + "/net/tcp6",
        "  sl  local_address                         remote_address                        st tx_queue rx_queue tr "
        "tm->when retrnsmt   uid  timeout inode\n"
        "   0: 00000000000000000000000001000000:1F9B 00000000000000000000000000000000:0000 0A 00000000:00000000 "
        "00:00000000 00000000  1000        0 111 1\n");
    // One path listed twice, one abstract name and one unnamed socket: a single path is to come
    // out.
    put(root() + "/net/unix",
        "Num       RefCount Protocol Flags    Type St Inode Path\n"
        "0000000000000000: 00000002 00000000 00010000 0001 01 5001 /run/user/1000/bus\n"
        "0000000000000000: 00000002 00000000 00010000 0001 01 5002 @abstract\n"
        "0000000000000000: 00000002 00000000 00010000 0001 01 5003\n"
        "0000000000000000: 00000002 00000000 00010000 0001 01 5004 /run/user/1000/bus\n");
    // The s suffix keeps the null bytes; a plain literal would end at the first one when turned
    // into a std::string.
    process(40, "microsocks", "microsocks\0-p\0" "8091\0"s, {"socket:[111]", "pipe:[9]"});
    process(41, "node", "node\0server.js\0"s, {"socket:[222]"});
  }
  void process(int pid, const std::string& comm, const std::string& cmdline, const std::vector<std::string>& fds) {
    const std::string p = root() + "/" + std::to_string(pid);
    put(p + "/comm", comm + "\n");
    put(p + "/cmdline", cmdline);
    fs::create_directories(p + "/fd");
    // The links point at nothing, which is enough because the reader takes the text of a link and
    // doesn't open it. Numbering starts at 3, after the three standard streams.
    for (size_t i = 0; i < fds.size(); ++i) fs::create_symlink(fds[i], p + "/fd/" + std::to_string(i + 3));
  }
};

TEST(PortSurvey, ReadsAProcessTable) {
  fakeProc proc;
  auto ls = procListeners(proc.root());
  ASSERT_TRUE(ls) << ls.error().message();
  // 8091 appears in both listings once; the connected socket and the overlong line are not listeners.
  ASSERT_EQ(ls->size(), 3u);
  // Looked up by port, since procListeners returns its list in the order of the inodes.
  std::map<int, listener> by;
  for (const auto& l : *ls) by[l.port] = l;
  EXPECT_EQ(by.at(8091).pid, 40);
  EXPECT_EQ(by.at(8091).name, "microsocks");
  EXPECT_EQ(by.at(3000).name, "node");
  EXPECT_TRUE(by.at(8000).ownerHidden) << "nobody of ours holds inode 333";

  // Process 99 doesn't exist and must be absent from the result, not present with an empty line.
  auto cmds = procCommandLines(proc.root(), {40, 41, 99});
  EXPECT_EQ(cmds.at(40), "microsocks -p 8091");
  EXPECT_EQ(cmds.count(99), 0u);
  auto socks = procUnixSockets(proc.root());
  ASSERT_TRUE(socks);
  EXPECT_EQ(*socks, (std::vector<std::string>{"/run/user/1000/bus"}));

  // The root and the caches are shared by the whole test program. Without the reset, lookAround
  // could answer from the table of an earlier test.
  resetSurveyCaches();
  surveyProcRoot() = proc.root();
  auto s = lookAround();
  ASSERT_TRUE(s) << s.error().message();
  // A listener whose owner we cannot see counts as a carrier: it could be anybody's proxy.
  EXPECT_EQ(s->carriers, (std::set<int>{8000, 8091}));
  EXPECT_EQ(s->sockets, (std::vector<std::string>{"/run/user/1000/bus"}));
  // Within three seconds the table is not read again.
  fs::remove(proc.root() + "/net/tcp");
  // With both listings gone a fresh read would fail, so a second answer can only come from the
  // cache.
  fs::remove(proc.root() + "/net/tcp6");
  auto again = lookAround();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->carriers, s->carriers);
  // Puts back the real table and drops the fake one, for the tests that run afterwards.
  surveyProcRoot() = "/proc";
  resetSurveyCaches();
}

// Each row spoils a fresh table in one way, and the survey must then report an error. An empty
// result would read as "no carriers here".
TEST(PortSurvey, FailsClosed) {
  struct row {
    const char* what;
    std::function<void(const std::string&)> spoil;
  } rows[] = {
      {"no listings", [](const std::string& r) { fs::remove(r + "/net/tcp"), fs::remove(r + "/net/tcp6"); }},
      {"unrecognised header",
       [](const std::string& r) {
         // The row below this header looks like a listener on 8091, but without a known header its
         // columns can't be relied on. tcp6 is removed because one readable listing would be
         // enough.
         put(r + "/net/tcp", "Proto Local (state)\n   0: 0100007F:1F9B 00000000:0000 0A a b c 1 0 111 1\n");
         fs::remove(r + "/net/tcp6");
       }},
      {"no listener at all",
       [](const std::string& r) {
         // The header is valid, so procListeners succeeds with an empty list; it is lookAround
         // that must refuse it.
         put(r + "/net/tcp", "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n");
         fs::remove(r + "/net/tcp6");
       }},
      {"no socket listing", [](const std::string& r) { fs::remove(r + "/net/unix"); }},
  };
  for (const auto& r : rows) {
    fakeProc proc;
    r.spoil(proc.root());
    resetSurveyCaches();
    surveyProcRoot() = proc.root();
    auto s = lookAround();
    ASSERT_FALSE(s) << r.what;
    EXPECT_EQ(s.error().message(), "cannot list the listening ports and local sockets of this computer") << r.what;
    EXPECT_TRUE(s.error().is(ErrCannotSurvey));
  }
  // A failure is not cached: the next survey of a good table answers.
  fakeProc good;
  // The caches are deliberately not reset after the last failure, as a reset would hide a failure
  // that had been kept.
  surveyProcRoot() = good.root();
  EXPECT_TRUE(lookAround());
  surveyProcRoot() = "/proc";
  resetSurveyCaches();
}

TEST(PortSurvey, LocalProxyPortsFromHomeAndEnvironment) {
  TempDir home;
  put(home.file(".npmrc"), "registry=http://127.0.0.1:4873\nproxy=http://127.0.0.1:3999\n");
  put(home.file(".ssh/config"), "Host jump\n  DynamicForward 127.0.0.1:5080\n");
  // The filler alone is 1 MiB, so the proxy line lies beyond it and 4001 must not be found.
  put(home.file(".curlrc"), std::string(size_t{1} << 20, '#') + "\nproxy = 127.0.0.1:4001\n");  // over 1 MiB
  put(home.file(".gradle/gradle.properties"), "proxyHost=127.0.0.1\nproxyPort=4002\n");
  fs::create_directories(home.file(".config"));
  // A plain open of a FIFO for reading waits for a writer. None comes here, so a careless reader
  // would hang the test.
  mkfifo(home.file(".config/curlrc").c_str(), 0600);  // never blocks the survey
  put(home.file(".gitconfig"), "[http]\n\tproxy = socks5://127.0.0.1:4003\n[https \"x.test\"]\n\tproxy = http://10.0.0.1:4004\n");
  // The function refers to the local home, so it has to be replaced before this test returns.
  surveyHome() = [&] { return home.path(); };
  ::setenv("ALL_PROXY", "socks5://localhost:4005", 1);
  ::setenv("https_proxy", "http://proxy.corp.test:4006", 1);
  const char* oldHome = std::getenv("HOME");
  // Copied at once, because the pointer from getenv may not outlive the setenv that follows.
  const std::string savedHome = oldHome ? oldHome : "";
  ::setenv("HOME", home.path().c_str(), 1);  // git reads its settings from here
  resetSurveyCaches();
  std::set<int> ports = localProxyPorts();
  ::unsetenv("ALL_PROXY");
  ::unsetenv("https_proxy");
  ::setenv("HOME", savedHome.c_str(), 1);
  // Nothing in this test sets 3128, 8888 or 5903, so localProxyPorts must add them by itself. The
  // others come from the files above and from ALL_PROXY.
  for (int p : {3128, 8888, 5903, 3999, 5080, 4002, 4003, 4005}) EXPECT_TRUE(ports.count(p)) << p;
  // In turn: a registry that is no proxy, the line past 1 MiB, and two proxies on other hosts.
  for (int p : {4873, 4001, 4004, 4006}) EXPECT_FALSE(ports.count(p)) << p;
  // Cached: a new setting shows only after the cache has aged.
  put(home.file(".wgetrc"), "https_proxy = http://127.0.0.1:4010/\n");
  EXPECT_FALSE(localProxyPorts().count(4010));
  resetSurveyCaches();
  EXPECT_TRUE(localProxyPorts().count(4010));
  // Reads HOME at each call instead of keeping a value, and the reset then drops the ports found
  // in the temporary home.
  surveyHome() = [] { return std::string(std::getenv("HOME") ? std::getenv("HOME") : ""); };
  resetSurveyCaches();
}

// The real process table with real listeners: microsocks, and a listener copied as ssh
// and node so that the names and command lines the survey reads are the kernel's.
TEST(PortSurvey, RealListenersOnThisComputer) {
  std::string dir = et::make_temp_dir();
  const std::string fake = ZVT_FAKELISTEN;
  fs::create_directories(dir + "/bin");
  // The kernel takes comm from the name of the executed file, so a copy under another name is
  // enough to pass for that program.
  fs::copy_file(fake, dir + "/bin/ssh");
  fs::copy_file(fake, dir + "/bin/node");
  fs::permissions(dir + "/bin/ssh", fs::perms::owner_all);
  fs::permissions(dir + "/bin/node", fs::perms::owner_all);
  const int socksPort = et::free_port();
  et::Daemon socks = et::Daemon::start({"microsocks", "-i", "127.0.0.1", "-p", std::to_string(socksPort)}, socksPort,
                                       dir + "/microsocks.log");
  // Starts the copy through env, which sets the variable and then becomes the copy, so no wrapper
  // process is left. Passing the port this way keeps it out of the command line that the survey
  // judges.
  auto copy = [&](const std::string& name, std::vector<std::string> args, int port) {
    std::vector<std::string> argv{"env", fmt::format("FAKELISTEN_PORT={}", port), dir + "/bin/" + name};
    argv.insert(argv.end(), args.begin(), args.end());
    // Two copies are named node; the port in the log name keeps their logs apart.
    return et::Daemon::start(argv, port, dir + "/" + name + std::to_string(port) + ".log");
  };
  const int sshPort = et::free_port(), whistlePort = et::free_port(), plainPort = et::free_port();
  et::Daemon ssh = copy("ssh", {"-fND", std::to_string(sshPort), "jump.test"}, sshPort);
  // This listener and the next share the name node, so the script path alone must tell them apart.
  et::Daemon whistle = copy("node", {dir + "/node_modules/whistle/bin/whistle.js"}, whistlePort);
  et::Daemon plain = copy("node", {"server.js"}, plainPort);

  resetSurveyCaches();
  auto s = lookAround();
  ASSERT_TRUE(s) << s.error().message();
  // Single ports are checked, not the whole set, because other programs on this computer may be
  // listening too.
  EXPECT_TRUE(s->carriers.count(socksPort)) << "microsocks";
  EXPECT_TRUE(s->carriers.count(sshPort)) << "ssh -fND";
  EXPECT_TRUE(s->carriers.count(whistlePort)) << "node running whistle";
  EXPECT_FALSE(s->carriers.count(plainPort)) << "node server.js carries nothing out";
  resetSurveyCaches();
}

}  // namespace
}  // namespace zvt::window::routes
