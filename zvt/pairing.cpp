/*
 * Turns the daemon's settings and stored secrets into pairing strings, and shows them as text, a
 * QR code or a short code obtained from the relay. The settings' mode picks the path: a direct
 * string names this machine, while a relay string names the relay and carries the room and its
 * token. Three entry points share the helpers: the banner at daemon start and the two command-line
 * handlers for showing a QR and getting a code. In the relay modes resolveRelayAdvertise has to
 * run before the string is built, because it settles which host the phone will dial and may write
 * that choice back into the settings. Results that hold a key go to standard output, while log
 * lines get a masked form.
 */
#include "zvt/pairing.hpp"

#include <fcntl.h>
#include <png.h>
#include <qrencode.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <boost/url/parse.hpp>
#include <curl/curl.h>

#include <cstdlib>
#include <future>
#include <iostream>
#include <map>

#include "base/file.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "base/process.hpp"
#include "base/strings.hpp"
#include "server/security/secrets.hpp"
#include "zvt/pincode.hpp"
#include "zvt/version.hpp"

namespace zvt::cli {

// Hands over the two lookups uncalled, so the public address is looked up only when
// resolveRelayAdvertise finds a loopback relay. Callers can pass other functions, and some accept
// an empty one as "no address".
AddressSource SystemAddresses() { return {security::PrimaryIP, security::PublicIP}; }

namespace {

// The flag starts out false, so an early return from the parser reports failure without setting
// anything.
struct HostPort {
  std::string host, port;
  bool ok = false;
};

// Splits "host:port" (with [v6]:port); ok is false when the text has no port part.
HostPort split_host_port(const std::string& a) {
  HostPort hp;
  if (!a.empty() && a[0] == '[') {
    // For "[::1]:80" the "]:" is at index 4, which gives host "::1" and port "80". The brackets
    // are not part of the host.
    size_t end = a.find("]:");
    if (end == std::string::npos) return hp;
    hp.host = a.substr(1, end - 1);
    hp.port = a.substr(end + 2);
  } else {
    size_t c = a.rfind(':');
    // More than one colon without brackets, as in "::1", does not say where the port begins, so it
    // counts as having no port.
    if (c == std::string::npos || a.find(':') != c) return hp;
    hp.host = a.substr(0, c);
    hp.port = a.substr(c + 1);
  }
  hp.ok = true;
  return hp;
}

// An address that does not split is taken to be the port itself: both ":8080" and a bare "8080"
// give "8080".
std::string listen_port(const Config& c) {
  HostPort hp = split_host_port(c.Addr);
  return hp.ok ? hp.port : c.Addr;
}

// The map is sorted by key, so the same parameters give the same text whatever order they were
// added in. For example key="a b" and path="/x" give "key=a+b&path=%2Fx".
std::string encode_query(const std::map<std::string, std::string>& params) {
  std::string out;
  for (const auto& [k, v] : params) {
    if (!out.empty()) out += '&';
    out += queryEscape(k) + "=" + queryEscape(v);
  }
  return out;
}

struct ParsedURL {
  std::string scheme, host, port;
};

// Relative references parse too, so a value here does not mean that a host was found: callers that
// need one must test for an empty host. The port is empty when the text names none, and the
// default is chosen later.
std::optional<ParsedURL> parse_url(std::string_view text) {
  auto r = boost::urls::parse_uri_reference(text);
  if (!r) return std::nullopt;
  ParsedURL u;
  u.scheme = std::string(r->scheme());
  // The host without brackets, as a dialler uses it.
  std::string h(r->encoded_host());
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  u.host = h;
  u.port = std::string(r->port());
  return u;
}

bool secure_scheme(const std::string& s) { return s == "wss" || s == "https"; }

// The host as it stands in a URL: an IPv6 address in brackets, or its colons read as a port.
std::string url_host(const std::string& h) { return h.find(':') != std::string::npos ? "[" + h + "]" : h; }

// Repeats the instance flag on every command, so that each one can be copied alone and still reach
// this instance. With instance "b" the first entry reads "zvt status -instance b".
std::string commands_line(const Config& c, const std::vector<std::string>& extra) {
  std::vector<std::string> words = {"status", "logs"};
  words.insert(words.end(), extra.begin(), extra.end());
  std::string line;
  for (size_t i = 0; i < words.size(); ++i) {
    if (i) line += " · ";
    line += "zvt " + words[i];
    if (!c.Instance.empty()) line += " -instance " + c.Instance;
  }
  return "  ⚙️  Commands: " + line + "\n";
}

const char* const kRule = "  ──────────────────────────────────────────────\n";

void hidden_note(std::ostream& out, const std::string& command) {
  out << "  🔒 Output is not a terminal (service mode / redirected to a log / IDE console); pairing QR and code are "
         "hidden\n"
      << "     When you need to pair, run in a terminal:  " << command << "\n"
      << "     Running from an IDE? Add  ZVT_SHOW_PAIRING=1  to the run config to print them here (keep this output "
         "private)\n";
}

// Called only once the secrets are due to be shown. If output is then not a terminal, the
// environment variable must have forced it, and that is the case that gets the warning.
void exposure_note(std::ostream& out) {
  if (!::isatty(1)) {
    out << "  ⚠️  ZVT_SHOW_PAIRING=1: the QR/code below carry the access key and go into this output (IDE console or "
           "log file). Local development only.\n";
  }
}

// One JSON object line with sorted keys; values are text unless given as numbers.
void print_json_line(std::ostream& out, const std::map<std::string, std::string>& text,
                     const std::map<std::string, long>& numbers = {}) {
  // Merging both maps into one sorted map puts numbers and text in a single key order. The flag
  // marks values written raw, without quotes; a key present in both maps ends up as the number.
  std::map<std::string, std::pair<bool, std::string>> all;
  for (const auto& [k, v] : text) all[k] = {false, v};
  for (const auto& [k, v] : numbers) all[k] = {true, std::to_string(v)};
  std::string s;
  base::JsonWriter w(s);
  w.begin_object();
  for (const auto& [k, v] : all) {
    w.key(k);
    if (v.first) w.raw(v.second);
    else w.string(v.second);
  }
  w.end_object();
  out << s << "\n" << std::flush;
}

// Keeps at most the given limit of the body but reports the whole chunk as taken, because libcurl
// treats a smaller count as a write error and aborts the transfer. With a limit of 10, 8 bytes
// held and a chunk of 5, it appends 2 and returns 5.
size_t curl_collect(char* data, size_t size, size_t n, void* user) {
  auto* p = static_cast<std::pair<std::string*, size_t>*>(user);
  size_t len = size * n;
  size_t room = p->first->size() < p->second ? p->second - p->first->size() : 0;
  p->first->append(data, std::min(len, room));
  return len;
}

// The folder that holds the state file, or the current one when no path is set. The key, room
// secrets, QR image and first-run marker are all looked up here, so commands must resolve the same
// state path to share them.
std::string state_dir(const Config& c) {
  std::string d = c.StatePath.empty() ? "." : base::dir_name(c.StatePath);
  return d.empty() ? "." : d;
}

}  // namespace

// Form-style escaping: a space becomes "+", and a real "+" becomes "%2B", so the two stay
// distinct. The loop reads unsigned bytes because a negative char would index outside the hex
// table; "é" in UTF-8 comes out as "%C3%A9".
std::string queryEscape(std::string_view v) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char ch : v) {
    if ((ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '-' || ch == '_' ||
        ch == '.' || ch == '~') {
      out += static_cast<char>(ch);
    } else if (ch == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[ch >> 4];
      out += kHex[ch & 15];
    }
  }
  return out;
}

