// The web client's files and the standard file serving of the direct server.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
#include <charconv>
#include <ctime>
#include <set>

#include "base/file.hpp"
#include "base/json.hpp"
#include "base/strings.hpp"
#include "server/transport/addr.hpp"
#include "server/transport/direct_internal.hpp"
#include "server/transport/media.hpp"

namespace zvt::transport::direct {

namespace urls = boost::urls;

// Answers requests for the web client and builds whole, partial and not-modified file responses. A
// request enters at webUI, which takes the decoded path, lets webFiles choose between the
// key-bearing page, a redirect, the index page and a plain file, and then hands the result to
// gzipWeb. Files are opened first and measured through the open descriptor, which the response
// then carries with an offset and a length. Header names match without regard to case, and setting
// one replaces its earlier value, so later steps can override earlier ones. sameOriginOK stands
// apart from that path and judges a request by its Origin and Host.
void Resp::set(std::string name, std::string value) {
  for (auto& [k, v] : headers) {
    if (base::iequals_ascii(k, name)) {
      v = std::move(value);
      return;
    }
  }
  headers.emplace_back(std::move(name), std::move(value));
}

std::optional<std::string> Resp::get(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (base::iequals_ascii(k, name)) return v;
  }
  return std::nullopt;
}

void Resp::del(std::string_view name) {
  std::erase_if(headers, [&](const auto& kv) { return base::iequals_ascii(kv.first, name); });
}

Resp text(int status, std::string body) {
  Resp r;
  r.status = status;
  r.set("Content-Type", "text/plain; charset=utf-8");
  r.set("X-Content-Type-Options", "nosniff");
  r.body = std::move(body);
  return r;
}

// Returns the path percent-decoded and without its query: "/a%20b?x=1" gives "/a b". A target that
// does not parse in origin form is only cut at the first '?', and stays undecoded.
std::string requestPath(const HttpRequest& r) {
  auto u = urls::parse_origin_form(r.target);
  if (!u) {
    std::string_view t = r.target;
    return std::string(t.substr(0, t.find('?')));
  }
  return std::string(u->path());
}

// The first parameter of that name wins. A missing name, a name without a value and an unparsable
// target all give "", so callers cannot tell them apart.
std::string queryParam(const HttpRequest& r, std::string_view name) {
  auto u = urls::parse_origin_form(r.target);
  if (!u) return "";
  urls::encoding_opts opt;
  // Form encoding: "q=a+b" reads as "a b".
  opt.space_as_plus = true;
  for (auto p : u->params(opt)) {
    if (p.key == name) return std::string(p.has_value ? p.value : "");
  }
  return "";
}

