// Unpacking a gzip-compressed tar archive that came from outside (a downloaded release) into
// a fresh folder: only folders and regular files, every name inside the folder, nothing
// linked, bounded in size and count. What the archive says of owners, times and special mode
// bits is not kept.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace zvt::base {

struct TarLimits {
  uint64_t max_bytes = uint64_t{1} << 30;  // all files together, unpacked
  uint64_t max_file = uint64_t{1} << 30;   // one file
  size_t max_entries = 10000;
};

// The archive's members all lie in one top folder, which is left out: "top/zvt" becomes
// "<dir>/zvt". `dir` must exist and be empty; members are created below it without following
// any link, so a member can never reach outside. On failure `dir` may hold part of the
// archive; the caller removes it. The top folder's name is returned.
// Refused: a member outside one top folder, an absolute name, "..", a link, a device or fifo,
// a member met twice, a corrupt header, a truncated archive, more than the limits. GNU long
// names and POSIX extended (pax) headers are read for the names and sizes they carry.
Result<std::string> unpack_tar_gz(int fd, const std::string& dir, const TarLimits& limits = {});
Result<std::string> unpack_tar_gz(std::string_view data, const std::string& dir, const TarLimits& limits = {});

}  // namespace zvt::base