// Expects the host without brackets, as parse_url returns it; "[::1]" would not match. No name is
// resolved, so a host name that merely points to loopback gives false.
bool isLoopbackHost(std::string_view host) {
  if (host.empty()) return false;
  if (base::iequals_ascii(host, "localhost")) return true;
  if (host == "::1") return true;
  std::string h(host);
  unsigned a, b, c, d;
  char tail;
  if (std::sscanf(h.c_str(), "%u.%u.%u.%u%c", &a, &b, &c, &d, &tail) == 4 && a == 127 && b < 256 && c < 256 && d < 256) {
    return true;
  }
  return false;
}

// Keeps only the host and port of the relay URL and drops any path, query or user part. wss and
// https become https, and every other scheme becomes http, which relayPost then refuses unless the
// host is loopback.
base::Result<std::string> relayHTTPBase(const std::string& relay_url) {
  std::string t(base::trim_space(relay_url));
  auto u = parse_url(t);
  if (!u || u->host.empty()) return base::Failf("bad relay url {}", base::quote(relay_url));
  // Parsed again to get host and port with IPv6 brackets kept, which parse_url removes. The same
  // text has just parsed, so the result can be used without a check.
  auto r = boost::urls::parse_uri_reference(t);
  std::string host(r->encoded_host_and_port());
  return (secure_scheme(u->scheme) ? "https://" : "http://") + host;
}

