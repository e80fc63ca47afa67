// The lead bridge's handling of one line from the agent: whatever arrives, every answer is
// one line of JSON and tool calls reach the server with well-formed bodies.
#include <unistd.h>

#include <boost/json.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "base/strings.hpp"
#include "server/mcplead/mcplead.hpp"

using namespace zvt;
namespace json = boost::json;

namespace {

class EchoCtl : public mcplead::Ctl {
 public:
  base::Result<mcplead::CallResult> Call(const std::string& tool, const std::string& args) override {
    if (!args.empty()) {
      boost::system::error_code ec;
      (void)json::parse(args, ec);
      if (ec) std::abort();  // the arguments handed on must be JSON
    }
    return mcplead::CallResult{tool, false};
  }
  base::Result<std::string> Tools() override { return std::string("[]"); }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  int p[2];
  if (::pipe(p) != 0) return 0;
  std::string_view line = zvt::base::trim_space(std::string_view(reinterpret_cast<const char*>(data), size));
  if (line.empty() || line.find('\n') != std::string_view::npos || size > 60000) {
    ::close(p[0]), ::close(p[1]);
    return 0;
  }
  {
    mcplead::Server s(std::make_shared<EchoCtl>(), "1", false, p[1]);
    s.handle(line);
    s.wait();
  }
  ::close(p[1]);
  std::string out;
  char buf[65536];
  for (ssize_t n; (n = ::read(p[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  ::close(p[0]);
  if (out.empty()) return 0;
  if (out.back() != '\n' || out.find('\n') != out.size() - 1) std::abort();
  boost::system::error_code ec;
  auto v = json::parse(std::string_view(out).substr(0, out.size() - 1), ec);
  if (ec || !v.is_object()) std::abort();
  return 0;
}
