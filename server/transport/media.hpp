// The media endpoints' crypto: signed request addresses and sealed file bodies, both keyed
// by the pairing key, so that no request is accepted and no body read without it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace zvt::transport {

// The 32-byte media key of a pairing key.
std::string deriveMediaKey(std::string_view pairing_key);

// 12-byte random nonce ‖ AES-256-GCM ciphertext ‖ 16-byte tag, no additional data.
base::Result<std::string> mediaSeal(std::string_view key, std::string_view content);
base::Result<std::string> mediaOpen(std::string_view key, std::string_view sealed);

// Opens a sealed body as it arrives, so that a large one is never held whole: the nonce is
// taken from the front and the last 16 bytes are held back as the tag until `finish`.
// What `put` yields is not authentic until `finish` succeeds.
class mediaOpener {
 public:
  static base::Result<mediaOpener> start(std::string_view key);
  mediaOpener(mediaOpener&&) noexcept;
  mediaOpener& operator=(mediaOpener&&) noexcept;
  ~mediaOpener();

  // Feeds sealed bytes; appends the content they open to `out`.
  base::Status put(std::string_view sealed, std::string& out);
  // The body has ended: fails as mediaOpen would for a short or forged body.
  base::Status finish();

 private:
  struct Ctx;
  explicit mediaOpener(std::unique_ptr<Ctx> c);
  std::unique_ptr<Ctx> c_;
};

// Raw DEFLATE (no zlib or gzip wrapping) at the default level.
base::Result<std::string> deflateRaw(std::string_view data);
// gzip at the default level.
base::Result<std::string> gzipBytes(std::string_view data);

// The signature clients put in `auth`: unpadded URL-safe Base64 of HMAC-SHA256 keyed with
// the pairing key over the signed fields and `exp`, joined with line feeds.
std::string mediaSignature(std::string_view token, const std::vector<std::string>& fields, std::string_view exp);
// The check of a request's `exp` and `auth`; always true without a pairing key.
bool mediaAuthOK(std::string_view token, const std::vector<std::string>& fields, std::string_view exp,
                 std::string_view auth, int64_t now_unix, int64_t skew = 300);

}  // namespace zvt::transport