// With no known LAN address the host is a placeholder for the reader to replace, not something
// that can be dialled. The path is added only when it differs from "/ws", which keeps the usual QR
// small. Port 8080 and key "k" on host H give H:8080 with the query "key=k".
DirectPairing directPairingString(const Config& c, const std::string& key, const std::string& primary_ip) {
  DirectPairing d;
  d.host = primary_ip.empty() ? "<your-mac-ip>" : primary_ip;
  d.port = listen_port(c);
  std::map<std::string, std::string> q = {{"key", key}};
  if (!c.Path.empty() && c.Path != "/ws") q["path"] = c.Path;
  d.pairing = "tarn://" + url_host(d.host) + ":" + d.port + "/?" + encode_query(q);
  return d;
}

// Picks the relay address for the phone: the advertised setting, else a detected public IP for a
// loopback relay, else the dial URL with a LAN IP in place of loopback. A detected public IP is
// stored in c.RelayAdvertise, where CodeMain finds it for its relay line. Notes go to err, apart
// from the pairing output.
RelayAddress resolveRelayAdvertise(Config& c, const AddressSource& addrs, std::ostream& err) {
  if (c.RelayAdvertise.empty() && !c.RelayURL.empty()) {
    auto u = parse_url(c.RelayURL);
    if (u && isLoopbackHost(u->host)) {
      std::string ip = addrs.public_ip ? addrs.public_ip() : "";
      if (!ip.empty()) {
        std::string host = ip.find(':') != std::string::npos ? "[" + ip + "]" : ip;
        // Only the host is replaced; port and security carry over. A wss relay on loopback port
        // 8443 with public address P is advertised as wss, host P, port 8443.
        c.RelayAdvertise = std::string(secure_scheme(u->scheme) ? "wss" : "ws") + "://" + host +
                           (u->port.empty() ? "" : ":" + u->port);
        err << "relay: dialing " << u->host << " over loopback; auto-detected public IP " << ip
            << " for the pairing string (override with -relay-advertise / KG_RELAY_ADVERTISE).\n";
      }
    }
  }
  std::string source = c.RelayAdvertise;
  // A bare "host:port" gets a scheme so that the parser sees a host. It also means that such a
  // setting counts as unencrypted: no tls mark, and 7290 when the port is missing.
  if (!source.empty() && source.find("://") == std::string::npos) source = "ws://" + source;
  if (source.empty()) source = c.RelayURL;
  RelayAddress ra;
  if (auto u = parse_url(source)) ra = {u->scheme, u->host, u->port};
  // Reached with a loopback dial URL when no public IP was found. A loopback address that was set
  // on purpose in RelayAdvertise is left as it is.
  if (isLoopbackHost(ra.host) && c.RelayAdvertise.empty()) {
    std::string lan = addrs.primary_ip ? addrs.primary_ip() : "";
    if (!lan.empty()) {
      err << "warning: relay dial URL is " << source << " (loopback); advertising LAN IP " << lan
          << " in the pairing string. If the phone connects from outside this LAN, set -relay-advertise "
             "(KG_RELAY_ADVERTISE) to the relay's public host:port.\n";
      ra.host = lan;
    } else {
      err << "warning: relay pairing would point at " << source
          << " (loopback) — the phone can't reach that. Set -relay-advertise (KG_RELAY_ADVERTISE) to the relay's "
             "public host:port.\n";
    }
  }
  return ra;
}

// Builds the relay form of the string. Scheme wss without a port gives port 443 and "tls=1"; ws
// without a port gives 7290 and no tls entry. The function only formats what it is given, so the
// startup banner calls it again with masked secrets to get a line fit for the log.
std::string relayPairingString(const Config& c, const RelayAddress& relay, const std::string& key,
                               const std::string& room, const std::string& room_token, const std::string& primary_ip) {
  const bool tls = secure_scheme(relay.scheme);
  std::string port = !relay.port.empty() ? relay.port : (tls ? "443" : "7290");
  std::map<std::string, std::string> q = {{"mode", "relay"}, {"room", room}, {"key", key}, {"rt", room_token}};
  if (tls) q["tls"] = "1";
  // In "both" mode the phone also gets this machine's LAN address, with IPv6 in brackets. The path
  // belongs to that direct route, so it is sent only along with it.
  if (c.Mode == "both" && !primary_ip.empty()) {
    q["lan"] = url_host(primary_ip) + ":" + listen_port(c);
    if (!c.Path.empty() && c.Path != "/ws") q["path"] = c.Path;
  }
  return "tarn://" + url_host(relay.host) + ":" + port + "/?" + encode_query(q);
}

