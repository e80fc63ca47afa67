// Resumable, verified downloads of the base images and the guest server binary: mirror after
// mirror through one shared partial file, never leaving an unverified file in place.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "server/egress/http_transport.hpp"

namespace zvt::vm {

// One pinned base image.
struct Image {
  std::string Name;
  std::string Release;
  std::string File;
  std::string SHA256;  // empty: the build pins none, and the image is never downloaded
  int64_t Size = 0;
};

// The image table by architecture, with ORVANE_VM_IMAGE_SHA256 and ORVANE_VM_IMAGE_SIZE
// standing in for the build's pins when set.
std::map<std::string, Image> baseImages();
// The image mirrors' base URLs (each ending in "/"): ORVANE_VM_IMAGE_BASE (commas between)
// when set, else the build's list.
std::vector<std::string> imageMirrors();
// The built-in base URL of the guest binary; empty when the build names none.
std::string builtinGuestMirror();

// The download's tuning, one process-wide setting each (tests shorten them).
struct FetchTuning {
  int attempts = 5;
  std::chrono::milliseconds pause{2000};
  std::chrono::milliseconds stall{60000};
  std::chrono::milliseconds stallCheck{15000};
  std::chrono::milliseconds headerTimeout{30000};  // only for the direct client
  size_t copyBuffer = 256 << 10;
  std::chrono::milliseconds progressEvery{300};
  size_t hashRead = 1 << 20;
};
FetchTuning& fetchTuning();

inline constexpr base::ErrorId errChecksumMismatch{"checksum mismatch"};
// A failed request of the HTTP client; its text is `Get "<url>": <cause>`.
inline constexpr base::ErrorId ErrHTTPRequest{"http request failed"};

using Progress = std::function<void(int64_t done, int64_t total)>;
using Transport = std::shared_ptr<egress::HttpTransport>;

// Downloads mirror + rel into dest unless dest already holds the verified file. A transport
// of none is a direct client.
base::Status fetchFrom(const base::Context& ctx, const std::vector<std::string>& mirrors, const std::string& dest,
                       const Transport& transport, const std::string& rel, const std::string& sha256, int64_t size,
                       const Progress& progress);

// One mirror: resumes dest + ".part", retrying while attempts make progress, then verifies.
base::Status fetchImageFrom(const base::Context& ctx, const std::string& url, const std::string& dest,
                            const Transport& transport, const Progress& progress, const std::string& sha256,
                            int64_t size);

struct RangeResult {
  int64_t written = 0;
  bool final = false;  // retrying the same mirror is pointless
  base::Status status;
};
// One request for the bytes from offset on, into the partial file.
RangeResult fetchRange(const base::Context& ctx, const std::string& url, const std::string& part, int64_t offset,
                       int64_t size, const Progress& progress, const Transport& transport);

// Lower-case hexadecimal SHA-256 of a regular file, read in pieces and given up when ctx ends.
base::Result<std::string> sha256File(const base::Context& ctx, const std::string& path);

// The URL's host, or "?".
std::string mirrorHost(const std::string& url);

}  // namespace zvt::vm
