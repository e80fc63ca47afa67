// HTTP request heads as the direct server reads them (the same parser and header limit),
// then the parts of a request it looks at before any endpoint: the path, the query, the
// origin and host rule, and the web client's files with their ranges, dates and gzip rule.
#include <sys/stat.h>
#include <unistd.h>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "base/file.hpp"
#include "server/transport/direct_internal.hpp"

using namespace zvt;
using namespace zvt::transport;
namespace http = boost::beast::http;

namespace {

struct Fixture {
  direct::WebConfig web;
  Fixture() {
    char tmpl[] = "/tmp/zvt-http-fuzz-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) std::abort();
    web.root = tmpl;
    web.token = std::string(32, 't');
    web.ownUser = [](const PeerSocket&) { return true; };
    if (!base::write_file_atomic(web.root + "/index.html", "<html><head></head><body>zvt</body></html>", 0644) ||
        !base::write_file_atomic(web.root + "/app.js", std::string(3000, 'j'), 0644) ||
        ::mkdir((web.root + "/assets").c_str(), 0755) != 0 ||
        !base::write_file_atomic(web.root + "/assets/logo.svg", "<svg/>", 0644))
      std::abort();
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Fixture* fx = new Fixture();
  http::request_parser<http::empty_body> p;
  p.header_limit(16 * 1024);
  p.eager(false);
  boost::beast::error_code ec;
  p.put(boost::asio::buffer(data, size), ec);
  if (ec || !p.is_header_done()) return 0;
  const auto& h = p.get();

  HttpRequest r;
  r.method = std::string(h.method_string());
  r.target = std::string(h.target());
  r.remote = "127.0.0.1:40000";
  for (const auto& f : h) r.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));

  const std::string path = direct::requestPath(r);
  for (const char* q : {"path", "dir", "name", "exp", "auth", "gz", "toolUseId", "behavior"})
    (void)direct::queryParam(r, q);
  (void)sameOriginOK(r, "");
  (void)sameOriginOK(r, fx->web.token);
  PeerSocket peer{r.remote, "127.0.0.1:8080"};
  direct::Resp out = direct::webUI(fx->web, r, peer);
  if (out.file.valid()) {
    // A range served lies inside the file.
    struct stat st {};
    if (::fstat(out.file.get(), &st) != 0 || out.off + out.len > static_cast<uint64_t>(st.st_size)) {
      fprintf(stderr, "range %llu+%llu outside the file\n", (unsigned long long)out.off, (unsigned long long)out.len);
      std::abort();
    }
    // And it is one of the web client's files.
    char buf[4096];
    std::string link = "/proc/self/fd/" + std::to_string(out.file.get());
    ssize_t n = ::readlink(link.c_str(), buf, sizeof buf);
    if (n <= 0 || !std::string(buf, size_t(n)).starts_with(fx->web.root + "/")) {
      fprintf(stderr, "served a file outside the web root: %s\n", std::string(buf, n > 0 ? size_t(n) : 0).c_str());
      std::abort();
    }
  }
  (void)path;
  return 0;
}