// Sends one blocking POST and returns whatever status came back: an HTTP error such as 404 is
// still a successful result here, so the caller must check the status. A body longer than max_body
// is cut without an error.
base::Result<RelayReply> relayPost(const std::string& url, const std::vector<std::string>& headers,
                                   const std::string& body, size_t max_body) {
  // What we post carries the pairing key or the PIN secret: never in the clear across a network.
  if (auto u = parse_url(url); u && u->scheme == "http" && !isLoopbackHost(u->host)) {
    return base::Failf("refusing to send pairing secrets over plain http to {} (use a wss:// or https:// relay)",
                       u->host);
  }
  CURL* h = curl_easy_init();
  if (!h) return base::Failf("post {}: cannot start an HTTP client", url);
  RelayReply reply;
  // The write callback gets a pointer to this pair, so both it and the reply must stay in place
  // until the transfer has ended.
  std::pair<std::string*, size_t> sink{&reply.body, max_body};
  curl_slist* hl = nullptr;
  for (const auto& hd : headers) hl = curl_slist_append(hl, hd.c_str());
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_POST, 1L);
  // libcurl keeps this pointer and does not copy the data, so the body must outlive the transfer.
  // The explicit size on the next line lets zero bytes inside the body be sent as well.
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, hl);
  // Limits the whole transfer to 6 seconds, including the connection, so a dead relay delays the
  // caller by a bounded time.
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, 6000L);
  // The startup banner runs this on a second thread, where libcurl must not use signals for its
  // timeouts.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, curl_collect);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
  CURLcode rc = curl_easy_perform(h);
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &reply.status);
  // The header list is used by reference, so it can be freed only after the transfer.
  curl_slist_free_all(hl);
  curl_easy_cleanup(h);
  if (rc != CURLE_OK) return base::Failf("Post {}: {}", base::quote(url), curl_easy_strerror(rc));
  return reply;
}

// Posts the pairing string to the relay and reads back a short code that stands for it. On success
// the code is not empty. Any status but 200 becomes an error that quotes at most the first 512
// bytes of the reply.
base::Result<PairingCode> requestPairingCode(const std::string& relay_url, const std::string& pairing) {
  std::string base = ZVT_TRY(relayHTTPBase(relay_url));
  RelayReply r = ZVT_TRY(relayPost(base + "/code/new", {"Content-Type: text/plain"}, pairing, 1 << 20));
  if (r.status != 200) {
    std::string head = r.body.substr(0, 512);
    return base::Failf("relay {}: {}", r.status, base::trim_space(head));
  }
  boost::system::error_code ec;
  auto v = boost::json::parse(r.body, ec);
  if (ec) return base::Failf("{}", ec.message());
  if (!v.is_object()) return base::Failf("json: cannot unmarshal {} into a pairing code", v.is_array() ? "array" : "value");
  PairingCode pc;
  for (const auto& kv : v.get_object()) {
    // Names are compared in lower case, so "ttlSec" and "TTLSEC" both count. Unknown names are
    // skipped, and a null leaves the field as it was.
    std::string k = base::ascii_lower(kv.key());
    if (k == "code") {
      if (!kv.value().is_string() && !kv.value().is_null()) return base::Failf("json: code is not a string");
      if (kv.value().is_string()) pc.code = std::string(kv.value().get_string());
    } else if (k == "ttlsec") {
      // The parser stores 300 as a signed integer and uses the unsigned type only for values too
      // large for that. A number such as 1.5 is a double and is refused.
      if (kv.value().is_int64()) pc.ttl_sec = static_cast<long>(kv.value().get_int64());
      else if (kv.value().is_uint64()) pc.ttl_sec = static_cast<long>(kv.value().get_uint64());
      else if (!kv.value().is_null()) return base::Failf("json: ttlSec is not a whole number");
    }
  }
  // A missing, null or empty code all end up here.
  if (pc.code.empty()) return base::Failf("relay returned an empty code");
  return pc;
}

// Splits eight characters for easier reading: "12345678" becomes "1234 5678". This is for display
// only; the JSON output prints the code unsplit.
std::string displayCode(const std::string& code) {
  if (code.size() == 8) return code.substr(0, 4) + " " + code.substr(4);
  return code;
}

std::string maskKey(const std::string& key) {
  // The first and last four characters would give away the whole of a key this short, so nothing
  // of it is shown. A longer "abcdefghijkl" becomes "abcd…ijkl".
  if (key.size() <= 8) return "****";
  return key.substr(0, 4) + "…" + key.substr(key.size() - 4);
}

