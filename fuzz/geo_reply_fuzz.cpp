// What the exit lookup and the leak check read from outside: a geo-IP or IP echo service's
// reply (first byte: which of the four readers) or the probe's output. A reply read keeps
// every text valid UTF-8 and within 200 bytes; a probe line read is encoded back to a line
// that reads as the same result (when that line is still within the reader's 4 KiB).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "base/strings.hpp"
#include "server/egress/probe.hpp"
#include "server/window/routes/geoparse.hpp"

using namespace zvt;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string body(reinterpret_cast<const char*>(data) + 1, size - 1);
  const window::routes::geoParser parsers[] = {window::routes::parseIPWho, window::routes::parseIPInfo,
                                               window::routes::parseIPAPI, window::routes::parseBareIP};
  if (data[0] >= 4) {
    auto r = egress::probeFromOutput(body);
    if (!r) return 0;
    std::string line = egress::encodeProbe(*r);
    if (line.find('\n') != std::string::npos) std::abort();
    // Escaping ("<" as \u003c) may lengthen a line past what the reader takes.
    if (line.size() > 4096) return 0;
    auto back = egress::decodeProbe(line);
    if (!back || back->Proxy != r->Proxy || back->Local != r->Local || back->Direct4 != r->Direct4 ||
        back->Direct6 != r->Direct6 || back->UDP != r->UDP || back->DNS != r->DNS || back->ExitIP != r->ExitIP)
      std::abort();
    return 0;
  }
  auto g = parsers[data[0]](body);
  if (!g) return 0;
  for (const std::string* s : {&g->status, &g->message, &g->query, &g->country, &g->countryCode, &g->city,
                               &g->timezone, &g->isp, &g->org, &g->as}) {
    if (s->size() > 200 || !base::valid_utf8(*s)) std::abort();
  }
  return 0;
}