namespace {

// Uses its own name tables because HTTP dates are English whatever the process locale is. For
// example, 0 becomes "Thu, 01 Jan 1970 00:00:00 GMT".
std::string httpDate(time_t t) {
  struct tm tm {};
  gmtime_r(&t, &tm);
  static const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                  "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  return fmt::format("{}, {:02d} {} {:04d} {:02d}:{:02d}:{:02d} GMT", kDays[tm.tm_wday], tm.tm_mday,
                     kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

std::optional<time_t> parseHttpDate(const std::string& s) {
  struct tm tm {};
  const char* end = strptime(s.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
  // The whole string has to match; trailing text or another date layout counts as no date, and the
  // caller then ignores the condition.
  if (end == nullptr || *end != '\0') return std::nullopt;
  // timegm reads the fields as UTC, the inverse of gmtime_r above; mktime would shift the result
  // by the local zone.
  return timegm(&tm);
}

struct Range {
  uint64_t start, len;
};

// nullopt: no usable single range (serve the whole file); an error text: refuse with 416.
std::optional<Range> parseRange(std::string_view h, uint64_t size, bool& bad) {
  bad = false;
  if (!h.starts_with("bytes=")) {
    bad = true;
    return std::nullopt;
  }
  std::string_view range = base::trim_space(h.substr(6));
  if (range.find(',') != std::string_view::npos) return std::nullopt;  // several ranges: whole file
  size_t dash = range.find('-');
  if (dash == std::string_view::npos) {
    bad = true;
    return std::nullopt;
  }
  // Accepts a number only if it fills the trimmed text, so "12x", an empty string and a value
  // beyond 64 bits all fail.
  auto num = [](std::string_view s, uint64_t& out) {
    s = base::trim_space(s);
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    return !s.empty() && ec == std::errc() && p == s.data() + s.size();
  };
  std::string_view a = range.substr(0, dash), b = range.substr(dash + 1);
  uint64_t x = 0, y = 0;
  // Suffix form, counting from the end: with size 1000, "bytes=-200" gives start 800 and length
  // 200. A suffix longer than the file is cut to its size and yields all of it.
  if (base::trim_space(a).empty()) {
    if (!num(b, y) || y == 0) {
      bad = true;
      return std::nullopt;
    }
    if (y > size) y = size;
    return Range{size - y, y};
  }
  if (!num(a, x) || x >= size) {
    bad = true;
    return std::nullopt;
  }
  if (base::trim_space(b).empty()) return Range{x, size - x};
  if (!num(b, y) || y < x) {
    bad = true;
    return std::nullopt;
  }
  // Both ends are inclusive. With size 1000, "bytes=900-5000" has its end cut to 999, giving start
  // 900 and length 100.
  if (y >= size) y = size - 1;
  return Range{x, y - x + 1};
}

}  // namespace

// Only the last path segment is searched for an extension, so a dot in a folder name has no
// effect. "lib.v2/APP.JS" is looked up as ".js", while "lib.v2/readme" falls back to the generic
// binary type.
std::string contentTypeOf(std::string_view name) {
  static const std::pair<std::string_view, std::string_view> kTypes[] = {
      {".html", "text/html; charset=utf-8"}, {".htm", "text/html; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},   {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"}, {".json", "application/json"},
      {".map", "application/json"},          {".txt", "text/plain; charset=utf-8"},
      {".xml", "text/xml; charset=utf-8"},   {".svg", "image/svg+xml"},
      {".png", "image/png"},                 {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},               {".gif", "image/gif"},
      {".webp", "image/webp"},               {".avif", "image/avif"},
      {".ico", "image/vnd.microsoft.icon"},  {".wasm", "application/wasm"},
      {".woff", "font/woff"},                {".woff2", "font/woff2"},
      {".ttf", "font/ttf"},                  {".otf", "font/otf"},
      {".pdf", "application/pdf"},           {".zip", "application/zip"},
      {".mp4", "video/mp4"},                 {".webm", "video/webm"},
      {".mov", "video/quicktime"},           {".mp3", "audio/mpeg"},
      {".wav", "audio/wav"},                 {".m4a", "audio/mp4"},
      {".md", "text/markdown; charset=utf-8"}};
  std::string_view last = name.substr(name.rfind('/') == std::string_view::npos ? 0 : name.rfind('/') + 1);
  size_t dot = last.rfind('.');
  if (dot != std::string_view::npos) {
    std::string ext = base::ascii_lower(last.substr(dot));
    for (const auto& [e, t] : kTypes) {
      if (e == ext) return std::string(t);
    }
  }
  return "application/octet-stream";
}

// Takes ownership of fd and passes it on in the response; st has to describe that same open file,
// since the length, the date and the range limits come from it. The name only selects the content
// type.
Resp serveFile(const HttpRequest& r, base::Fd fd, const struct stat& st, std::string_view name) {
  Resp out;
  out.head = r.method == "HEAD";
  const auto size = static_cast<uint64_t>(st.st_size);
  out.set("Accept-Ranges", "bytes");
  out.set("Last-Modified", httpDate(st.st_mtim.tv_sec));
  // A Range header switches this condition off, so a partial request is answered with bytes and
  // not with a 304. The comparison is in whole seconds because HTTP dates carry no fraction.
  if (auto ims = r.header("If-Modified-Since"); ims && !r.header("Range")) {
    if (auto t = parseHttpDate(*ims); t && st.st_mtim.tv_sec <= *t) {
      Resp nm;
      nm.status = 304;
      nm.set("Last-Modified", httpDate(st.st_mtim.tv_sec));
      nm.head = true;
      return nm;
    }
  }
  out.set("Content-Type", contentTypeOf(name));
  out.file = std::move(fd);
  out.off = 0;
  out.len = size;
  // An empty file has no byte a range could cover, so the header is ignored and the file goes out
  // with length 0.
  if (auto rh = r.header("Range"); rh && size > 0) {
    bool bad = false;
    auto rg = parseRange(*rh, size, bad);
    if (bad) {
      Resp e = text(416, "invalid range: failed to overlap");
      e.set("Content-Range", fmt::format("bytes */{}", size));
      return e;
    }
    if (rg) {
      out.status = 206;
      out.off = rg->start;
      out.len = rg->len;
      // The last position is inclusive: start 800 and length 200 of 1000 gives "bytes
      // 800-999/1000".
      out.set("Content-Range", fmt::format("bytes {}-{}/{}", rg->start, rg->start + rg->len - 1, size));
    }
  }
  return out;
}

bool compressibleExt(std::string_view path) {
  // A path that is empty or ends in a slash has no extension to inspect, and webFiles answers such
  // folder paths with the HTML index page.
  if (path.empty() || path.back() == '/') return true;
  static const std::set<std::string, std::less<>> kExts = {".js",  ".mjs", ".css", ".html", ".htm", ".json",
                                                           ".svg", ".txt", ".map", ".xml",  ".wasm"};
  std::string_view last = path.substr(path.rfind('/') == std::string_view::npos ? 0 : path.rfind('/') + 1);
  size_t dot = last.rfind('.');
  if (dot == std::string_view::npos) return false;
  return kExts.count(base::ascii_lower(last.substr(dot))) > 0;
}

// Replaces the response content with a gzip copy held in memory, where the client accepts it and
// the path's extension suits it. The extension is that of the requested path, so a client route
// such as "/settings" that receives the index page stays uncompressed.
void gzipWeb(const HttpRequest& r, std::string_view path, Resp& resp) {
  // Range offsets count bytes of the plain file, so a request that carries one keeps its answer
  // uncompressed.
  if (r.header("Range")) return;
  if (base::ascii_lower(r.header("Accept-Encoding").value_or("")).find("gzip") == std::string::npos) return;
  if (!compressibleExt(path)) return;
  if (resp.status != 200 && resp.status != 404) return;
  std::string content;
  if (resp.file.valid()) {
    content.resize(resp.len);
    size_t got = 0;
    // pread may return less than asked, so the loop continues from what has arrived. It leaves the
    // descriptor's own position untouched.
    while (got < content.size()) {
      ssize_t n = ::pread(resp.file.get(), content.data() + got, content.size() - got,
                          static_cast<off_t>(resp.off + got));
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    content.resize(got);
  } else {
    content = std::move(resp.body);
  }
  auto gz = gzipBytes(content);
  if (!gz) {
    resp.body = std::move(content);
    return;
  }
  // Once the descriptor is dropped, the body is the sole source of content. A length set for the
  // plain bytes would no longer fit, so it goes too.
  resp.file = base::Fd();
  resp.body = std::move(*gz);
  resp.del("Content-Length");
  resp.set("Content-Encoding", "gzip");
  // Extends an existing Vary value instead of replacing it, so that caches keep the compressed and
  // plain forms apart without losing other keys.
  auto vary = resp.get("Vary");
  resp.set("Vary", vary && !vary->empty() ? *vary + ", Accept-Encoding" : "Accept-Encoding");
}

namespace {

Resp openAndServe(const HttpRequest& r, const std::string& full, std::string_view name) {
  auto placed = base::open_placed(full);
  if (!placed) return text(404, "404 page not found");
  base::Fd f = std::move(placed->fd);
  struct stat st {};
  // Checks the opened descriptor, not the path, so type and size belong to the very file that is
  // served even if the path is replaced meanwhile. Folders and devices get the same 404 as a
  // missing file.
  if (::fstat(f.get(), &st) != 0 || !S_ISREG(st.st_mode)) return text(404, "404 page not found");
  return serveFile(r, std::move(f), st, name);
}

Resp webFiles(const WebConfig& cfg, const HttpRequest& r, const PeerSocket& peer, const std::string& upath) {
  if (r.method != "GET" && r.method != "HEAD") return text(405, "method not allowed");
  const std::string cleaned = base::clean_path("/" + upath);
  const std::string rel = cleaned.substr(1);
  const std::string full = rel.empty() ? cfg.root : base::path_join(cfg.root, rel);
  struct stat st {};
  const bool exists = ::stat(full.c_str(), &st) == 0;
  const bool folder = exists && S_ISDIR(st.st_mode);
  const bool fixedIndex = upath == "/" || upath == "/index.html";
  // Paths that match no file, and folders, count as the index page, which lets the client's own
  // routes load directly.
  const bool index = fixedIndex || !exists || folder;
  const std::string indexFile = base::path_join(cfg.root, "index.html");

  // The desktop app's own page gets the pairing key; a request the public tunnel
  // forwarded, or one from another user's socket, never does.
  if (!cfg.token.empty() && index && loopbackRemote(peer.remote) && loopbackHost(r.host()) &&
      !r.header(kTunnelHeader) && cfg.ownUser && cfg.ownUser(peer)) {
    if (auto page = base::read_placed(indexFile, base::kStateFileMax)) {
      std::string script = "window.__ZVT_KEY__=";
      base::append_json_string(script, cfg.token);
      script += ";";
      if (auto win = r.header(kShareWinHeader); win && !win->empty()) {
        script += "window.__ZVT_SHARE_WIN__=";
        base::append_json_string(script, *win);
        script += ";";
      }
      std::string html = std::move(*page);
      if (size_t at = html.find("<head>"); at != std::string::npos) {
        // Replaces the six characters of "<head>" so that the script comes first in the head and
        // the values exist before later scripts run. A page without that exact tag goes out
        // unchanged.
        html.replace(at, 6, "<head><script>" + script + "</script>");
      }
      Resp out;
      out.set("Content-Type", "text/html; charset=utf-8");
      // This copy contains the key, so no cache may keep it.
      out.set("Cache-Control", "no-store");
      out.body = std::move(html);
      out.head = r.method == "HEAD";
      return out;
    }
  }
  if ((!exists || folder) && !fixedIndex) return openAndServe(r, indexFile, "index.html");
  // Redirects to the containing folder, so "/index.html" leads to "/", which the folder branch
  // below answers with the index page.
  if (cleaned.ends_with("/index.html")) {
    Resp out;
    out.status = 301;
    out.set("Location", "./");
    return out;
  }
  if (folder) return openAndServe(r, indexFile, "index.html");
  return openAndServe(r, full, rel);
}

}  // namespace

Resp webUI(const WebConfig& cfg, const HttpRequest& r, const PeerSocket& peer) {
  const std::string upath = requestPath(r);
  Resp out = webFiles(cfg, r, peer, upath);
  gzipWeb(r, upath, out);
  return out;
}

}  // namespace zvt::transport::direct

namespace zvt::transport {

// Without an Origin header the Host alone decides: localhost, a ".local" name or a loopback
// address. With one, the origin has to name the same host and port, or meet the narrower loopback
// conditions further down, which also need a token.
bool sameOriginOK(const HttpRequest& r, std::string_view token) {
  const std::string host = r.host();
  auto hostRule = [&] {
    std::string h = hostOf(host);
    if (h == "localhost" || h.ends_with(".local")) return true;
    return ipIsLoopback(h).has_value();
  };
  auto origin = r.header("Origin");
  if (!origin) return hostRule();
  auto u = boost::urls::parse_uri_reference(*origin);
  // An opaque origin, sent as the text "null", parses as a relative path without an authority and
  // is refused here.
  if (!u || !u->has_authority()) return false;
  std::string hp(u->encoded_host_and_port());
  if (hp.empty() || u->encoded_host().empty()) return false;
  // Matching is not enough by itself: a page and a Host that agree on a public name still fail the
  // host rule.
  if (hp == host) return hostRule();
  if (token.empty() || !loopbackRemote(r.remote) || !loopbackHost(host)) return false;
  // A page of any site open in the user's browser reaches loopback as well; its failed
  // handshakes would put the loopback address on cooldown for every local client. Only the
  // share tunnel's visitors (they count apart) and the server's own page under another
  // spelling of the loopback address pass.
  if (r.header(kTunnelHeader)) return true;
  auto portOr = [](std::string_view hostPort, std::string_view dflt) {
    auto sp = splitHostPort(hostPort);
    return sp && !sp->port.empty() ? sp->port : std::string(dflt);
  };
  const std::string_view dflt = base::iequals_ascii(u->scheme(), "https") ? "443" : "80";
  return loopbackHost(hp) && portOr(hp, dflt) == portOr(host, "80");
}

}  // namespace zvt::transport