// Packs two rows of modules into each text line with half blocks. Light modules are drawn and dark
// ones left blank, so the code has its proper colours on a dark terminal. A code 25 modules wide
// has 33 rows with its border and takes 17 lines. Text that cannot be encoded gives an empty
// string, and callers then simply print no QR.
std::string terminalQR(const std::string& text) {
  QRcode* q = QRcode_encodeString8bit(text.c_str(), 0, QR_ECLEVEL_L);
  if (!q) return "";
  const int border = 4;
  const int n = q->width + 2 * border;
  auto dark = [&](int x, int y) {
    x -= border, y -= border;
    // Everything outside the code is light, which forms the quiet border that scanners need.
    if (x < 0 || y < 0 || x >= q->width || y >= q->width) return false;
    // libqrencode keeps the colour in the lowest bit of each byte; the other bits describe the
    // module's role and must be masked off.
    return (q->data[y * q->width + x] & 1) != 0;
  };
  std::string out;
  for (int y = 0; y < n; y += 2) {
    for (int x = 0; x < n; ++x) {
      bool up_light = !dark(x, y);
      // QR widths are odd and the border adds 8, so the last text line has only an upper row. Its
      // lower half stays blank.
      if (y + 1 >= n) {
        out += up_light ? "▀" : " ";
        continue;
      }
      bool low_light = !dark(x, y + 1);
      if (up_light && low_light) out += "█";
      else if (!up_light && !low_light) out += " ";
      else if (up_light) out += "▀";
      else out += "▄";
    }
    out += "\n";
  }
  QRcode_free(q);
  return out;
}

// The image's rows through libpng, which reports a failure by a long jump back here: the
// jump returns at once, this function changes nothing that is read after it, and the row
// buffer belongs to the caller, so no destructor is skipped.
static bool encodeQRPNG(png_structp png, png_infop info, FILE* f, const QRcode* q, int size, int border,
                        png_byte* row) {
  // Has to stand before the first libpng call in this function that can fail, since an error jumps
  // back to this point.
  if (setjmp(png_jmpbuf(png)) != 0) return false;
  const int modules = q->width + 2 * border;
  png_init_io(png, f);
  png_set_IHDR(png, info, size, size, 8, PNG_COLOR_TYPE_GRAY, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  for (int y = 0; y < size; ++y) {
    // Multiplying before dividing spreads the modules over the full 640 pixels without a scale
    // factor. With 33 modules, pixel row 77 gives 3 - 4 = -1, still border, and row 78 gives 4 - 4
    // = 0, the first row of the code.
    int my = y * modules / size - border;
    for (int x = 0; x < size; ++x) {
      int mx = x * modules / size - border;
      bool dark = mx >= 0 && my >= 0 && mx < q->width && my < q->width && (q->data[my * q->width + mx] & 1);
      row[x] = dark ? 0 : 255;
    }
    png_write_row(png, row);
  }
  png_write_end(png, nullptr);
  return true;
}

// Writes the QR as a 640 by 640 grey PNG and returns its path. Each call replaces the previous
// image, so a path from an earlier call then shows the newer code.
base::Result<std::string> writeQRImage(const std::string& text, const std::string& dir) {
  QRcode* q = QRcode_encodeString8bit(text.c_str(), 0, QR_ECLEVEL_M);
  if (!q) return base::Failf("qr: cannot encode");
  const int size = 640, border = 4;
  // The image carries the pairing key: it goes into the private state folder, as a new
  // file that no link or file planted beforehand can redirect.
  const std::string path = base::path_join(dir, "tarn-pair-qr.png");
  (void)base::make_dirs(dir, 0700);
  ::unlink(path.c_str());
  // O_EXCL makes the open fail if the name exists, so the unlink before it is what lets a second
  // run succeed. Mode 0600 keeps the image readable by its owner only.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    QRcode_free(q);
    return base::Fail(base::ErrnoError("open " + path, errno));
  }
  FILE* f = ::fdopen(fd, "wb");
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png ? png_create_info_struct(png) : nullptr;
  std::vector<png_byte> row(size);
  // The checks run left to right, so the encoder is not entered with a null stream or libpng
  // structure. Failures fall through to the shared cleanup below.
  const bool ok = f != nullptr && png != nullptr && info != nullptr && encodeQRPNG(png, info, f, q, size, border, row.data());
  if (png) png_destroy_write_struct(&png, info ? &info : nullptr);
  // Closing flushes the last buffered bytes, so a full disk may show up only here and the result
  // counts towards success. If fdopen failed, no stream owns the descriptor and it is closed
  // directly.
  int rc = f != nullptr ? ::fclose(f) : (::close(fd), -1);
  QRcode_free(q);
  if (!ok || rc != 0) return base::Failf("qr: cannot write {}", path);
  return path;
}

