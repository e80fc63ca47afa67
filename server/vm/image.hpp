// The disk images a user names for the machine: the probe that classifies a path (with a reason
// for every foreign format it knows), the qcow2 header rules, the converter from qcow2 to a
// sparse raw disk and the raw copy (a file-system clone where the file system has one).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.hpp"
#include "base/error.hpp"
#include "server/vm/vm.hpp"

namespace zvt::vm {

enum class importKind { qcow2, raw };

// A probed user-supplied disk image.
struct importSource {
  std::string Path;  // absolute, lexically cleaned
  std::string Name;  // the last path element
  importKind Kind = importKind::raw;
  int64_t Size = 0;     // file size in bytes
  int64_t Virtual = 0;  // size of the disk it yields
  int64_t MTime = 0;    // Unix nanoseconds
};

inline constexpr base::ErrorId errNotQcow2{"not a qcow2 image"};
inline constexpr base::ErrorId errTruncatedQcow2{"truncated qcow2 image"};
inline constexpr base::ErrorId errBrokenQcow2{"broken qcow2 image"};
inline constexpr base::ErrorId errQcow2Expands{"the qcow2 image expands to far more data than the file itself holds"};
inline constexpr base::ErrorId errImageChanged{"the image file changed while it was being imported"};

inline constexpr int64_t kImportMin = int64_t{1} << 20;
inline constexpr size_t kHeadSample = 40960;

// Exactly one of the two is set.
struct probeResult {
  std::optional<importSource> Source;
  std::optional<Problem> P;
};

// Reads at most n bytes at off into buf; the count read (short only at the end), or the error.
using ReadAt = std::function<base::Result<size_t>(char* buf, size_t n, int64_t off)>;

// The probe in a task of its own, given up after the probe limit (8 s unless tests shorten it).
probeResult probeImportWithin(const std::string& path);
std::chrono::milliseconds& probeLimit();
probeResult probeImport(const std::string& path);

// Up to the first 40960 bytes; a shorter file is not an error.
base::Result<std::string> readHead(const ReadAt& r);
std::optional<Problem> foreignFormat(std::string_view head, const ReadAt& file, int64_t size);

struct qcow2Header {
  uint32_t Version = 0;
  uint32_t ClusterBits = 0;
  uint64_t VirtualSize = 0;
  uint32_t L1Entries = 0;
  uint64_t L1Offset = 0;
};
base::Result<qcow2Header> readQcow2Header(const ReadAt& r);

using ImageProgress = std::function<void(int64_t done, int64_t total)>;

// The qcow2 source as a sparse raw file of its virtual size; on failure no destination is left.
base::Status ConvertQcow2(const base::Context& ctx, const std::string& src, const std::string& dst,
                          const ImageProgress& progress);
// The converter on an already opened source of `fileSize` bytes (the fuzz target feeds memory).
base::Status convertQcow2From(const base::Context& ctx, const ReadAt& src, int64_t fileSize, const std::string& dst,
                              const ImageProgress& progress);

// A clone, else a sparse copy in 1 MiB pieces; on failure no destination is left.
base::Status copyImage(const base::Context& ctx, const std::string& src, const std::string& dst,
                       const ImageProgress& progress);

// Replaceable (tests): a copy-on-write clone, refused for a source with file flags set.
extern std::function<base::Status(const std::string& src, const std::string& dst)> cloneFile;
base::Status ficloneFile(const std::string& src, const std::string& dst);

// The import made into dst (converted or copied) and then required to be a regular file, not a
// link, of exactly the source's virtual size, else errImageChanged; on failure dst is gone.
base::Status buildDisk(const base::Context& ctx, const importSource& src, const std::string& dst,
                       const ImageProgress& progress);

Problem importProblem(const base::Error& err);

// The file's bytes at [off, off+n) through a descriptor.
ReadAt fdReader(int fd);

}  // namespace zvt::vm
