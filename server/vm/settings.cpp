// The build's pins: digests, sizes and mirrors come from CMake cache values, never from the
// source, so a build without them downloads nothing.
#include <cstdlib>

#include "base/strings.hpp"
#include "server/vm/fetch.hpp"

#ifndef ZVT_VM_IMAGE_MIRRORS
#define ZVT_VM_IMAGE_MIRRORS ""
#endif
#ifndef ZVT_VM_IMAGE_AMD64_SHA256
#define ZVT_VM_IMAGE_AMD64_SHA256 ""
#endif
#ifndef ZVT_VM_IMAGE_AMD64_SIZE
#define ZVT_VM_IMAGE_AMD64_SIZE 0
#endif
#ifndef ZVT_VM_IMAGE_ARM64_SHA256
#define ZVT_VM_IMAGE_ARM64_SHA256 ""
#endif
#ifndef ZVT_VM_IMAGE_ARM64_SIZE
#define ZVT_VM_IMAGE_ARM64_SIZE 0
#endif
#ifndef ZVT_VM_GUEST_MIRROR
#define ZVT_VM_GUEST_MIRROR ""
#endif

namespace zvt::vm {

namespace {

// Unset and empty variables both come back as an empty string, so setting an override to nothing
// has the same effect as not setting it.
std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

// Items split at commas and trimmed, empty ones dropped, each ending in "/".
std::vector<std::string> baseList(std::string_view text) {
  std::vector<std::string> out;
  for (std::string_view item : base::split(text, ',')) {
    item = base::trim_space(item);
    if (item.empty()) continue;
    std::string s(item);
    // The ending slash lets a file name be appended directly: "a, ,b/" gives "a/" and "b/".
    if (s.back() != '/') s += '/';
    out.push_back(std::move(s));
  }
  return out;
}

}  // namespace

std::map<std::string, Image> baseImages() {
  std::map<std::string, Image> t = {
      {"amd64",
       {"Ubuntu 24.04 LTS", "release-20260705", "ubuntu-24.04-server-cloudimg-amd64.img", ZVT_VM_IMAGE_AMD64_SHA256,
        static_cast<int64_t>(ZVT_VM_IMAGE_AMD64_SIZE)}},
      {"arm64",
       {"Ubuntu 24.04 LTS", "release-20260705", "ubuntu-24.04-server-cloudimg-arm64.img", ZVT_VM_IMAGE_ARM64_SHA256,
        static_cast<int64_t>(ZVT_VM_IMAGE_ARM64_SIZE)}},
  };
  // Read on each call, as the table is also built anew each time. One digest or size replaces the
  // value of both architectures, and the two overrides work independently of each other.
  const std::string sum = env("ORVANE_VM_IMAGE_SHA256");
  const std::string size = env("ORVANE_VM_IMAGE_SIZE");
  for (auto& [arch, img] : t) {
    if (!sum.empty()) img.SHA256 = sum;
    if (!size.empty()) img.Size = std::strtoll(size.c_str(), nullptr, 10);
  }
  return t;
}

std::vector<std::string> imageMirrors() {
  const std::string over = env("ORVANE_VM_IMAGE_BASE");
  // The override replaces the built-in list instead of adding to it. The view into the local
  // string is fine here because baseList copies each item before this returns.
  return baseList(over.empty() ? std::string_view(ZVT_VM_IMAGE_MIRRORS) : std::string_view(over));
}

std::string builtinGuestMirror() {
  auto l = baseList(ZVT_VM_GUEST_MIRROR);
  // Only the first item counts, even when the build names several.
  return l.empty() ? std::string() : l.front();
}

FetchTuning& fetchTuning() {
  // One instance per process: a change made through the reference is seen by every later caller.
  static FetchTuning t;
  return t;
}

}  // namespace zvt::vm
