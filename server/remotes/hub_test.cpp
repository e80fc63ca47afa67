// The hub against a real sshd on loopback, through a relay that counts connections: one
// connection per remote shared and healed, pins, file requests, tests, the janitor, Close.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>

#include "base/file.hpp"
#include "server/remotes/hub.hpp"
#include "testing/sshd/sshd.hpp"

namespace zvt::remotes {
namespace {

using namespace std::chrono_literals;
using protocol::Outbound;
using testing::Relay;
using testing::Sshd;
namespace fs = std::filesystem;

// mkdtemp creates the folder with mode 0700, so the constructor widens it to 0755. The destructor
// removes the whole tree, so nothing a test leaves inside outlives the object.
struct TempDir {
  std::string path;
  TempDir() {
    // mkdtemp writes the generated name over the X's, so the template has to be a writable array
    // and not a string literal.
    char t[] = "/tmp/zvt-hub-XXXXXX";
    path = ::mkdtemp(t);
    ::chmod(path.c_str(), 0755);
  }
  ~TempDir() {
    // With an error_code remove_all reports file system errors instead of throwing; an exception
    // leaving a destructor would end the test process.
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

// Gathers what the hub emits from its own tasks and lets the test thread block for one answer.
// Frames are never removed, so an answer that came before wait() is still found, and a reqId must
// not be reused within a test or an old frame could be returned for it.
class Frames {
 public:
  void push(const Outbound& f) {
    std::lock_guard l(mu_);
    all_.push_back(f);
    cv_.notify_all();
  }
  // The frame answering reqId.
  Outbound wait(const std::string& reqId) {
    std::unique_lock l(mu_);
    // Points into all_, which a push may reallocate. It stays valid because the predicate runs and
    // the copy is returned under the same lock. The loop has no break, so with several matches the
    // latest frame wins.
    const Outbound* found = nullptr;
    cv_.wait_for(l, 60s, [&] {
      for (const auto& f : all_)
        if (f.reqId == reqId) found = &f;
      return found != nullptr;
    });
    if (found == nullptr) {
      // Records the failure without stopping the test. The empty frame lets the caller's own
      // checks run on.
      ADD_FAILURE() << "no answer to " << reqId;
      return Outbound{};
    }
    return *found;
  }
  std::vector<Outbound> all() {
    std::lock_guard l(mu_);
    // A copy, so the caller can walk the frames without holding the lock.
    return all_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Outbound> all_;
};

std::string homeDir() {
  // Read from the account database and not from $HOME, because sshd also takes a login's starting
  // folder from there.
  const passwd* pw = ::getpwuid(::getuid());
  return pw != nullptr ? pw->pw_dir : "/";
}

// Members are destroyed in reverse order, so the fixture's reference to the hub goes before the
// store and the frames. The hub refers to both, through Store& and the emit lambda; keep hub
// declared after them.
struct HubTest : ::testing::Test {
  Sshd* s = nullptr;
  std::unique_ptr<Store> store = NewStore("", nullptr);
  Frames frames;
  TempDir home;
  std::shared_ptr<Hub> hub;
  std::string locale;

  void SetUp() override {
    std::string why;
    s = Sshd::Shared(&why);
    // Skipping here leaves out the test body, but TearDown still runs, which is why it checks that
    // a hub was made.
    if (s == nullptr) GTEST_SKIP() << why;
  }
  void TearDown() override {
    if (hub) hub->Close();
  }
  void makeHub(HubSettings st = {}) {
    // These two override whatever settings the caller passed, so the tests don't lean on the home
    // folder or SSH agent of the account running them.
    st.dial.home = home.path;
    st.dial.agentSock.clear();
    // The lambda reads the fixture's locale at each call, so a test can switch the language after
    // the hub is built. Change it only while no request is running, since the hub may read it from
    // another thread.
    hub = Hub::make(*store, nullptr, "", [this] { return locale; },
                    [this](const Outbound& f) { frames.push(f); }, st);
  }
  // Leaves id empty, so saving it adds a new entry, and hostKey unset, so the first real
  // connection pins whatever key the server shows.
  Remote keyRemote(int port, const Sshd& server) {
    Remote r;
    r.kind = "ssh";
    r.name = "test";
    r.host = "127.0.0.1";
    r.port = port;
    r.user = server.user();
    r.auth = "key";
    r.privateKey = server.clientKey();
    return r;
  }
  std::string save(const Remote& r) {
    auto saved = store->Save({}, r);
    // EXPECT and not ASSERT, because ASSERT can only be used in functions that return void. A
    // failed save gives an empty id.
    EXPECT_TRUE(saved) << (saved ? "" : saved.error().text());
    return saved ? saved->id : "";
  }
  Outbound list(const std::string& reqId, const std::string& id, const std::string& path) {
    hub->List(reqId, id, path);
    return frames.wait(reqId);
  }
};

TEST_F(HubTest, FirstListingPinsTheKeyAChangedKeyIsRefusedUntilTrusted) {
  // A server of its own: rotating the host key of the shared one would change it under the other
  // tests.
  auto own = Sshd::Start();
  ASSERT_TRUE(own) << own.error().message();
  auto relay = Relay::Start((*own)->port());
  ASSERT_TRUE(relay);
  makeHub();
  const std::string id = save(keyRemote((*relay)->port(), **own));

  // An empty path asks for the login's home folder; the answer carries the resolved path.
  Outbound first = list("l1", id, "");
  ASSERT_EQ(first.type, "fsEntries") << first.message;
  EXPECT_EQ(first.path, homeDir());
  EXPECT_EQ(first.remoteId, id);
  EXPECT_EQ(store->entry(id, {})->hostKey, (*own)->hostFingerprint());
  EXPECT_GT(store->entry(id, {})->lastUsed, 0);

  // A running connection outlives the server's restart: cut it, so the next request dials.
  ASSERT_TRUE((*own)->rotateHostKey());
  (*relay)->cut();
  // Remembers where the log ends now, so the search below can't find the "Accepted" line of the
  // first, legitimate login.
  const size_t mark = (*own)->log().size();
  const std::string fresh = (*own)->hostFingerprint();
  Outbound changed = list("l2", id, "/");
  EXPECT_EQ(changed.type, "fsDone");
  EXPECT_FALSE(changed.ok);
  EXPECT_EQ(changed.state, "hostkey");
  EXPECT_EQ(changed.data, fresh);
  EXPECT_EQ(changed.path, "/");
  EXPECT_EQ(changed.message, "主机指纹和上次不一样了");
  // Gives sshd time to write its log before checking that a line is absent. No "Accepted" after
  // the mark means the client gave up on the changed key before logging in.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ((*own)->log().find("Accepted", mark), std::string::npos) << (*own)->log().substr(mark);

  // The result is true on failure. The fingerprint trusted is the one the refusal frame carried in
  // data, as a client would send it back.
  ASSERT_FALSE(store->TrustHostKey(id, changed.data, {}));
  EXPECT_EQ(list("l3", id, "/").type, "fsEntries");
}

TEST_F(HubTest, ListingShowsLinksModesAndOrder) {
  makeHub();
  const std::string id = save(keyRemote(s->port(), *s));
  TempDir t;
  fs::create_directory(t.path + "/z");
  for (const char* n : {"B", "a", "A"}) {
    // Each file holds "data-" plus its name, so A is 5 + 1 = 6 bytes, the size checked below. The
    // chmod after it sets the mode exactly, whatever the umask.
    ASSERT_TRUE(base::write_file_atomic(t.path + "/" + n, std::string("data-") + n, 0644));
    ::chmod((t.path + "/" + n).c_str(), 0644);
  }
  // Link targets are relative and resolve from the folder holding the link, so lnk leads to z and
  // dang leads nowhere.
  fs::create_directory_symlink("z", t.path + "/lnk");
  fs::create_symlink("missing", t.path + "/dang");

  Outbound f = list("l", id, t.path + "/");
  ASSERT_EQ(f.type, "fsEntries") << f.message;
  EXPECT_EQ(f.path, t.path);
  std::vector<std::string> names;
  for (const auto& e : f.remoteEntries) names.push_back(e.name);
  // Folders come first, and a link to a folder counts as one: lnk, z. The rest follow by name
  // ignoring case, with A before a on the tie; the dangling link sorts among the files.
  EXPECT_EQ(names, (std::vector<std::string>{"lnk", "z", "A", "a", "B", "dang"}));
  auto find = [&](const std::string& n) {
    for (const auto& e : f.remoteEntries)
      if (e.name == n) return e;
    return RemoteEntry{};
  };
  EXPECT_TRUE(find("lnk").dir && find("lnk").link);
  EXPECT_EQ(find("lnk").size, 0);
  EXPECT_TRUE(find("dang").link);
  EXPECT_FALSE(find("dang").dir);
  EXPECT_EQ(find("A").mode, "-rw-r--r--");
  EXPECT_EQ(find("A").size, 6);
  EXPECT_GT(find("A").mtime, 0);
  EXPECT_TRUE(find("z").mode.starts_with("d"));
  EXPECT_EQ(find("z").size, 0);

  // A failed listing answers with "fsDone" and not "fsEntries", but still names the path that was
  // asked for.
  Outbound missing = list("m", id, t.path + "/nope");
  EXPECT_EQ(missing.type, "fsDone");
  EXPECT_EQ(missing.path, t.path + "/nope");
  EXPECT_EQ(missing.message, "那里没有这个文件或文件夹");
}

TEST_F(HubTest, MkdirRenameDelete) {
  makeHub();
  const std::string id = save(keyRemote(s->port(), *s));
  TempDir t;
  ASSERT_TRUE(base::write_file_atomic(t.path + "/A", "first", 0644));
  ASSERT_TRUE(base::write_file_atomic(t.path + "/a", "second", 0644));
  ASSERT_TRUE(base::write_file_atomic(t.path + "/x", "x", 0644));
  fs::create_directories(t.path + "/tree/deep");
  ASSERT_TRUE(base::write_file_atomic(t.path + "/tree/deep/f", "f", 0644));

  // Folds an answer into one string, "ok" or the error text, so each step below is a single
  // comparison.
  auto done = [&](const std::string& reqId) {
    Outbound f = frames.wait(reqId);
    EXPECT_EQ(f.type, "fsDone");
    EXPECT_EQ(f.remoteId, id);
    return f.ok ? std::string("ok") : f.message;
  };
  // A and a are two different files here, so the temporary folder must be on a case-sensitive file
  // system. The refusal must leave both contents as they were.
  hub->Rename("r1", id, t.path + "/A", t.path + "/a");
  EXPECT_EQ(done("r1"), "已经有同名的了");
  EXPECT_EQ(base::read_file(t.path + "/A").value_or(""), "first");
  EXPECT_EQ(base::read_file(t.path + "/a").value_or(""), "second");
  hub->Rename("r2", id, t.path + "/A", t.path + "/A/");
  EXPECT_EQ(done("r2"), "ok") << "the same path after cleaning: nothing to do";
  hub->Rename("r3", id, t.path + "/A", t.path + "/moved");
  EXPECT_EQ(done("r3"), "ok");
  EXPECT_EQ(base::read_file(t.path + "/moved").value_or(""), "first");
  hub->Rename("r4", id, t.path + "/moved", "/");
  EXPECT_EQ(done("r4"), "这个名字不能用");

  hub->Mkdir("m1", id, t.path + "/new");
  EXPECT_EQ(done("m1"), "ok");
  EXPECT_TRUE(fs::is_directory(t.path + "/new"));
  hub->Mkdir("m2", id, "/");
  EXPECT_EQ(done("m2"), "这个名字不能用");

  // Paths are handled in order and the first failure ends the request without undoing earlier
  // work: x is already gone when "/" is refused.
  hub->Delete("d1", id, {t.path + "/x", "/"});
  EXPECT_EQ(done("d1"), "不能删最上面那一层");
  EXPECT_FALSE(fs::exists(t.path + "/x")) << "removed before the refusal";
  EXPECT_TRUE(fs::exists("/tmp"));
  // Trailing slashes are accepted, and tree is removed together with what it contains.
  hub->Delete("d2", id, {t.path + "/tree/", t.path + "/new/"});
  EXPECT_EQ(done("d2"), "ok");
  EXPECT_FALSE(fs::exists(t.path + "/tree"));
  EXPECT_FALSE(fs::exists(t.path + "/new"));
  hub->Delete("d3", id, {t.path + "/gone"});
  EXPECT_EQ(done("d3"), "那里没有这个文件或文件夹");
  // An empty list is a success with nothing to do; the client still gets its answer.
  hub->Delete("d4", id, {});
  EXPECT_EQ(done("d4"), "ok");
}

// The SFTP calls take C strings: a NUL would cut "keep.txt\0.bak" to "keep.txt".
TEST_F(HubTest, APathWithANulIsRefusedAndTouchesNothing) {
  makeHub();
  const std::string id = save(keyRemote(s->port(), *s));
  TempDir t;
  ASSERT_TRUE(base::write_file_atomic(t.path + "/keep.txt", "keep", 0644));
  fs::create_directories(t.path + "/dir");
  // Built by count, because a std::string made from the literal "\0" would stop at the NUL and be
  // empty.
  const std::string nul(1, '\0');
  const std::string keep = t.path + "/keep.txt";
  struct Case {
    const char* name;
    std::function<void(const std::string&)> send;
  };
  // Cut at the NUL, these paths name things that exist, keep.txt or dir. A cut delete or rename
  // source would therefore really remove or move something, which the checks after the loop would
  // see.
  const Case cases[] = {
      {"fsDelete of a file", [&](const std::string& r) { hub->Delete(r, id, {keep + nul + ".bak"}); }},
      {"fsDelete of a folder", [&](const std::string& r) { hub->Delete(r, id, {t.path + "/dir" + nul + "x/"}); }},
      {"fsRename from", [&](const std::string& r) { hub->Rename(r, id, keep + nul + "zzz", t.path + "/moved"); }},
      {"fsRename to", [&](const std::string& r) { hub->Rename(r, id, keep, t.path + "/dir" + nul + "/x"); }},
      {"fsMkdir", [&](const std::string& r) { hub->Mkdir(r, id, t.path + "/dir" + nul + "/new"); }},
      {"fsList", [&](const std::string& r) { hub->List(r, id, t.path + "/dir" + nul + "x"); }},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string reqId = "n" + std::to_string(n++);
    c.send(reqId);
    Outbound f = frames.wait(reqId);
    EXPECT_EQ(f.type, "fsDone") << c.name;
    EXPECT_FALSE(f.ok) << c.name;
    EXPECT_EQ(f.message, "这个名字不能用") << c.name;
  }
  EXPECT_EQ(base::read_file(keep).value_or(""), "keep");
  EXPECT_TRUE(fs::is_directory(t.path + "/dir"));
  EXPECT_FALSE(fs::exists(t.path + "/moved"));
  EXPECT_FALSE(fs::exists(t.path + "/x"));
  EXPECT_TRUE(fs::is_empty(t.path + "/dir"));
}

TEST_F(HubTest, OneConnectionSharedHealedAndRedialledOnlyForANewLogin) {
  auto relay = Relay::Start(s->port());
  ASSERT_TRUE(relay);
  makeHub();
  Remote r = keyRemote((*relay)->port(), *s);
  const std::string id = save(r);

  // All five are sent before any answer is awaited, so they overlap. The link's lock is held
  // across the dial, so the others wait for that connection instead of opening their own.
  for (int i = 0; i < 5; ++i) hub->List("p" + std::to_string(i), id, "/");
  for (int i = 0; i < 5; ++i) EXPECT_EQ(frames.wait("p" + std::to_string(i)).type, "fsEntries");
  EXPECT_EQ((*relay)->accepted(), 1);

  // The server's side goes; the next request heals without showing it.
  (*relay)->cut();
  EXPECT_EQ(list("after-cut", id, "/").type, "fsEntries");
  // The relay's count is cumulative: one connection from the start plus one for the healing.
  EXPECT_EQ((*relay)->accepted(), 2);

  Remote renamed = r;
  renamed.id = id;
  // The name is not part of remoteSig, so the cached connection still fits and the count stays at
  // 2.
  renamed.name = "another name";
  renamed.privateKey.clear();  // kept: same server and login
  save(renamed);
  EXPECT_EQ(list("after-rename", id, "/").type, "fsEntries");
  EXPECT_EQ((*relay)->accepted(), 2);

  Remote rekeyed = renamed;
  // Another key for the same account changes the hash of the secrets in remoteSig, so the cached
  // connection no longer fits and a third one is made.
  rekeyed.privateKey = s->clientKey2();
  save(rekeyed);
  EXPECT_EQ(list("after-rekey", id, "/").type, "fsEntries");
  EXPECT_EQ((*relay)->accepted(), 3);

  // Looks at every frame of the test, so an error sent before a successful retry would show up
  // here too.
  for (const auto& f : frames.all()) EXPECT_NE(f.type, "fsDone") << f.reqId << ": " << f.message;
}

TEST_F(HubTest, APasswordEditDialsAgain) {
  if (s->pwUser().empty()) GTEST_SKIP() << "password logins need PAM and a throwaway account: run as root";
  auto relay = Relay::Start(s->port());
  ASSERT_TRUE(relay);
  makeHub();
  Remote r = keyRemote((*relay)->port(), *s);
  r.user = s->pwUser();
  r.auth = "password";
  r.privateKey.clear();
  r.password = s->password();
  const std::string id = save(r);
  ASSERT_EQ(list("l1", id, "/").type, "fsEntries");
  Remote renamed = r;
  renamed.id = id;
  renamed.name = "renamed";
  renamed.password.clear();  // kept: same server and login
  save(renamed);
  ASSERT_EQ(list("l2", id, "/").type, "fsEntries");
  EXPECT_EQ((*relay)->accepted(), 1);
  Remote edited = renamed;
  // A wrong password on purpose: had the old connection been reused, the listing would have
  // succeeded and hidden the fault.
  edited.password = "not-the-password";
  save(edited);
  Outbound f = list("l3", id, "/");
  EXPECT_EQ(f.message, "登录被拒绝:用户名、密码或私钥不对");
  EXPECT_EQ((*relay)->accepted(), 2) << "the new password was tried on a new connection";
}

TEST_F(HubTest, AStalledPathClosesTheLink) {
  auto relay = Relay::Start(s->port());
  ASSERT_TRUE(relay);
  HubSettings st;
  // Short times, so that the silence is noticed within a fraction of a second instead of the
  // default 30 s between keep-alives and 20 s of waiting.
  st.keepAliveEvery = 100ms;
  st.keepAliveWait = 300ms;
  makeHub(st);
  const std::string id = save(keyRemote((*relay)->port(), *s));
  ASSERT_EQ(list("l1", id, "/").type, "fsEntries");
  EXPECT_TRUE(hub->connected(id));
  (*relay)->pause(true);
  // Polls for at most 500 × 20 ms = 10 s and stops as soon as the link is dropped. The keep-alive
  // has to notice this by itself, as no request is sent meanwhile.
  for (int i = 0; i < 500 && hub->connected(id); ++i) std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(hub->connected(id));
  (*relay)->pause(false);
  EXPECT_EQ(list("l2", id, "/").type, "fsEntries");
  EXPECT_EQ((*relay)->accepted(), 2);
}

TEST_F(HubTest, JanitorClosesOnlyIdleLinksWithoutLeases) {
  makeHub();
  const std::string id = save(keyRemote(s->port(), *s));
  // Takes a lease directly. Every successful acquire needs its release, or the link counts as busy
  // and the janitor never closes it.
  auto l = hub->acquire(id);
  ASSERT_TRUE(l) << failureText(l.error());
  hub->release(**l);
  const auto used = (*l)->used;
  // The sweep gets its time as an argument, so ten idle minutes pass without waiting. The
  // comparison is strict: exactly idleMax stays, one millisecond more goes.
  hub->sweepIdle(used + hub->settings().idleMax);
  EXPECT_TRUE(hub->connected(id)) << "idle for exactly the limit stays";
  hub->sweepIdle(used + hub->settings().idleMax + 1ms);
  EXPECT_FALSE(hub->connected(id));

  auto held = hub->acquire(id);
  ASSERT_TRUE(held);
  // A day is far beyond the ten-minute limit, so only the open lease can be what keeps the link.
  hub->sweepIdle((*held)->used + 24h);
  EXPECT_TRUE(hub->connected(id)) << "a lease keeps it";
  hub->release(**held);
}

TEST_F(HubTest, CloseIsIdempotentAndRefusesLaterRequests) {
  makeHub();
  const std::string id = save(keyRemote(s->port(), *s));
  ASSERT_EQ(list("l1", id, "/").type, "fsEntries");
  hub->Close();
  hub->Close();
  EXPECT_FALSE(hub->connected(id));
  Outbound after = list("l2", id, "/");
  EXPECT_EQ(after.type, "fsDone");
  EXPECT_EQ(after.message, "连接已经关了");
  hub->Mkdir("m", id, "/tmp/never");
  EXPECT_EQ(frames.wait("m").message, "连接已经关了");
  EXPECT_FALSE(fs::exists("/tmp/never"));
  // Tests need no link: they still run.
  Remote onlyId;
  // With nothing but the id, the host, login and secrets come from the saved remote.
  onlyId.id = id;
  hub->Test("t", onlyId);
  EXPECT_TRUE(frames.wait("t").ok);
}

TEST_F(HubTest, TestsReuseStoredSecretsOnlyForTheSameLogin) {
  auto relay = Relay::Start(s->port());
  ASSERT_TRUE(relay);
  makeHub();
  locale = "";
  // Two saved entries for the same server; only the second gets a pin, one that the server's key
  // doesn't match.
  const std::string id = save(keyRemote(s->port(), *s));
  const std::string pinned = save(keyRemote(s->port(), *s));
  ASSERT_FALSE(store->TrustHostKey(pinned, "SHA256:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA", {}));

  auto withId = [&](const std::string& rid, int port, bool withKey) {
    Remote r = keyRemote(port, *s);
    r.id = rid;
    if (!withKey) r.privateKey.clear();
    return r;
  };
  Remote onlyId;
  onlyId.id = id;
  Remote noHost;
  noHost.kind = "ssh";
  noHost.host = "   ";
  Remote badKind = keyRemote(s->port(), *s);
  badKind.kind = "smb";
  Remote pinnedOnly;
  pinnedOnly.id = pinned;
  Remote nulUser = keyRemote(s->port(), *s);
  // The length is passed explicitly so that the NUL and the x after it are both kept.
  nulUser.user += std::string("\0x", 2);
  struct Case {
    const char* name;
    Remote r;
    std::string want;  // "ok", or the message
  };
  // The relay leads to the same sshd, so only the port differs. Were the saved key reused there,
  // the login would work; the demand for a key shows it was not. In the same way, "ok" for the
  // pinned entry on the relay's port shows that its pin was not applied.
  const Case cases[] = {
      {"only the id", onlyId, "ok"},
      {"same login, key left empty", withId(id, s->port(), false), "ok"},
      {"another port: the key stays behind", withId(id, (*relay)->port(), false), "私钥登录要填私钥"},
      {"a stored pin that no longer matches", pinnedOnly, "主机指纹和上次不一样了"},
      {"another port drops the stored pin", withId(pinned, (*relay)->port(), true), "ok"},
      {"no host", noHost, "要填主机地址"},
      {"unknown kind", badKind, "要填主机地址"},
      {"a NUL in the user", nulUser, "用户名里有不能用的字符"},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string reqId = "t" + std::to_string(n++);
    hub->Test(reqId, c.r);
    Outbound f = frames.wait(reqId);
    EXPECT_EQ(f.type, "remoteResult");
    EXPECT_EQ(f.ok ? "ok" : f.message, c.want) << c.name;
    if (c.want == "主机指纹和上次不一样了") {
      EXPECT_EQ(f.state, "hostkey");
      EXPECT_EQ(f.data, s->hostFingerprint());
    }
  }
  // A test pins nothing and records no use.
  EXPECT_EQ(store->entry(id, {})->hostKey, "");
  EXPECT_EQ(store->entry(id, {})->lastUsed, 0);
}

TEST_F(HubTest, AHostWithoutSFTPSaysSo) {
  // Login works on this server and only the SFTP start fails, so the hub must tell this apart from
  // a dead connection.
  auto bare = Sshd::Start(/*sftp=*/false);
  ASSERT_TRUE(bare) << bare.error().message();
  makeHub();
  const std::string id = save(keyRemote((*bare)->port(), **bare));
  Outbound f = list("l", id, "");
  EXPECT_EQ(f.type, "fsDone");
  // Compares only the beginning, because further detail follows the colon.
  EXPECT_TRUE(f.message.starts_with("这台主机没有开文件传输(SFTP):")) << f.message;
  locale = "en";
  EXPECT_TRUE(list("l-en", id, "").message.starts_with("This host offers no file transfer (SFTP)"));
}

TEST_F(HubTest, AnUnknownRemoteIsGone) {
  makeHub();
  // An id the store doesn't know is still answered, so the client isn't left waiting.
  Outbound f = list("l", "no-such-id", "/");
  EXPECT_EQ(f.type, "fsDone");
  EXPECT_EQ(f.message, "这条连接已经不在了");
}

}  // namespace
}  // namespace zvt::remotes