// A terminal on standard output is enough; otherwise the variable must agree. Spaces and case are
// ignored, so " Yes " counts, while "0", an empty value or an unset variable keeps the secrets
// hidden.
bool showPairingSecrets() {
  if (::isatty(1)) return true;
  const char* v = std::getenv("ZVT_SHOW_PAIRING");
  std::string s = base::ascii_lower(base::trim_space(v ? v : ""));
  return s == "1" || s == "on" || s == "yes" || s == "true";
}

namespace {

void print_qr_image(const Config& c, const std::string& pairing, std::ostream& out) {
  auto path = writeQRImage(pairing, state_dir(c));
  // The image is an extra: the pairing string and the terminal QR are already printed, so a
  // failure is passed over in silence.
  if (!path) return;
  out << "QR image saved and opened: " << *path << "\n";
  // The desktop's opener; nothing to wait for. On Linux "open" may be another program
  // (openvt), so only xdg-open is used there.
#ifdef __APPLE__
  const char* const openers[] = {"open"};
#else
  const char* const openers[] = {"xdg-open"};
#endif
  for (const char* opener : openers) {
    if (!base::look_path(opener)) continue;
    base::ProcessSpec invocation;
    invocation.argv = {opener, *path};
    // Null streams keep the opener's own messages out of the pairing output.
    invocation.in = invocation.out = invocation.err = base::Stdio::Null;
    invocation.new_session = true;
    (void)base::Process::start(invocation);
    break;
  }
}

}  // namespace

// Prints the banner at daemon start. Any mode other than "relay" and "both" takes the direct
// branch and returns without contacting the relay. The relay branch settles the advertised address
// first, then asks for a short code while the QR is being printed.
void printStartupPairing(Config& c, const std::string& version, const std::string& key, const std::string& room,
                         const std::string& room_token, const AddressSource& addrs, std::ostream& out,
                         std::ostream& err) {
  const bool show = showPairingSecrets();
  const std::string primary = addrs.primary_ip ? addrs.primary_ip() : "";
  auto header = [&] { out << "\n" << kRule << "   Quorrel · zvt " << version << "\n" << kRule; };
  if (c.Mode != "relay" && c.Mode != "both") {
    DirectPairing d = directPairingString(c, key, primary);
    header();
    if (show) {
      exposure_note(out);
      out << terminalQR(d.pairing) << "  📱 Phone app: Settings → Connections → Add Device → scan the QR above\n";
    } else {
      hidden_note(out, "zvt qr");
    }
    out << "  🌐 Web client (browser on the same network): http://" << d.host << ":" << d.port << "/\n";
    out << commands_line(c, {"qr"}) << "\n" << std::flush;
    // The address is logged with a masked key, so the log alone does not let anyone pair.
    base::vlogf("address: ws://{}:{}{}  key: {}", d.host, d.port, c.Path, maskKey(key));
    return;
  }
  RelayAddress ra = resolveRelayAdvertise(c, addrs, err);
  const std::string pairing = relayPairingString(c, ra, key, room, room_token, primary);
  // Runs on its own thread so that a slow relay does not hold back the header and QR. The URL and
  // the string are copied into the task, which therefore shares nothing with c.
  auto code = std::async(std::launch::async, [url = c.RelayURL, pairing] { return requestPairingCode(url, pairing); });
  header();
  if (show) {
    exposure_note(out);
    out << terminalQR(pairing) << "  📱 Phone app: Settings → Connections → Add Device → scan the QR above\n";
  } else {
    hidden_note(out, "zvt qr   或   zvt code");
  }
  // Waits for the relay, even when the code will not be shown. A failed request does not stop the
  // start: the reader is told to run the command later instead.
  auto pc = code.get();
  if (show) {
    if (pc) {
      // Whole minutes, rounded down: 300 seconds show as 5 and 90 as 1.
      out << "  🔢 Pairing code (type it on the phone): " << displayCode(pc->code) << "   — valid ~" << pc->ttl_sec / 60
          << " min; run  zvt code  for a fresh one\n";
    } else {
      out << "     No camera handy? Run  zvt code  here, then type the 8-digit code on the phone\n";
    }
  }
  if (c.Mode == "both" && !primary.empty()) {
    out << "  🌐 Web client (browser on the same network): http://" << primary << ":" << listen_port(c) << "/\n";
  }
  out << "  ✈️  Works away from home too — encrypted relay is configured automatically\n";
  out << commands_line(c, {"qr", "code"}) << "\n" << std::flush;
  // Rebuilt with key and room token masked, so the log shows the real host, room and options in
  // the same layout without the two secrets.
  std::string masked = relayPairingString(c, ra, maskKey(key), room, maskKey(room_token), primary);
  base::vlogf("pairing string: {}", masked);
  base::vlogf("room={}; key/room-token persisted in {}", room, state_dir(c));
}

