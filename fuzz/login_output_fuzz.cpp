// What a sign-in command prints on its terminal, as the sign-in flows read it: the address
// and device code found in it, the pasted code taken from it, and the masked report copy.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "server/window/accounts/runtime/logintext.hpp"

using namespace zvt::window;

namespace {

bool urlLike(const std::string& u) {
  if (u.empty()) return true;
  if (u.rfind("https://", 0) != 0 || u.size() <= 8) return false;
  for (char c : u)
    if (c == '\x1b' || c == '\x07' || c == ' ' || c == '\n' || c == '\r' || c == '\t') return false;
  return u.back() != '.' && u.back() != ',' && u.back() != ')';
}

bool codeLike(const std::string& c) {
  if (c.empty()) return true;
  size_t dash = c.find('-');
  if (dash < 4 || dash > 8 || c.size() - dash - 1 < 4 || c.size() - dash - 1 > 8) return false;
  for (size_t i = 0; i < c.size(); ++i)
    if (i != dash && !((c[i] >= 'A' && c[i] <= 'Z') || (c[i] >= '0' && c[i] <= '9'))) return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const std::string plain = stripCSIText(text);
  if (plain.size() > text.size()) std::abort();
  if (!urlLike(findOAuthURL(plain))) std::abort();
  if (!codeLike(findDeviceCode(plain))) std::abort();
  auto [url, code] = deviceAddressAndCode(plain, [](std::string_view rest) { return rest.size() % 2 == 0; });
  if (!urlLike(url) || !codeLike(code)) std::abort();
  if (stripEscapes(text).size() > text.size()) std::abort();

  const std::string pasted = sanitizeAuthCode(text);
  for (char c : pasted)
    if (c == ' ' || c == '\n' || c == '\t' || c == '\r') std::abort();

  // No vendor token is left whole, whatever else is masked.
  const std::string masked = maskSecrets(text, "sk-ant-", text.substr(0, std::min<size_t>(size, 8)));
  for (size_t at = masked.find("sk-ant-"); at != std::string::npos; at = masked.find("sk-ant-", at + 1)) {
    size_t run = 0;
    for (size_t i = at + 7; i < masked.size(); ++i, ++run) {
      char c = masked[i];
      if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-')) break;
    }
    if (run >= 30) std::abort();
  }

  const std::string dump = hexDump(text);
  size_t lines = 0;
  for (char c : dump) lines += c == '\n';
  const size_t want = (std::min<size_t>(size, 4096) + 15) / 16 + (size > 4096 ? 1 : 0);
  if (lines != want) std::abort();
  return 0;
}
