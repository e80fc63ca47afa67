/*
 * Checks the disk-image probe, the qcow2 header rules, the converter and the raw copy against real
 * files in a temporary directory. Sources come either from outside tools such as qemu-img and
 * gzip, or from an image assembled byte by byte so that a single table entry can be bent.
 * Successful conversions are compared with qemu-img's own output or with bytes worked out by hand,
 * and failed ones must also leave no destination behind. HOME and the replaceable clone function
 * are process-wide state, so the fixture saves them before each test and puts them back
 * afterwards.
 */
#include "server/vm/image.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <random>

#include <zlib.h>

#include "base/process.hpp"
#include "server/vm/vm_fixture.hpp"

namespace zvt::vm {
namespace {

using namespace testutil;

constexpr int64_t MiB = int64_t{1} << 20;

// Runs a tool to its end and fails the test if it cannot start or exits badly, showing what it
// wrote to its error output. A fatal assertion returns from this helper alone: the calling test
// goes on with its next line.
void run(std::vector<std::string> argv) {
  base::ProcessSpec invocation;
  invocation.argv = argv;
  invocation.out = base::Stdio::Pipe;
  invocation.err = base::Stdio::Pipe;
  auto r = base::run_process(base::Context::Background(), invocation);
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_TRUE(r->status.ok()) << argv[0] << " " << (argv.size() > 1 ? argv[1] : "") << ": " << r->err;
}

// Stores v most significant byte first, the byte order of qcow2 fields: put32(s, 4, 3) writes 00
// 00 00 03 to bytes 4 to 7. The string must already reach off + 4, because indexing does not grow
// it.
void put32(std::string& s, size_t off, uint32_t v) {
  for (int i = 0; i < 4; ++i) s[off + i] = static_cast<char>(v >> (24 - 8 * i));
}
// Same byte order over eight bytes, so the string must already reach off + 8.
void put64(std::string& s, size_t off, uint64_t v) {
  for (int i = 0; i < 8; ++i) s[off + i] = static_cast<char>(v >> (56 - 8 * i));
}

// The fixed seed makes the bytes the same on every run, so a test that depends on them not
// resembling a known format cannot change its result by chance. A second seed gives a different
// block.
std::string randomBytes(size_t n, unsigned seed = 7) {
  std::mt19937 g(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(g());
  return s;
}

// True if [from, to) holds no data. SEEK_DATA gives the first data offset at or after from, so an
// answer of to or later means the range is empty; lseek fails when no data follows up to the end
// of the file, which counts as a hole too.
bool isHole(int fd, int64_t from, int64_t to) {
  const off_t d = ::lseek(fd, from, SEEK_DATA);
  return d < 0 || d >= to;
}

// A version 3 image by hand: the header in cluster 0, the L1 table in cluster 1, one L2 table in
// cluster 2 (mapped by L1 entry 0); data clusters go from cluster 3 on.
std::string handImage(int cb, uint64_t vs, size_t clusters = 4) {
  const size_t cs = size_t{1} << cb;
  std::string s(cs * clusters, '\0');
  s.replace(0, 4, "QFI\xfb");
  put32(s, 4, 3);
  put32(s, 20, static_cast<uint32_t>(cb));
  put64(s, 24, vs);
  // Bytes of disk that one L1 entry covers: an L2 table fills one cluster with 8-byte entries,
  // each mapping one cluster. For cb = 16 that is 65536 * 8192 = 512 MiB.
  const uint64_t span = uint64_t{cs} * (cs / 8);
  // The L1 entry count, rounded up: with cb = 16 a 4 MiB disk needs 1 entry and a 2 GiB disk needs
  // 4.
  put32(s, 36, static_cast<uint32_t>((vs + span - 1) / span));
  put64(s, 40, cs);
  put32(s, 100, 104);
  // Entries left at zero are unallocated and read as zeros, so a caller sets just the entries its
  // case is about.
  put64(s, cs, 2 * cs);
  return s;
}

// Serves a string as if it were a file: a short count at the end, zero bytes for an offset past
// it. The string is captured by reference and must outlive the reader.
ReadAt memReader(const std::string& s) {
  return [&s](char* buf, size_t n, int64_t off) -> base::Result<size_t> {
    // The sign is tested first, since a negative offset cast to unsigned would turn into a huge
    // one.
    if (off < 0 || static_cast<uint64_t>(off) >= s.size()) return size_t{0};
    const size_t k = std::min(n, s.size() - static_cast<size_t>(off));
    std::memcpy(buf, s.data() + off, k);
    return k;
  };
}

class Image : public TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    // getenv returns null for an unset variable, and a std::string must not be built from null.
    savedHome = getenv("HOME") ? getenv("HOME") : "";
    savedClone = cloneFile;
  }
  void TearDown() override {
    setenv("HOME", savedHome.c_str(), 1);
    // Tests assign their own clone function; without this line the next test would run with it.
    cloneFile = savedClone;
    TempDirTest::TearDown();
  }
  // A qcow2 file of at least 1 MiB written through qemu-io.
  std::string qcow2(const std::string& name, const std::vector<std::string>& opts = {}, const std::string& size = "4M") {
    // Creates an empty image; opts go before the file name, as in {"-o", "compat=0.10"}. The new
    // file holds little more than its tables and is smaller than kImportMin, so a test that probes
    // it has to write data or extend it first.
    const std::string p = path(name);
    std::vector<std::string> argv = {"qemu-img", "create", "-q", "-f", "qcow2"};
    argv.insert(argv.end(), opts.begin(), opts.end());
    argv.push_back(p);
    argv.push_back(size);
    run(argv);
    return p;
  }
  // Each call is a qemu-io process of its own, so the written data is in the file by the time the
  // next step reads it.
  void qio(const std::string& file, const std::string& cmd) { run({"qemu-io", "-f", "qcow2", "-c", cmd, file}); }
  std::string savedHome;
  std::function<base::Status(const std::string&, const std::string&)> savedClone;
};

TEST_F(Image, ProbeRefusesWhatIsNoDiskImage) {
  // One byte below the limit, while the random file has exactly the smallest size, so that one is
  // judged by its content.
  spit(path("small"), std::string(kImportMin - 1, '\1'));
  spit(path("random"), randomBytes(kImportMin));
  // Carries a valid boot signature but is 1048577 bytes long, not a whole number of 512-byte
  // sectors. The same signature in a file of exactly 1 MiB is accepted in a later test.
  std::string mbrOdd = std::string(kImportMin + 1, '\0');
  mbrOdd[510] = '\x55', mbrOdd[511] = '\xaa';
  spit(path("mbr-odd"), mbrOdd);
  ::mkdir(path("folder").c_str(), 0700);
  // Opening a FIFO for reading blocks until a writer comes. The probe is called here without its
  // time limit, so a blocking open would hang this test.
  ASSERT_EQ(::mkfifo(path("fifo").c_str(), 0600), 0);
  // Two paths need a closer look. The one with an embedded NUL would name the folder if it were
  // cut there, yet the answer must be "not found". The one wrapped in blanks and a newline must
  // reach the file inside, which shows in the answer being about its content and not about the
  // path.
  struct Case {
    std::string path, key;
  } cases[] = {
      {"g.img", "镜像文件要写完整的路径"},
      {path("missing"), "找不到这个镜像文件"},
      {path("folder"), "这是一个文件夹,不是镜像文件"},
      {path("folder") + std::string(1, '\0') + "x.img", "找不到这个镜像文件"},
      {path("fifo"), "这个文件不像磁盘镜像(认 qcow2 和 raw 两种)"},
      {path("small"), "这个文件太小,不像系统镜像"},
      {path("random"), "这个文件不像磁盘镜像(认 qcow2 和 raw 两种)"},
      {"  " + path("mbr-odd") + "\n", "这个文件不像磁盘镜像(认 qcow2 和 raw 两种)"},
  };
  for (const Case& c : cases) {
    const probeResult r = probeImport(c.path);
    ASSERT_TRUE(r.P) << c.path;
    EXPECT_FALSE(r.Source);
    EXPECT_EQ(r.P->Key, c.key) << c.path;
  }
}

TEST_F(Image, ProbeNamesEveryForeignFormat) {
  const std::string iso = "这是安装光盘(ISO),不是装好系统的磁盘镜像。要用云镜像(qcow2 或 raw)";
  // The key keeps its %s; the format name travels separately in Args, which is compared below.
  const std::string packed = "这个镜像是压缩过的(%s),先解开再导入";
  const std::string other = "这种镜像格式(%s)不认,先转成 qcow2 或 raw";
  // Random data does not compress, so the archives made from it stay above the smallest importable
  // size.
  const std::string payload = randomBytes(2 * MiB);
  spit(path("payload"), payload);
  spit(path("cd/payload"), payload);
  run({"genisoimage", "-quiet", "-o", path("a.iso"), path("cd")});
  run({"sh", "-c", "gzip -c " + path("payload") + " > " + path("a.gz")});
  run({"sh", "-c", "xz -0 -c " + path("payload") + " > " + path("a.xz")});
  run({"sh", "-c", "zstd -q -c " + path("payload") + " > " + path("a.zst")});
  run({"sh", "-c", "bzip2 -c " + path("payload") + " > " + path("a.bz2")});
  run({"zip", "-q", "-0", path("a.zip"), path("payload")});
  for (const char* f : {"vmdk", "vdi", "vhdx"}) run({"qemu-img", "create", "-q", "-f", f, path(std::string("a.") + f), "8M"});
  // A fixed VHD is the plain disk data followed by a 512-byte footer. Its signature is at the end
  // of the file, out of reach of a look at the head alone.
  run({"qemu-img", "create", "-q", "-f", "vpc", "-o", "subformat=fixed", path("a.vhd"), "2M"});
  // The text form of a VMDK, a descriptor without disk data, filled up with newlines to pass the
  // size check.
  std::string desc = "# Disk DescriptorFile\nversion=1\n";
  desc.resize(kImportMin, '\n');
  spit(path("desc.vmdk"), desc);
  struct Case {
    std::string file, key, format;
  } cases[] = {
      {"a.iso", iso, ""},         {"a.gz", packed, "gzip"},   {"a.xz", packed, "xz"},
      {"a.zst", packed, "zstd"},  {"a.bz2", packed, "bzip2"}, {"a.zip", packed, "zip"},
      {"a.vmdk", other, "VMDK"},  {"desc.vmdk", other, "VMDK"}, {"a.vdi", other, "VDI"},
      {"a.vhdx", other, "VHDX"},  {"a.vhd", other, "VHD"},
  };
  for (const Case& c : cases) {
    // Small images are padded to the smallest importable size; the end keeps a VHD footer.
    struct stat st {};
    ASSERT_EQ(::stat(path(c.file).c_str(), &st), 0) << c.file;
    if (st.st_size < kImportMin && c.format != "VHD") {
      // The file grows by zeros at its end, so a signature at its front stays where it was.
      ASSERT_EQ(::truncate(path(c.file).c_str(), kImportMin), 0);
    }
    const probeResult r = probeImport(path(c.file));
    ASSERT_TRUE(r.P) << c.file;
    EXPECT_EQ(r.P->Key, c.key) << c.file;
    if (!c.format.empty()) {
      EXPECT_EQ(r.P->Args, i18n::Args{c.format}) << c.file;
    }
  }
}

TEST_F(Image, ProbeAcceptsQcow2FromHomeAndPartitionedRaw) {
  // Makes "~" stand for the temporary directory.
  setenv("HOME", dir.c_str(), 1);
  const std::string g = qcow2("g.qcow2");
  // Writing 1 MiB of data lifts the file over kImportMin; the disk it describes stays 4 MiB, so
  // Size and Virtual differ below.
  qio(g, "write -P 0x5a 0 1M");
  const probeResult q = probeImport("~/g.qcow2");
  // The streamed text is evaluated only when the assertion fails, which is the case where P is
  // set; on success P is empty and must not be dereferenced.
  ASSERT_TRUE(q.Source) << q.P->Key;
  EXPECT_EQ(q.Source->Path, g);
  EXPECT_EQ(q.Source->Name, "g.qcow2");
  EXPECT_EQ(q.Source->Kind, importKind::qcow2);
  EXPECT_EQ(q.Source->Virtual, 4 * MiB);
  struct stat st {};
  ::stat(g.c_str(), &st);
  EXPECT_EQ(q.Source->Size, st.st_size);
  EXPECT_EQ(q.Source->MTime, int64_t{st.st_mtim.tv_sec} * 1000000000 + st.st_mtim.tv_nsec);

  std::string mbr(kImportMin, '\0');
  mbr[510] = '\x55', mbr[511] = '\xaa';
  // A GPT header sits in the second sector, which is byte 4096 on a disk with 4096-byte sectors.
  // There is no boot signature at byte 510, so this signature alone has to be enough.
  std::string gpt4k(2 * kImportMin, '\0');
  gpt4k.replace(4096, 8, "EFI PART");
  spit(path("mbr.raw"), mbr);
  spit(path("gpt.raw"), gpt4k);
  // The "./" in the middle must be gone from the reported path. For a raw file the virtual size is
  // the file size.
  for (const auto& [file, size] : {std::pair{"mbr.raw", kImportMin}, std::pair{"gpt.raw", 2 * kImportMin}}) {
    const probeResult r = probeImportWithin(path(std::string("./") + file));
    ASSERT_TRUE(r.Source) << file << ": " << r.P->Key;
    EXPECT_EQ(r.Source->Kind, importKind::raw);
    EXPECT_EQ(r.Source->Virtual, size);
    EXPECT_EQ(r.Source->Path, path(file));
  }
}

TEST_F(Image, HeaderRulesInOrder) {
  const std::string base = qcow2("base.qcow2");
  const std::string good = slurp(base);
  // Each patch overwrites header fields at their fixed offsets: version at 4, backing file at 8,
  // cluster bits at 20, size at 24, encryption at 32, L1 entries at 36, incompatible features at
  // 72, header length at 100, compression type at 104. Where a patch breaks several rules, the
  // expected text names the one that must be checked first: features 2 | 4 report corruption, not
  // the unsupported bit 4.
  struct Case {
    const char* name;
    std::function<void(std::string&)> patch;
    std::string error;  // empty: accepted
  } cases[] = {
      {"version 1", [](std::string& s) { put32(s, 4, 1); }, "unsupported qcow2 version 1"},
      {"backing file", [](std::string& s) { put64(s, 8, 4096); }, "qcow2 images with a backing file are not supported"},
      {"8 cluster bits", [](std::string& s) { put32(s, 20, 8); }, "bad qcow2 cluster size (2^8)"},
      {"22 cluster bits", [](std::string& s) { put32(s, 20, 22); }, "bad qcow2 cluster size (2^22)"},
      {"size 0", [](std::string& s) { put64(s, 24, 0); }, "bad qcow2 virtual size (0)"},
      {"size 2^40+1", [](std::string& s) { put64(s, 24, (uint64_t{1} << 40) + 1); },
       "bad qcow2 virtual size (1099511627777)"},
      {"encrypted", [](std::string& s) { put32(s, 32, 1); }, "encrypted qcow2 images are not supported"},
      {"corrupt", [](std::string& s) { put64(s, 72, 2); }, "the qcow2 image is marked corrupt"},
      {"corrupt wins", [](std::string& s) { put64(s, 72, 2 | 4); }, "the qcow2 image is marked corrupt"},
      {"external data", [](std::string& s) { put64(s, 72, 4); }, "the qcow2 image uses unsupported features (0x4)"},
      {"zstd", [](std::string& s) { put64(s, 72, 8), put32(s, 100, 112), s[104] = 1; },
       "zstd-compressed qcow2 images are not supported"},
      {"zlib type named", [](std::string& s) { put64(s, 72, 8), put32(s, 100, 112), s[104] = 0; }, ""},
      {"dirty only", [](std::string& s) { put64(s, 72, 1); }, ""},
      {"version first", [](std::string& s) { put32(s, 4, 4), put64(s, 8, 1), put32(s, 32, 1); },
       "unsupported qcow2 version 4"},
      {"L1 too short", [](std::string& s) { put32(s, 36, 0); }, "broken qcow2 image (L1 table too short)"},
      {"bad magic", [](std::string& s) { s[3] = 'x'; }, "not a qcow2 image"},
      {"short v3", [](std::string& s) { s.resize(100); }, "not a qcow2 image"},
  };
  for (const Case& c : cases) {
    // A fresh copy for each case, so that patches do not add up.
    std::string img = good;
    c.patch(img);
    auto h = readQcow2Header(memReader(img));
    if (c.error.empty()) {
      EXPECT_TRUE(h) << c.name << ": " << h.error().message();
    } else {
      ASSERT_FALSE(h) << c.name;
      EXPECT_EQ(h.error().message(), c.error) << c.name;
    }
  }
}

TEST_F(Image, RealImagesQemuRefuses) {
  run({"qemu-img", "create", "-q", "-f", "raw", path("back.raw"), "4M"});
  const std::string over = qcow2("over.qcow2", {"-F", "raw", "-b", path("back.raw")});
  // The key derivation times itself; too short a time fails on a busy machine.
  const std::string luks = qcow2("luks.qcow2", {"--object", "secret,id=s0,data=pw", "-o",
                                                "encrypt.format=luks,encrypt.key-secret=s0,encrypt.iter-time=250"});
  const std::string zstd = qcow2("zstd.qcow2", {"-o", "compression_type=zstd"});
  const std::string v2 = qcow2("v2.qcow2", {"-o", "compat=0.10"});
  // Brings each file to exactly the smallest importable size, so that the size check passes and
  // the header decides. The header at the front is not touched.
  for (const std::string& f : {over, luks, zstd, v2}) ASSERT_EQ(::truncate(f.c_str(), kImportMin), 0);
  struct Case {
    std::string file, key, arg;
  } cases[] = {
      {over, "这份镜像导不进来:%s", "qcow2 images with a backing file are not supported"},
      {luks, "这份镜像导不进来:%s", "encrypted qcow2 images are not supported"},
      {zstd, "这份镜像导不进来:%s", "zstd-compressed qcow2 images are not supported"},
  };
  for (const Case& c : cases) {
    const probeResult r = probeImport(c.file);
    ASSERT_TRUE(r.P) << c.file;
    EXPECT_EQ(r.P->Key, c.key);
    EXPECT_EQ(r.P->Args, i18n::Args{c.arg});
  }
  const probeResult r = probeImport(v2);
  ASSERT_TRUE(r.Source);
  EXPECT_EQ(r.Source->Kind, importKind::qcow2);
}

TEST_F(Image, ConversionEqualsQemuImgWithHoles) {
  // The writes run in order, so a later one can zero clusters an earlier one filled. Two sizes end
  // inside a cluster: 1000k is 15.625 clusters of 64 KiB, leaving 40 KiB in the last, and 5M
  // leaves 1 MiB of the third 2 MiB cluster.
  struct Case {
    const char* name;
    std::vector<std::string> opts;
    std::string size;
    std::vector<std::string> writes;
    bool compress = false;
    int64_t cluster = 64 << 10;  // a cluster holding any data is written whole
  } cases[] = {
      {"v3 64K", {}, "4M", {"write -P 0x11 0 64k", "write -P 0x22 1M 4k", "write -P 0x33 2M 128k", "write -z 2M 128k",
                            "write -P 0x44 3M 1k"}},
      {"v2", {"-o", "compat=0.10"}, "4M", {"write -P 0x11 0 64k", "write -P 0x33 2M 128k", "write -z 2M 64k"}},
      {"512-byte clusters", {"-o", "cluster_size=512"}, "2M", {"write -P 0x55 0 1k", "write -P 0x66 1536k 100k"}},
      {"2M clusters, partial last", {"-o", "cluster_size=2M"}, "5M", {"write -P 0x77 4608k 4k"}, false, 2 * MiB},
      {"size not a cluster multiple", {}, "1000k", {"write -P 0x12 960k 40k", "write -P 0x13 0 512"}},
      {"compressed", {}, "4M", {"write -P 0x11 0 64k", "write -P 0x22 1M 4k", "write -P 0x33 3M 200k"}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string src = qcow2("src.qcow2", c.opts, c.size);
    for (const std::string& w : c.writes) qio(src, w);
    if (c.compress) {
      // Rewrites the image with compressed clusters; qemu-io wrote plain ones.
      run({"qemu-img", "convert", "-q", "-c", "-O", "qcow2", src, path("packed.qcow2")});
      src = path("packed.qcow2");
    }
    run({"qemu-img", "convert", "-q", "-O", "raw", src, path("want.raw")});
    std::vector<std::pair<int64_t, int64_t>> seen;
    ASSERT_TRUE(ConvertQcow2(base::Context::Background(), src, path("disk.raw"),
                             [&](int64_t d, int64_t t) { seen.emplace_back(d, t); }));
    run({"cmp", path("want.raw"), path("disk.raw")});
    run({"qemu-img", "compare", "-q", "-f", "raw", "-F", "raw", path("want.raw"), path("disk.raw")});
    const std::string want = slurp(path("want.raw"));
    struct stat st {};
    ASSERT_EQ(::stat(path("disk.raw").c_str(), &st), 0);
    EXPECT_EQ(static_cast<size_t>(st.st_size), want.size());
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_FALSE(seen.empty());
    // The last report must say that everything is done, and done must not go backwards on the way.
    EXPECT_EQ(seen.back(), std::pair(st.st_size, st.st_size));
    for (size_t i = 1; i < seen.size(); ++i) EXPECT_LE(seen[i - 1].first, seen[i].first);
    // Every cluster that reads as zeros is a hole.
    const int fd = ::open(path("disk.raw").c_str(), O_RDONLY);
    const int64_t g = c.cluster;
    for (int64_t off = 0; off < st.st_size; off += g) {
      const int64_t end = std::min<int64_t>(off + g, st.st_size);
      // Looks for the first non-zero byte from off on. If there is none the result is npos, the
      // largest size_t, which also compares as past the end. In the first case the 4 KiB written
      // at 1 MiB exempt the whole 64 KiB step there, zeros included; the next step must be a hole.
      if (want.find_first_not_of('\0', off) >= static_cast<size_t>(end)) {
        EXPECT_TRUE(isHole(fd, off, end)) << "data at " << off;
      }
    }
    ::close(fd);
    ::unlink(path("disk.raw").c_str());
  }
}

TEST_F(Image, HostileTablesFailAndLeaveNoDisk) {
  const int cb = 16;
  const uint64_t cs = 1 << cb;
  // The image is four clusters of 65536 bytes, 262144 in all. An L1 offset of 2^64 - 4 plus its 8
  // table bytes wraps to 4, so a plain 64-bit sum would look in range. The L2 table at 261632
  // starts inside the file but would end at 327168. The data cluster at 262144 starts exactly at
  // the end. Empty text or key means that it is not compared.
  struct Case {
    const char* name;
    std::function<std::string()> make;
    const base::ErrorId* id;
    std::string text;
    std::string key;
  } cases[] = {
      {"L1 out of file", [&] { auto s = handImage(cb, 4 * MiB); put64(s, 40, 100 * cs); return s; }, &errTruncatedQcow2,
       "truncated qcow2 image (L1 table out of file)", "这份镜像不完整(是不是还没下载完?),导不进来"},
      {"L1 offset wraps", [&] { auto s = handImage(cb, 4 * MiB); put64(s, 40, ~uint64_t{0} - 3); return s; },
       &errTruncatedQcow2, "truncated qcow2 image (L1 table out of file)", ""},
      {"L1 offset 0", [&] { auto s = handImage(cb, 4 * MiB); put64(s, 40, 0); return s; }, &errTruncatedQcow2,
       "truncated qcow2 image (L1 table out of file)", ""},
      {"L2 out of file", [&] { auto s = handImage(cb, 4 * MiB); put64(s, cs, 4 * cs - 512); return s; },
       &errTruncatedQcow2, "truncated qcow2 image (L2 table out of file)", ""},
      {"L2 offset wraps", [&] { auto s = handImage(cb, 4 * MiB); put64(s, cs, (uint64_t{1} << 56) - cs); return s; },
       &errTruncatedQcow2, "truncated qcow2 image (L2 table out of file)", ""},
      {"data out of file", [&] { auto s = handImage(cb, 4 * MiB); put64(s, 2 * cs + 8, 4 * cs); return s; },
       &errTruncatedQcow2, "truncated qcow2 image (data cluster out of file)", ""},
      {"compressed out of file",
       [&] { auto s = handImage(cb, 4 * MiB); put64(s, 2 * cs, uint64_t{1} << 62 | 4 * cs); return s; },
       &errTruncatedQcow2, "truncated qcow2 image (compressed cluster out of file)", ""},
      {"compressed garbage",
       [&] {
         auto s = handImage(cb, 4 * MiB);
         s.replace(3 * cs, 512, randomBytes(512));
         // Bit 62 marks the cluster as compressed. The offset lies inside the file, so the bounds
         // hold and the failure has to come from unpacking the random bytes.
         put64(s, 2 * cs, uint64_t{1} << 62 | 3 * cs);
         return s;
       },
       &errBrokenQcow2, "", "这份镜像里的数据是坏的,导不进来"},
      {"one host cluster for all",
       [&] {
         // 2 GiB of disk, every L1 entry on the same L2 table and every entry on one cluster.
         const uint64_t vs = uint64_t{2} << 30;
         auto s = handImage(cb, vs);
         for (int i = 0; i < 4; ++i) put64(s, cs + 8 * i, 2 * cs);
         // Each offset is in range, but 4 * 8192 entries of 64 KiB make 2 GiB of data out of a 256
         // KiB file, so only a limit on the total output can stop it.
         for (uint64_t j = 0; j < cs / 8; ++j) put64(s, 2 * cs + 8 * j, 3 * cs);
         return s;
       },
       &errQcow2Expands, "", "这份镜像不对劲:它展开以后的数据远比文件本身多(文件可能被人动过手脚),没有导入"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    spit(path("hand.qcow2"), c.make());
    // Also shows that a null progress callback is accepted.
    auto st = ConvertQcow2(base::Context::Background(), path("hand.qcow2"), path("disk.raw"), nullptr);
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().is(*c.id)) << st.error().message();
    if (!c.text.empty()) {
      EXPECT_EQ(st.error().message(), c.text);
    }
    if (!c.key.empty()) {
      EXPECT_EQ(importProblem(st.error()).Key, c.key);
    }
    EXPECT_FALSE(exists(path("disk.raw")));
  }
}

TEST_F(Image, HandMadeClustersConvert) {
  // A compressed cluster that only partly lies in the disk, a zero-flagged one and a plain one.
  const int cb = 12;
  const uint64_t cs = 1 << cb;
  // 11264 bytes: two whole clusters of 4096 and 3072 bytes of the third.
  const uint64_t vs = 3 * cs - 1024;
  std::string s = handImage(cb, vs, 6);
  std::string cluster(cs, 'c');
  std::string packed(2 * cs, '\0');
  z_stream zs{};
  // Negative window bits produce a bare deflate stream without zlib header or checksum, which is
  // how qcow2 stores compressed clusters.
  deflateInit2(&zs, 9, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
  zs.next_in = reinterpret_cast<Bytef*>(cluster.data());
  zs.avail_in = cs;
  zs.next_out = reinterpret_cast<Bytef*>(packed.data());
  zs.avail_out = packed.size();
  ASSERT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
  const size_t plen = zs.total_out;
  deflateEnd(&zs);
  // Placed 100 bytes into cluster 4, because compressed data need not start on a sector or cluster
  // boundary.
  s.replace(4 * cs + 100, plen, packed.substr(0, plen));
  // The bit where the sector count begins, depending on the cluster size: 62 - (12 - 8) = 58, so
  // the offset takes bits 0 to 57 and the count bits 58 to 61.
  const unsigned x = 62 - (cb - 8);
  // Counts the 512-byte sectors after the first one that the data touches, measured from the start
  // of its sector. A 30-byte stream would give (100 + 30 + 511) / 512 - 1 = 0.
  const uint64_t sectors = (100 + plen + 511) / 512 - 1;
  s.replace(3 * cs, cs, std::string(cs, 'a'));
  put64(s, 2 * cs, 3 * cs);                                           // plain
  // The entry still points at the cluster full of 'a', so zeros in the result prove that bit 0
  // overrides the offset.
  put64(s, 2 * cs + 8, 3 * cs | 1);                                   // reads as zeros
  put64(s, 2 * cs + 16, uint64_t{1} << 62 | sectors << x | (4 * cs + 100));  // compressed, cut by the disk's end
  spit(path("hand.qcow2"), s);
  ASSERT_TRUE(ConvertQcow2(base::Context::Background(), path("hand.qcow2"), path("disk.raw"), nullptr));
  EXPECT_EQ(slurp(path("disk.raw")), std::string(cs, 'a') + std::string(cs, '\0') + std::string(cs - 1024, 'c'));
}

TEST_F(Image, CancelledConversionRemovesTheDisk) {
  // 8192 clusters of 512 bytes under 128 L2 tables, so that work remains when the second progress
  // report arrives.
  const std::string src = qcow2("src.qcow2", {"-o", "cluster_size=512"}, "4M");
  qio(src, "write -P 0x11 0 4M");
  auto [ctx, cancel] = base::Context::Background().with_cancel();
  int calls = 0;
  auto st = ConvertQcow2(ctx, src, path("disk.raw"), [&](int64_t, int64_t) {
    // Cancels from inside the callback, while the conversion is under way and the destination
    // already has to be cleaned up.
    if (++calls == 2) cancel();
  });
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().is(base::ErrCanceled));
  EXPECT_FALSE(exists(path("disk.raw")));
}

TEST_F(Image, CopyIsSparseAndCatchesAChangingSource) {
  // Of the six 1 MiB pieces, 0, 3 and 5 get some data; 1, 2 and 4 stay zero and are checked as
  // holes below.
  std::string raw(6 * MiB, '\0');
  raw.replace(0, 512, randomBytes(512));
  raw.replace(3 * MiB + 17, 1000, randomBytes(1000, 9));
  raw.replace(6 * MiB - 10, 10, "tail bytes");
  spit(path("src.raw"), raw);
  // An existing destination must be replaced, with none of its old content or mode left.
  spit(path("disk.raw"), "old");

  for (bool clone : {false, true}) {
    SCOPED_TRACE(clone ? "clone or its fallback" : "copy");
    cloneFile = clone ? savedClone : [](const std::string&, const std::string&) { return base::Status(base::Failf("no clone")); };
    int64_t last = 0;
    ASSERT_TRUE(copyImage(base::Context::Background(), path("src.raw"), path("disk.raw"),
                          [&](int64_t d, int64_t t) {
                            last = d;
                            EXPECT_EQ(t, 6 * MiB);
                          }));
    EXPECT_EQ(last, 6 * MiB);
    // Compared as a plain truth value so that a mismatch does not print 6 MiB of binary data.
    EXPECT_TRUE(slurp(path("disk.raw")) == raw);
    EXPECT_EQ(modeOf(path("disk.raw")), 0600u);
    const int fd = ::open(path("disk.raw").c_str(), O_RDONLY);
    EXPECT_TRUE(isHole(fd, MiB, 3 * MiB));
    EXPECT_TRUE(isHole(fd, 4 * MiB, 5 * MiB));
    ::close(fd);
  }

  // A source cut short while it is copied.
  cloneFile = [](const std::string&, const std::string&) { return base::Status(base::Failf("no clone")); };
  // The callback cuts the source from 6 MiB to 2 MiB while the copy is running, so later reads end
  // before the size taken at the start. Cloning is switched off here because this needs the copy
  // to work in pieces.
  auto st = copyImage(base::Context::Background(), path("src.raw"), path("disk.raw"),
                      [&](int64_t, int64_t) { ASSERT_EQ(::truncate(path("src.raw").c_str(), 2 * MiB), 0); });
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().is(errImageChanged));
  EXPECT_EQ(importProblem(st.error()).Key, "导入的时候这个镜像文件变了(是不是还没下载完、或者正被别的程序写着?),没有导入");
  EXPECT_FALSE(exists(path("disk.raw")));
}

TEST_F(Image, BuiltDiskMustHaveTheProbedSize) {
  std::string raw(kImportMin, '\0');
  raw[510] = '\x55', raw[511] = '\xaa';
  // A non-zero byte outside the signature, so the comparison also covers ordinary content.
  raw[700] = 'x';
  spit(path("g.raw"), raw);
  const probeResult r = probeImport(path("g.raw"));
  ASSERT_TRUE(r.Source);
  ASSERT_TRUE(buildDisk(base::Context::Background(), *r.Source, path("disk.raw.tmp"), nullptr));
  EXPECT_TRUE(slurp(path("disk.raw.tmp")) == raw);

  // The file grew after the probe.
  std::ofstream(path("g.raw"), std::ios::app) << std::string(512, 'y');
  // The probe result still says 1048576 bytes while the file now has 1049088, again whole sectors,
  // so it is the comparison with the probed size that must refuse it. The disk left at this path
  // by the first build has to be gone as well.
  auto st = buildDisk(base::Context::Background(), *r.Source, path("disk.raw.tmp"), nullptr);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().is(errImageChanged));
  EXPECT_FALSE(exists(path("disk.raw.tmp")));