void printPermissionsNote(const Config& c, std::ostream& out) {
#ifndef __APPLE__
  // Only macOS asks these questions; elsewhere the note would only mislead.
  (void)c;
  (void)out;
  return;
#endif
  const std::string marker = base::path_join(state_dir(c), ".perms-note-shown");
  // The marker makes the note appear once per state folder. It is written after the note, and a
  // failed write is ignored, so the note then simply appears again at the next start.
  if (::access(marker.c_str(), F_OK) == 0) return;
  out << "  🔐 First run on macOS — the permission prompts you may see, and why:\n"
         "     · \"Local network\"          → lets your phone connect directly over Wi-Fi. Please allow.\n"
         "     · \"Files and Folders\"      → asked only when a project of yours lives in Desktop / Documents / "
         "Downloads.\n"
         "     · \"Background activity\"    → a normal notice for the login service installed by `zvt up`.\n"
         "     · Control Terminal → only when YOU open Terminal from the phone.\n"
         "     Quorrel never asks for Photos, Camera, Microphone or Contacts — any such prompt would be a bug, please "
         "report it.\n\n"
      << std::flush;
  (void)base::write_file_atomic(marker, "1\n", 0644);
}

namespace {

// Room secrets for a relay pairing string: the settings, else the stored ones.
std::pair<std::string, std::string> room_secrets(const Config& c) {
  // Each half is filled on its own, so a room from the settings can be combined with a stored
  // token.
  std::string dir = state_dir(c);
  std::string room = c.Room, rt = c.RoomToken;
  if (room.empty()) {
    if (auto r = security::ensureSecret(dir, "roomid", 18)) room = *r;
  }
  if (rt.empty()) {
    if (auto r = security::ensureSecret(dir, "roomtoken", 18)) rt = *r;
  }
  return {room, rt};
}

}  // namespace

// Prints the pairing string for the current mode, with QR and image or as one JSON line. Returns 2
// for bad flags, 1 when there is no key to pair with and 0 on success.
int QrMain(const std::vector<std::string>& rest) {
  std::string ferr;
  auto parsed = ParseConfig(rest, &ferr);
  if (!parsed) {
    std::cerr << ferr << "qr: bad flags: " << parsed.error().message() << "\n";
    return 2;
  }
  Config c = *parsed;
  // Has to come before the checks below, because it can change the settings that they and the
  // state folder depend on.
  applySavedDaemonConfig(c);
  if (c.Insecure) {
    std::cerr << "qr: -insecure mode has no key to pair with.\n";
    return 1;
  }
  auto key = security::ensureSecret(state_dir(c), "token", 24);
  if (!key) {
    std::cerr << "qr: read key: " << key.error().message() << "\n";
    return 1;
  }
  AddressSource addrs = SystemAddresses();
  if (c.Mode == "relay" || c.Mode == "both") {
    auto [room, rt] = room_secrets(c);
    RelayAddress ra = resolveRelayAdvertise(c, addrs, std::cerr);
    std::string pairing = relayPairingString(c, ra, *key, room, rt, addrs.primary_ip());
    // With JSON, standard output carries just this one line: no QR is drawn and no image opened.
    // Address warnings went to the error stream, so the output still parses.
    if (c.JSON) {
      print_json_line(std::cout, {{"mode", c.Mode}, {"pairing", pairing}});
      return 0;
    }
    std::cout << "Relay pairing string (scan or paste in the app):\n  " << pairing << "\n" << terminalQR(pairing);
    print_qr_image(c, pairing, std::cout);
    std::cout << std::flush;
    return 0;
  }
  DirectPairing d = directPairingString(c, *key, addrs.primary_ip());
  if (c.JSON) {
    print_json_line(std::cout, {{"lanIp", d.host}, {"mode", c.Mode}, {"pairing", d.pairing}});
    return 0;
  }
  std::cout << "Pairing string: " << d.pairing
            << "\nIn the app go to Settings → Connections → Add server by scan, and point it at the QR below:\n"
            << terminalQR(d.pairing);
  print_qr_image(c, d.pairing, std::cout);
  std::cout << std::flush;
  return 0;
}

