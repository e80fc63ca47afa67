// The claude agent's `mcp list` output: any text gives records whose names and targets are
// trimmed and whose status is one of the known words.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/strings.hpp"
#include "server/window/mcp/mcp.hpp"

using namespace zvt;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  for (const auto& s : window::parseMCPList(in)) {
    if (s.status != "" && s.status != "connected" && s.status != "needs-auth" && s.status != "pending" &&
        s.status != "error")
      std::abort();
    if (s.name != base::trim_space(s.name)) std::abort();
    if (s.transport == "http" ? !s.command.empty() : !s.url.empty()) std::abort();
  }
  return 0;
}