  const std::string q = qcow2("g.qcow2");
  qio(q, "write -P 0x5a 0 1M");
  const probeResult qr = probeImport(q);
  ASSERT_TRUE(qr.Source);
  ASSERT_TRUE(buildDisk(base::Context::Background(), *qr.Source, path("disk.raw.tmp"), nullptr));
  struct stat sb {};
  ::stat(path("disk.raw.tmp").c_str(), &sb);
  // A converted disk is measured against the virtual size, not against the roughly 1 MiB of the
  // qcow2 file.
  EXPECT_EQ(sb.st_size, 4 * MiB);
}

TEST_F(Image, CloneRefusesAFlaggedSource) {
  spit(path("src.raw"), std::string(4096, 'x'));
  base::ProcessSpec invocation;
  invocation.argv = {"chattr", "+i", path("src.raw")};
  auto r = base::run_process(base::Context::Background(), invocation);
  // Setting the immutable flag needs privileges and a file system that supports it, so the test is
  // skipped where chattr is absent or refuses.
  if (!r || !r->status.ok()) GTEST_SKIP() << "file flags cannot be set here";
  auto st = ficloneFile(path("src.raw"), path("disk.raw"));
  // The flag comes off before the first assertion: a fatal failure returns at once, and an
  // immutable file could not be deleted with the temporary directory.
  invocation.argv = {"chattr", "-i", path("src.raw")};
  (void)base::run_process(base::Context::Background(), invocation);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "the source file has file flags set");
  EXPECT_FALSE(exists(path("disk.raw")));
}