// Has two outcomes: an eight-digit argument registers that fixed code for this machine's pairing
// string, and without one the relay is asked for a fresh, temporary code. Both need a relay URL,
// since the relay is what turns a code back into the string.
int CodeMain(const std::vector<std::string>& rest) {
  std::string fixed;
  std::vector<std::string> flags;
  for (const auto& a : rest) {
    bool eight = a.size() == 8 && std::all_of(a.begin(), a.end(), [](char ch) { return ch >= '0' && ch <= '9'; });
    // The first argument of exactly eight digits becomes the fixed code wherever it stands.
    // Everything else, including a second such number, goes on to the flag parser in its original
    // order.
    if (eight && fixed.empty()) fixed = a;
    else flags.push_back(a);
  }
  std::string ferr;
  auto parsed = ParseConfig(flags, &ferr);
  if (!parsed) {
    std::cerr << ferr << "code: bad flags: " << parsed.error().message() << "\n";
    return 2;
  }
  Config c = *parsed;
  applySavedDaemonConfig(c);
  if (c.Insecure) {
    std::cerr << "code: -insecure mode has no key to pair with.\n";
    return 1;
  }
  // Applies in direct mode too: a direct pairing string can also be fetched by a temporary code,
  // but the code itself lives at the relay.
  if (c.RelayURL.empty()) {
    std::cerr << "code: a relay server URL is required. Use  --relay-url wss://your-relay  or set KG_RELAY_URL and "
                 "retry.\n";
    return 1;
  }
  auto key = security::ensureSecret(state_dir(c), "token", 24);
  if (!key) {
    std::cerr << "code: read key: " << key.error().message() << "\n";
    return 1;
  }
  AddressSource addrs = SystemAddresses();
  const bool relay_mode = c.Mode == "relay" || c.Mode == "both";
  std::string pairing;
  if (relay_mode) {
    auto [room, rt] = room_secrets(c);
    RelayAddress ra = resolveRelayAdvertise(c, addrs, std::cerr);
    pairing = relayPairingString(c, ra, *key, room, rt, addrs.primary_ip());
  } else {
    pairing = directPairingString(c, *key, addrs.primary_ip()).pairing;
  }
  if (!fixed.empty()) {
    if (!relay_mode) {
      std::cerr << "code: a fixed code needs relay mode (the phone redeems it at the relay); start with -mode both or "
                   "relay.\n";
      return 1;
    }
    if (auto st = pinFixedCode(c.RelayURL, fixed, c.PinSecret, pairing); !st) {
      std::cerr << "code: failed to register the fixed pairing code: " << st.error().message() << "\n";
      return 1;
    }
    std::cout << "Fixed pairing code " << displayCode(fixed)
              << " registered with the relay (never expires). Phone: Settings → Connections → Add Device → enter the "
                 "code.\n"
              << "Tip: the relay forgets it after a restart — let the daemon re-register every 5 minutes:  zvt start "
                 "-pin-code "
              << fixed << " -pin-secret <same secret>\n"
              << std::flush;
    return 0;
  }
  auto pc = requestPairingCode(c.RelayURL, pairing);
  if (!pc) {
    // Under JSON this failure is also reported on standard output, as an object with "error", so a
    // script reads one line either way and tells the cases apart by the exit code 1.
    if (c.JSON) {
      print_json_line(std::cout, {{"error", pc.error().message()}});
    } else {
      std::cerr << "code: cannot reach the relay server: " << pc.error().message() << "\n";
    }
    return 1;
  }
  std::string relay;
  // Shows the address the phone should use, including a public one detected above, rather than the
  // URL dialled from here.
  const std::string& shown = !c.RelayAdvertise.empty() ? c.RelayAdvertise : c.RelayURL;
  std::string src = shown;
  // The scheme is added only so that the text parses; what is printed is host and port without it.
  // Text that still yields no host is shown unchanged.
  if (!c.RelayAdvertise.empty() && src.find("://") == std::string::npos) src = "ws://" + src;
  if (auto r = boost::urls::parse_uri_reference(src); r && !r->encoded_host().empty()) {
    relay = std::string(r->encoded_host_and_port());
  } else {
    relay = shown;
  }
  if (c.JSON) {
    print_json_line(std::cout, {{"code", pc->code}, {"relay", relay}}, {{"ttlSec", pc->ttl_sec}});
    return 0;
  }
  std::cout << "Pairing code: " << displayCode(pc->code) << "\n"
            << "Valid for about " << pc->ttl_sec / 60
            << " minutes. On the phone go to Settings → Connections → Add device → Enter pairing code to connect.\n"
            << "(relay: " << relay << " — enter this in the Relay field on the phone's Add Device page)\n"
            << std::flush;
  return 0;
}

}  // namespace zvt::cli
