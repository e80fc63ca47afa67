// Workspace tools through the built server and a sealed client: text files, chunked
// downloads and uploads, copies, the clipboard, quick folders and projects, and handing a
// Claude session to a terminal on the computer and back.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <boost/json.hpp>
#include <filesystem>
#include <thread>

#include "base/file.hpp"
#include "base/process.hpp"
#include "testing/run/free_port.hpp"
#include "testing/run/zvt_run.hpp"
#include "testing/testclient/test_client.hpp"
#include "zvt/ctlsock.hpp"
#include "zvt/e2e_fixture.hpp"

namespace zvt::cli {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace json = boost::json;

constexpr char kSess[] = "6f1d2c3b-4a59-4e6f-8a7b-9c0d1e2f3a4b";

void script(const std::string& path, const std::string& body) {
  ASSERT_TRUE(base::write_file_atomic(path, "#!/bin/sh\n" + body, 0755));
}

struct Workspace : ::testing::Test {
  testing::TempHome home;
  std::string h, bin, port;
  std::optional<base::Process> proc;
  std::unique_ptr<testing::TestClient> client;
  base::Context ctx = base::Context::Background();
  base::CancelFunc cancel;

  void SetUp() override {
    h = fs::canonical(home.path()).string();
    bin = h + "/bin";
    fs::create_directories(bin);
    fs::create_directories(home.state_dir());
    script(bin + "/xclip", "/bin/cat > \"$HOME/clip.txt\"\n");
    // A terminal that records how it was asked and runs what it was given.
    script(bin + "/x-terminal-emulator", "printf '%s\\n' \"$@\" > \"$HOME/term.args\"\nshift\nexec \"$@\"\n");
    // The terminal's claude: where it ran and with what, then it stays until ended.
    script(bin + "/claude",
           "case \"$*\" in *--resume*) ;; *) exit 0 ;; esac\n"
           "{ pwd; echo \"$CLAUDE_CONFIG_DIR|$*\"; } > \"$HOME/claude.out\"\n"
           "trap 'kill $c; exit 0' TERM\n/bin/sleep 60 & c=$!\nwait\n");
    const std::string odd = h + "/it's \\ \"odd\"";
    fs::create_directories(odd);
    json::array wins;
    wins.push_back({{"id", "W"}, {"dir", odd}, {"title", "T"}, {"claudeSession", kSess}});
    wins.push_back({{"id", "X"}, {"dir", h}, {"title", "X"}, {"engine", "codex"}, {"claudeSession", kSess}});
    ASSERT_TRUE(base::write_file_atomic(home.state_dir() + "/windows.json", json::serialize(wins), 0600));

    port = testing::FreePort();
    base::ProcessSpec invocation;
    invocation.argv = {testing::ZvtBinary(), "-addr", "127.0.0.1:" + port, "-relay-url", "off"};
    invocation.env = testing::ZvtEnviron(home, {"ZVT_PUBLIC_IP_URLS=http://127.0.0.1:1", "PATH=" + bin + ":/usr/bin:/bin",
                                          "DISPLAY=:99", "WAYLAND_DISPLAY="});
    invocation.out = base::Stdio::Null;
    invocation.err = base::Stdio::Null;
    invocation.new_process_group = true;
    auto p = base::Process::start(invocation);
    ASSERT_TRUE(p);
    proc = std::move(*p);
    ASSERT_TRUE(e2e::waitReady(home));
    std::tie(ctx, cancel) = base::Context::Background().with_timeout(90s);
    client = e2e::dialServer(ctx, home.state_dir(), port);
    ASSERT_TRUE(client);
  }
  void TearDown() override {
    if (client) (void)client->Close();
    if (proc) {
      proc->kill_group(SIGTERM);
      (void)proc->wait(base::Context::Background());
    }
  }

