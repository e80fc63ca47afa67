#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "vmhelper/config.hpp"
#include "vmhelper/console.hpp"
#include "vmhelper/machine.hpp"
#include "vmhelper/qemu.hpp"
#include "vmhelper/status.hpp"

namespace zvt::vmhelper {
namespace {

namespace fs = std::filesystem;

class TempDir {
 public:
  TempDir() {
    char t[] = "/tmp/vmhelper-test-XXXXXX";
    path_ = ::mkdtemp(t);
  }
  ~TempDir() { fs::remove_all(path_); }
  std::string operator/(std::string_view name) const { return path_ + "/" + std::string(name); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

const char* kMinimal =
    R"({"cpus":2,"memoryMB":512,"disk":"d","efiVars":"e","machineId":"m","mac":"x","forwards":[],"console":"c","status":"s"})";

std::string with(std::string_view extra) {
  std::string j = kMinimal;
  j.pop_back();
  return j + "," + std::string(extra) + "}";
}

TEST(VmConfig, DecodesRequiredAndOptionalKeys) {
  auto c = parse_config(with(
      R"("seed":null,"share":"/s","shareTag":"orvane","forwards":[{"hostPort":0,"guestPort":7280},{"hostPort":5,"guestPort":6}],"timePort":7281,"dataReadOnly":true,"lock":"/l","unknown":{"a":1})"));
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(c->cpus, 2);
  EXPECT_EQ(c->memory_mb, 512);
  EXPECT_FALSE(c->seed);  // null is absent
  EXPECT_EQ(c->share_tag, "orvane");
  ASSERT_EQ(c->forwards.size(), 2u);
  EXPECT_EQ(c->forwards[1].host_port, 5);
  EXPECT_EQ(c->time_port, 7281);
  EXPECT_EQ(c->data_read_only, true);
  EXPECT_EQ(c->lock, "/l");
  EXPECT_FALSE(c->data);
}

TEST(VmConfig, RefusesMissingNullAndMistypedKeys) {
  std::string no_forwards = kMinimal;
  no_forwards.replace(no_forwards.find(R"("forwards":[],)"), 14, "");
  const std::vector<std::string> bad = {
      "",
      "[]",
      "{",
      no_forwards,
      with(R"("forwards":null)"),
      with(R"("cpus":"2")"),
      with(R"("cpus":2.5)"),
      with(R"("status":null)"),
      with(R"("seed":5)"),
      with(R"("dataReadOnly":"yes")"),
      with(R"("forwards":[{"hostPort":1}])"),
      with(R"("forwards":[7])"),
  };
  for (const auto& j : bad) EXPECT_FALSE(parse_config(j)) << j;
}

TEST(VmConfig, FlagsValuesOutOfRange) {
  struct Case {
    std::string extra;
    std::string want;  // empty: in range
  };
  const std::vector<Case> cases = {
      {R"("forwards":[{"hostPort":65535,"guestPort":4294967295}],"timePort":0,"awakePort":-1)", ""},
      {R"("forwards":[{"hostPort":65536,"guestPort":1}])", "config: hostPort 65536 is outside 0 to 65535"},
      {R"("forwards":[{"hostPort":-1,"guestPort":1}])", "config: hostPort -1 is outside 0 to 65535"},
      {R"("forwards":[{"hostPort":1,"guestPort":4294967296}])", "config: guestPort 4294967296 is outside 0 to 4294967295"},
      {R"("egressPort":4294967296)", "config: egressPort 4294967296 is above 4294967295"},
  };
  for (const auto& c : cases) {
    auto cfg = parse_config(with(c.extra));
    ASSERT_TRUE(cfg) << c.extra;
    auto got = out_of_range(*cfg);
    EXPECT_EQ(got.value_or(""), c.want) << c.extra;
  }
}

TEST(VmChecks, TagsMacsAndUuids) {
  EXPECT_FALSE(tag_problem("orvane"));
  EXPECT_FALSE(tag_problem("a.b_c-D9"));
  EXPECT_FALSE(tag_problem(std::string(31, 'a')));
  for (std::string bad : {std::string(), std::string(32, 'a'), std::string("a b"), std::string("a,b"),
                          std::string("é")})
    EXPECT_TRUE(tag_problem(bad)) << bad;
  EXPECT_TRUE(parse_mac("52:54:00:AB:cd:ef"));
  for (const char* bad : {"52:54:00:ab:cd", "52-54-00-ab-cd-ef", "52:54:00:ab:cd:eg", "52:54:00:ab:cd:ef:00", ""})
    EXPECT_FALSE(parse_mac(bad)) << bad;
  for (int i = 0; i < 20; ++i) {
    std::string u = new_uuid();
    EXPECT_TRUE(valid_uuid(u)) << u;
    EXPECT_EQ(u[14], '4');
    EXPECT_NE(std::string("89ab").find(u[19]), std::string::npos) << u;
  }
  EXPECT_FALSE(valid_uuid("12345678-1234-1234-1234-12345678901"));
  EXPECT_FALSE(valid_uuid("12345678x1234-1234-1234-123456789012"));
}

TEST(VmStatus, RecordIsCompactWithSortedKeysAndOnlyTheGivenExtras) {
  std::FILE* out = std::tmpfile();
  StatusWriter w(out, [] { return int64_t{1700000000}; });
  w.ports()["7280"] = 41000;
  w.ports()["10"] = 5;
  std::string pid = std::to_string(::getpid());
  EXPECT_EQ(w.record("running", {}), R"({"at":1700000000,"pid":)" + pid +
                                         R"(,"ports":{"10":5,"7280":41000},"state":"running"})");
  EXPECT_EQ(w.record("stopped", {{"why", "data"}, {"error", "shared folder not found: /x<y>"}}),
            R"({"at":1700000000,"error":"shared folder not found: /x\u003cy\u003e","pid":)" + pid +
                R"(,"ports":{"10":5,"7280":41000},"state":"stopped","why":"data"})");
  std::fclose(out);
}

TEST(VmStatus, WritesLinesAndFilesAndComesBackWhenDeleted) {
  TempDir d;
  std::FILE* out = std::tmpfile();
  int64_t now = 100;
  StatusWriter w(out, [&] { return now; });
  w.write("starting");  // no path yet: only the line
  std::string path = d / "status.json";
  EXPECT_FALSE(fs::exists(path));
  w.set_path(path);
  { std::ofstream(path + ".tmp") << "left over"; }
  w.write("stopped", {{"why", "start"}, {"error", "no"}});
  EXPECT_FALSE(fs::exists(path + ".tmp"));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::string first = slurp(path);
  EXPECT_NE(first.find(R"("at":100,)"), std::string::npos);
  w.rewrite_if_gone();  // present: nothing happens
  fs::remove(path);
  now = 107;
  w.rewrite_if_gone();
  std::string again = slurp(path);
  EXPECT_NE(again.find(R"("at":107,)"), std::string::npos);
  EXPECT_NE(again.find(R"("error":"no")"), std::string::npos);
  EXPECT_NE(again.find(R"("state":"stopped")"), std::string::npos);
  std::rewind(out);
  std::string lines(4096, '\0');
  lines.resize(std::fread(lines.data(), 1, lines.size(), out));
  EXPECT_EQ(lines,
            "state=starting [:]\n"
            "state=stopped [\"error\": \"no\", \"why\": \"start\"]\n"
            "status file was gone; writing it again\n");
  std::fclose(out);
}

TEST(VmStatus, AFolderThatIsMissingWritesNothingAndKeepsSayingSo) {
  TempDir d;
  std::FILE* out = std::tmpfile();
  StatusWriter w(out);
  w.set_path(d / "no/status.json");
  w.write("running");
  w.rewrite_if_gone();
  w.rewrite_if_gone();
  EXPECT_FALSE(fs::exists(d / "no"));
  std::rewind(out);
  std::string lines(4096, '\0');
  lines.resize(std::fread(lines.data(), 1, lines.size(), out));
  EXPECT_EQ(lines, "state=running [:]\nstatus file was gone; writing it again\nstatus file was gone; writing it again\n");
  std::fclose(out);
}

// Feeds chunks through a pipe into the copier and waits for it to end.
void copy_chunks(const std::string& log, const std::vector<size_t>& chunks, int64_t max) {
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  int first = console_open(log);
  ASSERT_GE(first, 0);
  std::thread copier([&] { console_copy(p[0], first, log, max); });
  for (size_t n : chunks) {
    ASSERT_EQ(::write(p[1], std::string(n, 'c').data(), n), ssize_t(n));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // one read per chunk
  }
  ::close(p[1]);
  copier.join();
  ::close(p[0]);
}

TEST(VmConsole, RotatesBeforeTheChunkThatWouldPassTheLimitAndKeepsOneGeneration) {
  TempDir d;
  std::string log = d / "console.log";
  { std::ofstream(log + ".1") << "the generation before"; }
  { std::ofstream(log) << std::string(4194304 - 100, 'o'); }
  copy_chunks(log, {100, 200, 50}, kConsoleMax);
  EXPECT_EQ(fs::file_size(log + ".1"), 4194304u);  // the 100 that fit exactly stayed
  EXPECT_EQ(slurp(log), std::string(250, 'c'));

  std::string fresh = d / "fresh.log";
  copy_chunks(fresh, {10, 10, 10}, 25);
  struct stat st {};
  ASSERT_EQ(::stat(fresh.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(slurp(fresh), std::string(10, 'c'));
  EXPECT_EQ(slurp(fresh + ".1"), std::string(20, 'c'));
}

TEST(VmConsole, ALogRemovedFromOutsideIsMadeAgainAtTheNextRotation) {
  TempDir d;
  std::string log = d / "console.log";
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  int first = console_open(log);
  std::thread copier([&] { console_copy(p[0], first, log, 30); });
  auto put = [&](size_t n) {
    ASSERT_EQ(::write(p[1], std::string(n, 'c').data(), n), ssize_t(n));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  };
  put(20);
  fs::remove(log);
  put(5);   // still into the removed file
  EXPECT_FALSE(fs::exists(log));
  put(10);  // the rename fails, a new file starts from 0
  ::close(p[1]);
  copier.join();
  ::close(p[0]);
  EXPECT_EQ(slurp(log), std::string(10, 'c'));
  EXPECT_FALSE(fs::exists(log + ".1"));
}

TEST(VmQemuArgs, CommandLineKeepsPathsWholeAndNamesEveryFormat) {
  MachineSpec s;
  s.cpus = 2;
  s.memory_bytes = 512ull << 20;
  s.uuid = "12345678-1234-4234-8234-123456789abc";
  s.efi_vars = "/m/efi,vars";
  s.disk = "/m/a,b/disk.img";
  s.seed = "/m/seed.iso";
  s.mac = "52:54:00:00:00:01";
  s.shares = {{"orvane", "/share,x", true}, {"data", "/d,x y", false}};
  QemuHost h{"/usr/bin/qemu-system-x86_64", "/usr/share/OVMF/OVMF_CODE_4M.fd", false};
  auto a = qemu_argv(s, h, 7, 9);
  auto has = [&](const std::string& flag, const std::string& value) {
    for (size_t i = 0; i + 1 < a.size(); ++i)
      if (a[i] == flag && a[i + 1] == value) return true;
    return false;
  };
  std::vector<std::string> head(a.begin(), a.begin() + 8);
  EXPECT_EQ(head, (std::vector<std::string>{h.qemu, "-machine", "q35", "-nodefaults", "-display", "none", "-S",
                                            "-no-reboot"}));
  EXPECT_TRUE(has("-accel", "tcg"));
  EXPECT_TRUE(has("-smp", "2"));
  EXPECT_TRUE(has("-m", "512M"));
  EXPECT_TRUE(has("-uuid", s.uuid));
  EXPECT_TRUE(has("-drive", "if=pflash,format=raw,unit=0,readonly=on,file=/usr/share/OVMF/OVMF_CODE_4M.fd"));
  EXPECT_TRUE(has("-drive", "if=pflash,format=raw,unit=1,file=/m/efi,,vars"));
  EXPECT_TRUE(has("-drive", "if=none,id=disk,format=raw,cache=writeback,file=/m/a,,b/disk.img"));
  EXPECT_TRUE(has("-drive", "if=none,id=seed,format=raw,readonly=on,file=/m/seed.iso"));
  EXPECT_TRUE(has("-device", "virtio-net-pci,netdev=net,mac=52:54:00:00:00:01"));
  EXPECT_TRUE(has("-fsdev", "local,id=fs0,path=/share,,x,security_model=none,readonly=on"));
  EXPECT_TRUE(has("-fsdev", "local,id=fs1,path=/d,,x y,security_model=none"));
  EXPECT_TRUE(has("-device", "virtio-9p-pci,fsdev=fs1,mount_tag=data"));
  EXPECT_TRUE(has("-chardev", "socket,id=qmp,fd=7"));
  EXPECT_TRUE(has("-chardev", "file,id=console,path=/proc/self/fd/9"));
  EXPECT_TRUE(has("-device", "isa-serial,chardev=console"));
  for (const auto& arg : a) {
    if (arg.find("file=") != std::string::npos) {
      EXPECT_NE(arg.find("format=raw"), std::string::npos) << arg;
    }
  }

  s.seed.reset();
  s.mac.reset();
  h.kvm = true;
  a = qemu_argv(s, h, 7, 9);
  EXPECT_TRUE(has("-accel", "kvm"));
  EXPECT_TRUE(has("-device", "virtio-net-pci,netdev=net"));
  for (const auto& arg : a) EXPECT_EQ(arg.find("id=seed"), std::string::npos);
}

TEST(VmQemuArgs, KvmNeedsTheDeviceAndTheProcessorFlag) {
  TempDir d;
  std::string dev = d / "kvm";
  { std::ofstream(dev) << ""; }
  auto cpu = [&](const std::string& flags) {
    std::string p = d / "cpuinfo";
    std::ofstream(p) << "processor\t: 0\nflags\t\t: " << flags << "\n\nprocessor\t: 1\nflags\t\t: fpu\n";
    return p;
  };
  EXPECT_TRUE(kvm_usable(dev, cpu("fpu vme vmx sse")));
  EXPECT_TRUE(kvm_usable(dev, cpu("fpu svm")));
  EXPECT_FALSE(kvm_usable(dev, cpu("fpu vmxx hypervisor")));
  EXPECT_FALSE(kvm_usable(d / "none", cpu("vmx")));
  ::chmod(dev.c_str(), 0400);
  if (::geteuid() != 0) {
    EXPECT_FALSE(kvm_usable(dev, cpu("vmx")));
  }
}

}  // namespace
}  // namespace zvt::vmhelper