TEST(ImportProblem, MapsErrorsToKeys) {
  const base::Error truncated = base::Error(errTruncatedQcow2, "truncated qcow2 image (L2 table out of file)");
  // The wrapped errors show that the identity survives added context. The last case has a message
  // but none of the identities, so it falls to the general key.
  struct Case {
    base::Error err;
    std::string key;
  } cases[] = {
      {base::ErrnoError("write disk.raw.tmp", ENOSPC), "这台电脑的磁盘满了,虚拟机没有建好"},
      {base::Error(errQcow2Expands, "x").wrap("convert"), "这份镜像不对劲:它展开以后的数据远比文件本身多(文件可能被人动过手脚),没有导入"},
      {truncated.wrap("convert"), "这份镜像不完整(是不是还没下载完?),导不进来"},
      {base::Error(errBrokenQcow2, "broken qcow2 image"), "这份镜像里的数据是坏的,导不进来"},
      {base::Error("qcow2 images with a backing file are not supported"), "这份镜像导不进来:%s"},
  };
  for (const Case& c : cases) EXPECT_EQ(importProblem(c.err).Key, c.key) << c.err.message();
  // For an error without a key of its own, the message itself fills the %s.
  EXPECT_EQ(importProblem(base::Error("odd")).Args, i18n::Args{"odd"});
}

}  // namespace
}  // namespace zvt::vm