  void send(const json::object& o) { ASSERT_TRUE(client->Send(ctx, json::serialize(o))); }
  // The next frame that answers `reqId` (or, for "", the next frame of type `type`).
  json::object answer(const std::string& reqId, const std::string& type = {}) {
    for (int i = 0; i < 400; ++i) {
      auto f = client->ReadFrame(ctx);
      if (!f) return {};
      auto v = json::parse(*f);
      if (!v.is_object()) continue;
      if (!type.empty() && str(v.as_object(), "type") == type) return v.as_object();
      auto* r = v.as_object().if_contains("reqId");
      if (!reqId.empty() && r != nullptr && r->is_string() && r->get_string() == reqId) return v.as_object();
    }
    return {};
  }
  json::object ask(json::object o) {
    const std::string id = std::string(o.at("reqId").as_string());
    send(o);
    return answer(id);
  }
  static std::string str(const json::object& o, std::string_view k) {
    auto* v = o.if_contains(k);
    return v != nullptr && v->is_string() ? std::string(v->get_string()) : "";
  }
  static int64_t num(const json::object& o, std::string_view k) {
    auto* v = o.if_contains(k);
    return v != nullptr && v->is_int64() ? v->get_int64() : 0;
  }
};

TEST_F(Workspace, FilesChunksCopiesAndTheClipboard) {
  ASSERT_TRUE(base::write_file_atomic(h + "/big.txt", std::string(600 * 1024, 'a'), 0644));
  ASSERT_TRUE(base::write_file_atomic(h + "/pic.png", std::string("\x89PNG\r\n\x1a\n\0\0", 10), 0644));
  ASSERT_EQ(::mkfifo((h + "/pipe").c_str(), 0644), 0);

  auto big = ask({{"type", "readFile"}, {"reqId", "r1"}, {"path", h + "/big.txt"}});
  EXPECT_EQ(str(big, "type"), "fileContent");
  EXPECT_EQ(str(big, "data").size(), 524288u);
  EXPECT_TRUE(big.contains("truncated"));
  auto png = ask({{"type", "readFile"}, {"reqId", "r2"}, {"path", h + "/pic.png"}});
  EXPECT_EQ(str(png, "mime"), "image/png");
  EXPECT_TRUE(png.contains("binary"));
  auto pipe = ask({{"type", "readFile"}, {"reqId", "r3"}, {"path", h + "/pipe"}});
  EXPECT_EQ(str(pipe, "type"), "error");
  send({{"type", "ping"}});
  EXPECT_FALSE(answer("", "pong").empty()) << "the session still reads after the pipe";

  const int64_t size = 600 * 1024;
  auto end = ask({{"type", "fileRead"}, {"reqId", "d1"}, {"path", h + "/big.txt"}, {"offset", size}});
  EXPECT_EQ(str(end, "type"), "fileData");
  EXPECT_EQ(str(end, "data"), "");
  EXPECT_TRUE(end.contains("eof"));
  auto past = ask({{"type", "fileRead"}, {"reqId", "d2"}, {"path", h + "/big.txt"}, {"offset", size + 1}});
  EXPECT_EQ(str(past, "message"), "偏移量超出范围");

  // Chunks in base64: "one-", "two-", "three".
  auto put = [&](const std::string& id, int64_t off, const std::string& chunk, bool eof) {
    json::object o{{"type", "filePut"}, {"reqId", id}, {"dir", h + "/proj"}, {"name", "up.txt"},
                   {"offset", off},     {"data", chunk}};
    if (eof) o["eof"] = true;
    return ask(o);
  };
  EXPECT_EQ(num(put("u1", 0, "b25lLQ==", false), "offset"), 4);
  EXPECT_EQ(num(put("u2", 4, "dHdvLQ==", false), "offset"), 8);
  EXPECT_EQ(num(put("u3", 4, "dHdvLQ==", false), "offset"), 8) << "a chunk sent again";
  auto last = put("u4", 8, "dGhyZWU=", true);
  EXPECT_EQ(str(last, "path"), h + "/proj/uploads/up.txt");
  EXPECT_EQ(base::read_file(h + "/proj/uploads/up.txt").value_or(""), "one-two-three");
  EXPECT_EQ(base::read_file(h + "/proj/uploads/.quorrel-uploads").value_or(""), "up.txt\n");
  ASSERT_TRUE(base::write_file_atomic(h + "/victim", "safe", 0644));
  fs::create_symlink(h + "/victim", h + "/proj/uploads/.wspart-x");
  auto planted = ask({{"type", "filePut"}, {"reqId", "u5"}, {"dir", h + "/proj"}, {"name", "x"}, {"data", "YmFk"}});
  EXPECT_EQ(str(planted, "message"), "打开失败");
  EXPECT_EQ(base::read_file(h + "/victim").value_or(""), "safe");

  fs::create_directories(h + "/A/B");
  fs::create_symlink(h + "/victim", h + "/A/link");
  auto self = ask({{"type", "copyPath"}, {"reqId", "c1"}, {"path", h + "/A"}, {"dir", h + "/A/B"}});
  EXPECT_EQ(str(self, "message"), "不能复制到自己里面");
  send({{"type", "copyPath"}, {"reqId", "c2"}, {"path", h + "/A"}, {"dir", h}});
  for (int i = 0; i < 100 && !fs::exists(h + "/A-1/B"); ++i) std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(fs::is_directory(h + "/A-1/B"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(h + "/A-1/link")));

  auto clip = ask({{"type", "copyToComputer"}, {"reqId", "k1"}, {"payload", "来自手机"}});
  EXPECT_EQ(str(clip, "type"), "toast");
  EXPECT_EQ(base::read_file(h + "/clip.txt").value_or(""), "来自手机");
  auto huge = ask({{"type", "copyToComputer"}, {"reqId", "k2"}, {"payload", std::string(5 * 1024 * 1024, 'x')}});
  EXPECT_EQ(str(huge, "message"), "内容太大(5120 KB),超过 4096 KB 上限");
}

TEST_F(Workspace, QuickFoldersProjectsAndTheTerminal) {
  auto quick = ask({{"type", "quickDir"}, {"reqId", "q1"}});
  EXPECT_EQ(str(quick, "type"), "quickDir");
  EXPECT_TRUE(fs::is_directory(str(quick, "path"))) << json::serialize(quick);

  fs::create_directories(h + "/.claude/projects/-p");
  ASSERT_TRUE(base::write_file_atomic(h + "/.claude/projects/-p/s.jsonl", "{\"cwd\":\"/work/p\"}\n", 0600));
  auto projects = ask({{"type", "listProjects"}, {"reqId", "l1"}});
  EXPECT_EQ(json::serialize(projects.at("projects")), R"([{"path":"/work/p","name":"p"}])");

  auto codex = ask({{"type", "openOnComputer"}, {"reqId", "o1"}, {"windowId", "X"}});
  EXPECT_EQ(str(codex, "message"), "只有 Claude 的对话能在电脑终端里接着用");

  send({{"type", "openOnComputer"}, {"reqId", "o2"}, {"windowId", "W"}});
  const std::string odd = h + "/it's \\ \"odd\"";
  for (int i = 0; i < 200 && !fs::exists(h + "/claude.out"); ++i) std::this_thread::sleep_for(50ms);
  EXPECT_EQ(base::read_file(h + "/claude.out").value_or(""), odd + "\n|--resume " + kSess + "\n");
  std::string args = base::read_file(h + "/term.args").value_or("");
  EXPECT_TRUE(args.starts_with("-e\n/bin/sh\n-c\ncd '")) << args;

  // The terminal's claude resumes the session: the phone hears of it and takes it back.
  ASSERT_TRUE(fs::exists(h + "/claude.out"));
  auto elsewhere = ask({{"type", "checkSession"}, {"reqId", "s1"}, {"windowId", "W"}});
  EXPECT_EQ(str(elsewhere, "type"), "sessionElsewhere");
  auto took = ask({{"type", "takeoverSession"}, {"reqId", "t1"}, {"windowId", "W"}});
  EXPECT_EQ(str(took, "message"), "已切换到手机");
  bool gone = false;
  for (int i = 0; i < 100 && !gone; ++i) {
    std::string ps;
    for (const auto& e : fs::directory_iterator("/proc")) {
      auto cmd = base::read_file(e.path().string() + "/cmdline");
      if (cmd && cmd->find(bin + "/claude") != std::string::npos) ps += *cmd;
    }
    gone = ps.empty();
    if (!gone) std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(gone) << "takeoverSession ends the terminal's claude";
}

}  // namespace
}  // namespace zvt::cli
