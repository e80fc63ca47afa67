// The guest server binary: a shipped file, a verified cache or a download named by the
// manifest, and its copy (unpacked) into the share folder.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/context.hpp"
#include "base/error.hpp"
#include "server/vm/fetch.hpp"
#include "server/vm/vm.hpp"

namespace zvt::vm {

// One manifest entry: the compressed binary's name, digest and size.
struct GuestFile {
  std::string file;
  std::string sha256;
  int64_t size = 0;
};

bool validGuestFile(std::string_view file, std::string_view sha256, int64_t size);
// The valid entry for arch, or none (no path, unreadable, not JSON, missing or invalid).
std::optional<GuestFile> loadGuestFile(const std::string& manifest, const std::string& arch);

// Where the guest binary comes from, fixed when the manager is built.
class GuestSource {
 public:
  explicit GuestSource(Config cfg);

  const std::optional<GuestFile>& entry() const { return entry_; }
  // cache/guest/<digest>/<file> in the machine folder; empty without an entry.
  std::string guestCachePath() const;
  bool guestCached() const;
  // Bytes a creation would still download.
  int64_t guestDownloadSize() const;
  // The digest the guest should run; empty when unknown.
  std::string guestTargetSum(const base::Context& ctx) const;
  // The shipped binary or a verified cache file; a corrupt cache file is deleted.
  std::optional<std::string> guestLocal(const base::Context& ctx) const;
  // A local binary, else one downloaded into the cache (older digests pruned after).
  base::Result<std::string> ensureGuest(const base::Context& ctx, const Progress& progress) const;

 private:
  Config cfg_;
  std::optional<GuestFile> entry_;
};

// Copies source (unpacked when it ends in ".gz") to share/zvt and its digest to share/.zvt.sum,
// unless they already match; the digest of source. A portable release (".tar.gz") is
// unpacked safely: its program to share/zvt, its lib/ and modules beside it.
base::Result<std::string> syncGuestZvt(const base::Context& ctx, const std::string& source, const std::string& share);

// The most a compressed guest binary may unpack to (1 GiB; a setting so tests can lower it).
uint64_t& guestUnpackMax();

Problem guestProblem(const base::Error& err);

}  // namespace zvt::vm
