// A proxy address as a user types it: parsed and checked; what parses must check, give back
// the same record from its URL form, and show no credentials in its display form.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "server/egress/upstream.hpp"

using namespace zvt::egress;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  (void)IsLoopback(text);
  auto [up, st] = Parse(text);
  if (!st) return 0;
  if (!up.Check()) std::abort();
  auto [back, st2] = Parse(up.URL());
  if (!st2 || !(back == up)) std::abort();
  if (up.String().find('@') != std::string::npos) std::abort();
  return 0;
}
