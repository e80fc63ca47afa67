// The whole helper with its pretend machine: command line, start-up, lock, status file,
// stops and exit codes.
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include "vmhelper/harness_fixture.hpp"

namespace zvt::vmhelper {
namespace {

using namespace harness;
namespace json = boost::json;

const std::string kFake = ORVANE_VM_FAKE;

// A machine folder with a disk; `guest` is fake-guest.json.
class Folder : public TempDir {
 public:
  // `extra` is JSON text for run_json, without the outer braces, such as "lock":null.
  explicit Folder(std::string_view guest = "{}", std::string_view extra = "") {
    put(*this / "disk.img", std::string(4096, '\0'));
    put(*this / "fake-guest.json", guest);
    put(*this / "run.json", run_json(*this, extra));
  }
  std::string config() const { return *this / "run.json"; }
  // Text that does not parse, or is not an object, gives an empty object, so why() then returns ""
  // instead of failing.
  json::object status() const {
    boost::system::error_code ec;
    auto v = json::parse(slurp(*this / "status.json"), ec);
    return ec || !v.is_object() ? json::object() : v.as_object();
  }
  std::string why() const {
    auto s = status();
    auto w = s.if_contains("why");
    return w && w->is_string() ? std::string(w->as_string()) : "";
  }
};

// Each case is a run that must end before any status is written. The expected stderr is compared
// whole, so a second line of output would fail it too.
TEST(VmFakeHelper, BadCommandLinesAndUnreadableConfigsWriteNoStatus) {
  Folder d;
  std::string no_forwards = run_json(d);
  // 14 is the length of "forwards":[], with its quotes and comma, so what remains is valid JSON
  // that lacks just this key.
  no_forwards.replace(no_forwards.find("\"forwards\":[],"), 14, "");
  put(d / "no-forwards.json", no_forwards);
  put(d / "null-forwards.json", run_json(d, "\"forwards\":null"));
  put(d / "broken.json", "{\"cpus\":");
  put(d / "bad-lock.json", run_json(d, "\"lock\":\"" + (d / "no/lock") + "\""));
  // A NUL would cut the path C sees: the disk before it, the folder's own lock.
  std::string nul_disk = run_json(d);
  // The doubled backslash puts the six-character JSON escape in the file. The NUL appears only
  // once the helper decodes it, so this exercises the decoder's check and not the JSON parser.
  nul_disk.replace(nul_disk.find("disk.img"), 8, "disk.img\\u0000/../elsewhere");
  put(d / "nul-disk.json", nul_disk);
  put(d / "nul-lock.json", run_json(d, "\"lock\":\"" + (d / "lock") + "\\u0000.other\""));
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const std::string usage = "orvane-vm: usage: orvane-vm run <config.json>\n";
  // The last case gets past the decoder and fails on the lock, whose folder does not exist. Its
  // third argument shows that words after the config path are ignored.
  const std::vector<Case> cases = {
      {{}, usage},
      {{"run"}, usage},
      {{"start", d.config()}, usage},
      {{"run", d / "no-forwards.json"}, "orvane-vm: cannot read config " + (d / "no-forwards.json") + "\n"},
      {{"run", d / "null-forwards.json"}, "orvane-vm: cannot read config " + (d / "null-forwards.json") + "\n"},
      {{"run", d / "broken.json"}, "orvane-vm: cannot read config " + (d / "broken.json") + "\n"},
      {{"run", "./missing.json"}, "orvane-vm: cannot read config ./missing.json\n"},
      {{"run", d / "nul-disk.json"}, "orvane-vm: cannot read config " + (d / "nul-disk.json") + "\n"},
      {{"run", d / "nul-lock.json"}, "orvane-vm: cannot read config " + (d / "nul-lock.json") + "\n"},
      {{"run", d / "bad-lock.json", "ignored"}, "orvane-vm: lock " + (d / "no/lock") + ": No such file or directory\n"},
  };
  // The cases share one folder, so a status or lock left by one would also fail those after it.
  for (const auto& c : cases) {
    HelperRun r(kFake, c.args);
    EXPECT_EQ(r.wait_exit(20s), 1);
    EXPECT_EQ(r.err(), c.err);
    EXPECT_FALSE(fs::exists(d / "status.json"));
    // Cut at its NUL, the path in nul-lock.json would be exactly this file.
    EXPECT_FALSE(fs::exists(d / "lock"));
  }
}

// Follows one helper through its whole life: start, a deleted status file, a requested stop.
TEST(VmFakeHelper, RunsReportsAndComesBackWhenItsStatusIsDeletedThenStopsOnRequest) {
  // Unknown keys and null optional keys are fine.
  Folder d("{\"console\":[\"hello from the guest\\n\"]}", "\"extra\":{\"x\":1},\"share\":null,\"timePort\":null");
  // A temporary file left by an earlier run must neither stop the helper from writing its status
  // nor still be there afterwards.
  put(d / "status.json.tmp", "left over");
  HelperRun r(kFake, {"run", d.config()});
  ASSERT_TRUE(r.wait_out("state=running [:]\n", 20s)) << r.out() << r.err();
  // The line on stdout and the file are two separate outputs, so seeing one does not prove the
  // other; the file gets a wait of its own.
  ASSERT_TRUE(wait_state(d / "status.json", "running", 5s));
  EXPECT_TRUE(r.out().starts_with("state=starting [:]\n")) << r.out();
  EXPECT_FALSE(fs::exists(d / "status.json.tmp"));
  std::string text = slurp(d / "status.json");
  // These checks are on the raw text because parsing would hide the order of the keys and a line
  // end.
  EXPECT_TRUE(text.starts_with("{\"at\":")) << text;
  EXPECT_NE(text.find(",\"ports\":{},\"state\":\"running\"}"), std::string::npos) << text;
  EXPECT_EQ(text.find('\n'), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat((d / "status.json").c_str(), &st), 0);
  // Only the owner may read or write the status.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto s = d.status();
  EXPECT_EQ(s.at("pid").as_int64(), int64_t(s.at("pid").as_int64()));
  EXPECT_EQ(s.size(), 4u);  // at, pid, ports, state
  EXPECT_TRUE(wait_exists(d / "console.log", 5s));

  // Nothing tells the helper about this; it has to notice by itself within the wait below.
  fs::remove(d / "status.json");
  ASSERT_TRUE(wait_exists(d / "status.json", 7s));
  auto again = d.status();
  EXPECT_EQ(again.at("state").as_string(), "running");
  // Not strictly greater, since both writes may fall within the same tick of the clock.
  EXPECT_GE(again.at("at").as_int64(), s.at("at").as_int64());
  EXPECT_EQ(again.at("pid").as_int64(), s.at("pid").as_int64());
  // Still just starting and running: writing the file again is not a change of state and must not
  // be printed as one.
  EXPECT_EQ(count(r.out(), "state="), 2);
  EXPECT_EQ(count(r.out(), "status file was gone; writing it again\n"), 1);

  // The second signal arrives while the first is being handled and must not begin another stop,
  // hence the single "stopping" line below.
  r.signal(SIGTERM);
  r.signal(SIGTERM);
  EXPECT_EQ(r.wait_exit(20s), 0);
  EXPECT_EQ(count(r.out(), "state=stopping"), 1) << r.out();
  EXPECT_NE(r.out().find("state=stopped [\"why\": \"requested\"]\n"), std::string::npos) << r.out();
  EXPECT_EQ(d.why(), "requested");
  EXPECT_EQ(r.err(), "");
  EXPECT_EQ(slurp(d / "console.log"), "hello from the guest\n");
}

// The second helper must give up before it touches anything the first one owns.
TEST(VmFakeHelper, ASecondHelperOnTheSameLockGivesUpAndLeavesTheFirstAlone) {
  Folder d;
  HelperRun first(kFake, {"run", d.config()});
  ASSERT_TRUE(wait_state(d / "status.json", "running", 20s));
  // Taken once the first helper is running, so any write by the second would show as a difference
  // in the bytes.
  std::string before = slurp(d / "status.json");
  HelperRun second(kFake, {"run", d.config()});
  EXPECT_EQ(second.wait_exit(20s), 4);
  EXPECT_EQ(second.err(), "orvane-vm: this virtual machine is already running\n");
  EXPECT_EQ(second.out(), "");
  EXPECT_EQ(slurp(d / "status.json"), before);
  // SIGINT ends a helper with code 0, as SIGTERM does in the other tests.
  first.signal(SIGINT);
  EXPECT_EQ(first.wait_exit(20s), 0);
}

// Runs one machine per way of ending. The last case is the only one that needs a signal: "refuse"
// makes can_request_stop false, so the helper cannot ask and has to force the stop.
TEST(VmFakeHelper, HowTheMachineEndsIsTheExitCodeAndWhy) {
  struct Case {
    std::string guest;
    bool sigterm;
    int code;
    std::string why;
    std::string error;
  };
  const std::vector<Case> cases = {
      {R"({"start":"fail","startError":"no such machine"})", false, 3, "start", "no such machine"},
      {R"({"dieMs":200,"error":"the disk broke"})", false, 2, "error", "the disk broke"},
      {R"({"powerOffMs":200})", false, 0, "guest", ""},
      {R"({"stop":"refuse"})", true, 0, "forced", ""},
  };
  for (const auto& c : cases) {
    Folder d(c.guest);
    HelperRun r(kFake, {"run", d.config()});
    if (c.sigterm) {
      // Without this wait the signal could arrive during start-up, which is a different path.
      ASSERT_TRUE(r.wait_out("state=running", 20s));
      r.signal(SIGTERM);
    }
    EXPECT_EQ(r.wait_exit(30s), c.code) << c.guest;
    EXPECT_EQ(d.why(), c.why) << c.guest;
    auto s = d.status();
    EXPECT_EQ(s.at("state").as_string(), "stopped");
    // Without an error the key must be absent, not merely empty.
    if (c.error.empty()) {
      EXPECT_FALSE(s.contains("error")) << c.guest;
    } else {
      EXPECT_EQ(s.at("error").as_string(), c.error);
    }
    // A machine that fails is reported through the exit code and the status; stderr stays empty
    // even for codes 2 and 3.
    EXPECT_EQ(r.err(), "") << c.guest;
  }
}

// Here request_stop succeeds but guest_stopped never comes, so only the helper's own time limit
// can end the run. The 90 s below have to be longer than that limit.
TEST(VmFakeHelper, AGuestThatIgnoresTheRequestIsStoppedAfterTheGracePeriod) {
  Folder d(R"({"stop":"ignore"})");
  HelperRun r(kFake, {"run", d.config()});
  ASSERT_TRUE(r.wait_out("state=running", 20s));
  r.signal(SIGTERM);
  ASSERT_TRUE(r.wait_out("state=stopping", 10s));
  EXPECT_EQ(r.wait_exit(90s), 0);
  EXPECT_EQ(d.why(), "forced");
  // The four are starting, running, stopping and stopped.
  EXPECT_EQ(count(r.out(), "state="), 4) << r.out();
}

// These configs decode well and fail later, when a status file is already being kept, so each must
// leave a stopped record that gives the reason.
TEST(VmFakeHelper, SetUpFailuresAfterTheLockEndWithAStoppedRecord) {
  struct Case {
    std::string extra;
    std::string error;
    std::string why = "config";
  };
  // Stands apart from the machine's folder and offers the three kinds of path the cases need: a
  // plain file, a real folder and names that do not exist.
  TempDir other;
  put(other / "file", "x");
  fs::create_directories(other / "folder");
  // The numbers are all valid int64 values, so parse_config accepts them and a later check must
  // refuse them. 4294967296 is one above the highest guest port, and 9223372036854775807 is the
  // largest int64. A case without a third entry expects "config" as its why.
  const std::vector<Case> cases = {
      {R"("forwards":[{"hostPort":70000,"guestPort":7280}])", "config: hostPort 70000 is outside 0 to 65535"},
      {R"("forwards":[{"hostPort":0,"guestPort":4294967296}])",
       "config: guestPort 4294967296 is outside 0 to 4294967295"},
      {R"("memoryMB":9223372036854775807)", "config: memoryMB 9223372036854775807 is too large"},
      {"\"machineId\":\"" + (other / "no/machine.id") + "\"", "machine id: "},
      {"\"console\":\"" + (other / "no/console.log") + "\"",
       "console log " + (other / "no/console.log") + ": No such file or directory"},
      {"\"disk\":\"" + (other / "no.img") + "\"", "disk: " + (other / "no.img") + ": No such file or directory"},
      {"\"dataTag\":\"d\",\"data\":\"" + (other / "file") + "\"", "shared folder not found: " + (other / "file"), "data"},
      {"\"dataTag\":\"d\",\"data\":\"" + (other / "none") + "\"", "shared folder not found: " + (other / "none"), "data"},
      {"\"data\":\"" + (other / "folder") + "\",\"dataTag\":\"orvane\",\"shareTag\":\"orvane\"",
       "data: the tag orvane is already used by the Orvane share"},
      {"\"data\":\"" + (other / "folder") + "\"", "data: the tag \"\" is not valid"},
      {"\"share\":\"/x\",\"shareTag\":\"a b\"", "share: the tag \"a b\" is not valid"},
  };
  for (const auto& c : cases) {
    Folder d("{}", c.extra);
    HelperRun r(kFake, {"run", d.config()});
    EXPECT_EQ(r.wait_exit(20s), 1) << c.extra;
    // Compared by its beginning, because some cases give only the first part of the message.
    EXPECT_TRUE(r.err().starts_with("orvane-vm: " + c.error)) << c.extra << "\n" << r.err();
    // One line end means one message: the failure must not be reported twice.
    EXPECT_EQ(count(r.err(), "\n"), 1) << r.err();
    EXPECT_EQ(d.why(), c.why) << c.extra;
    auto s = d.status();
    ASSERT_TRUE(s.contains("error")) << c.extra;
    EXPECT_TRUE(std::string(s.at("error").as_string()).starts_with(c.error));
    EXPECT_TRUE(s.at("ports").is_object() && s.at("ports").as_object().empty());
    // The state goes straight from starting to stopped, never through running.
    EXPECT_TRUE(r.out().starts_with("state=starting [:]\nstate=stopped [")) << r.out();
  }
}

// Runs the helper twice in one folder: the first run makes the identity and the EFI store, the
// second must reuse both.
TEST(VmFakeHelper, MachineIdentityAndEfiStoreAreKeptAcrossRuns) {
  // With `data` empty the tag is not looked at, though its spaces would make it invalid; the exit
  // code 0 below shows that. The machine powers itself off, so no signal is needed.
  Folder d(R"({"powerOffMs":50})", "\"data\":\"\",\"dataTag\":\"not checked\"");
  // An identity that is no UUID must be replaced, not kept and not treated as an error.
  put(d / "machine.id", "not a uuid");
  HelperRun a(kFake, {"run", d.config()});
  EXPECT_EQ(a.wait_exit(20s), 0) << a.err();
  std::string id = slurp(d / "machine.id");
  // A UUID written out has 36 characters, which leaves one for a line end.
  EXPECT_EQ(id.size(), 37u) << id;
  struct stat st {};
  ASSERT_EQ(::stat((d / "efi.vars").c_str(), &st), 0);
  // Differs from what create_efi_vars writes, so a second creation would be noticed.
  put(d / "efi.vars", "written by the machine");
  HelperRun b(kFake, {"run", d.config()});
  EXPECT_EQ(b.wait_exit(20s), 0) << b.err();
  EXPECT_EQ(slurp(d / "machine.id"), id);
  EXPECT_EQ(slurp(d / "efi.vars"), "written by the machine");
}

TEST(VmFakeHelper, ConsoleLogRotatesAtTheChunkThatWouldPassFourMebibytes) {
  // A null lock is no lock: nothing is created or tested.
  Folder d(R"({"consoleChunks":[200],"powerOffMs":500})", "\"lock\":null");
  // The log starts 100 bytes short of the limit. The guest's 200 would make 4194404, so the old
  // log moves aside at its old length and the new one gets the chunk whole, not split 100 and 100.
  put(d / "console.log", std::string(4194304 - 100, 'o'));
  HelperRun r(kFake, {"run", d.config()});
  EXPECT_EQ(r.wait_exit(20s), 0);
  EXPECT_EQ(fs::file_size(d / "console.log.1"), 4194304u - 100);
  EXPECT_EQ(slurp(d / "console.log"), std::string(200, 'x'));
  EXPECT_FALSE(fs::exists(d / "lock"));
}

}  // namespace
}  // namespace zvt::vmhelper
