#include "server/egress/nodeimport/importer.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/base64.hpp"

namespace zvt::egress::nodeimport {
namespace {

const std::string kUUID = "b831381d-6324-4d53-ad4f-8cda48b30811";
const std::string kPBK = "Z84J2IelR9ch3k8VtlVhhs5ycBUlXA7wHBWcBrjqnAw";

std::string vless(const std::string& host, const std::string& name = "") {
  return "vless://" + kUUID + "@" + host + ":443?security=tls&sni=" + host + (name.empty() ? "" : "#" + name);
}

// Items as "name|scheme://addr", skips as "name/kind/what", subscriptions as written.
std::vector<std::string> summary(const ImportResult& r) {
  std::vector<std::string> out;
  for (const auto& i : r.items) out.push_back(i.Name + "|" + i.Up.String());
  for (const auto& s : r.skips) out.push_back(s.Name + "/" + s.Kind + "/" + s.What);
  for (const auto& s : r.subs) out.push_back("sub " + s);
  return out;
}

std::string urlSafeRaw(std::string b64) {
  for (char& c : b64) c = c == '+' ? '-' : c == '/' ? '_' : c;
  while (b64.ends_with('=')) b64.pop_back();
  return b64;
}

TEST(ParseImport, Texts) {
  const std::string three = vless("a.example.test") + "\n" + vless("b.example.test") + "\n" + vless("c.example.test");
  const std::string ss_bare = "ss://" + base::base64_encode("aes-256-gcm:pa55w0rd") + "@ss.example.test:8388";
  const std::string ss_user = ss_bare + "#one";
  const std::string ss_whole = "ss://" + base::base64_encode("aes-256-gcm:pa55w0rd@ss.example.test:8388") + "#two";
  const std::vector<std::string> abc = {"VLESS a.example.test:443|vless://a.example.test:443",
                                        "VLESS b.example.test:443|vless://b.example.test:443",
                                        "VLESS c.example.test:443|vless://c.example.test:443"};
  struct Case {
    const char* name;
    std::string in;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"lines", three, abc},
      {"one line", vless("a.example.test") + " " + vless("b.example.test") + "\t" + vless("c.example.test"), abc},
      {"byte-order mark and CRLF", "\xEF\xBB\xBF" + vless("a.example.test") + "\r\n\r\n" + vless("b.example.test") +
                                       "\r" + vless("c.example.test"),
       abc},
      {"base64 body", base::base64_encode(three), abc},
      {"base64 body, URL-safe, unpadded, wrapped", [&] {
         std::string b = urlSafeRaw(base::base64_encode(three + "\n"));
         return b.substr(0, 40) + "\n" + b.substr(40);
       }(),
       abc},
      {"base64 twice", base::base64_encode(base::base64_encode("a\n" + three)), {"/unknown/"}},
      {"word before one link", "see " + vless("a.example.test"), {"see vless/proto/see vless"}},
      {"word before two links", "see " + vless("a.example.test") + " " + vless("b.example.test"),
       {abc[0], abc[1], "/unknown/"}},
      {"prose line", "just words", {"/unknown/"}},
      {"clash", vless("a.example.test") + "\n  proxies:  \n  - name: x", {"Clash/clash/"}},
      {"unknown scheme", "hy2://pw@h.example.test:443#Fast", {"Fast/proto/hy2"}},
      {"unknown scheme unnamed", "TUIC://x@h:1", {"tuic/proto/tuic"}},
      {"subscriptions", "https://sub.example.test/s?token=1 http://sub.example.test/?x=1 https://s.example.test/path",
       {"sub https://sub.example.test/s?token=1", "sub http://sub.example.test/?x=1", "sub https://s.example.test/path"}},
      {"https proxy with name", "https://u:p@proxy.example.test:8443/#Office%20proxy",
       {"Office proxy|https://proxy.example.test:8443"}},
      {"http proxy unnamed", "http://10.0.0.2:3128", {"http://10.0.0.2:3128|http://10.0.0.2:3128"}},
      {"http proxy without port", "http://proxy.example.test", {"http proxy.example.test/bad/"}},
      {"http without host", "http:///", {"http:///bad/"}},
      {"socks", "socks5://u:p@127.0.0.1:1080#Home socks://" + base::base64_encode("u2:p2") + "@[::1]:1081",
       {"Home|socks5://127.0.0.1:1080", "socks5://[::1]:1081|socks5://[::1]:1081"}},
      {"socks without port", "socks5h://h.example.test", {"SOCKS/bad/"}},
      {"socks bad port", "socks://h.example.test:0", {"SOCKS h.example.test:0/bad/"}},
      {"ss same node twice", ss_user + "\n" + ss_whole, {"one|ss://ss.example.test:8388", "two/dup/"}},
      {"ss plugin escaped", ss_bare + "/?plugin=obfs-local%3Bobfs%3Dhttp#one", {"one/option/plugin obfs-local"}},
      {"ss plugin raw semicolon", ss_bare + "?plugin=obfs-local;obfs=http#one", {"one|ss://ss.example.test:8388"}},
      {"ss cipher", "ss://" + base::base64_encode("rc4-md5:pw") + "@h.example.test:1#old", {"old/cipher/rc4-md5"}},
      {"same link, other name", vless("a.example.test", "A") + "\n" + vless("a.example.test", "B"),
       {"A|vless://a.example.test:443", "B/dup/"}},
      {"vless kcp", "vless://" + kUUID + "@h.example.test:443?security=tls&type=kcp#K", {"K/net/kcp"}},
      {"vless header", "vless://" + kUUID + "@h.example.test:443?security=tls&headerType=HTTP#H", {"H/option/header http"}},
      {"vless xtls", "vless://" + kUUID + "@h.example.test:443?security=xtls#X", {"X/flow/xtls"}},
      {"vless xtls 1", "vless://" + kUUID + "@h.example.test:443?security=tls&xtls=1#X", {"X/flow/xtls-rprx-direct"}},
      {"vless xhttp extra", "vless://" + kUUID + "@h.example.test:443?security=tls&type=xhttp&extra=%7B%7D#E",
       {"E/option/xhttp extra"}},
      {"vless encryption", "vless://" + kUUID + "@h.example.test:443?security=tls&encryption=mlkem#E",
       {"E/option/encryption mlkem"}},
      {"vless plain to a public host", "vless://" + kUUID + "@h.example.test:443", {"VLESS h.example.test:443/plain/"}},
      {"vless no id", "vless://not-an-id@h.example.test:443?security=tls", {"VLESS h.example.test:443/creds/"}},
      {"vless no user part", "vless://h.example.test:443?security=tls", {"VLESS/bad/"}},
      {"vless remarks", "vless://" + kUUID + "@h.example.test:443?security=tls&remarks=Tokyo",
       {"Tokyo|vless://h.example.test:443"}},
      {"vless base64 body", "vless://" + base::base64_encode("auto:" + kUUID + "@h.example.test:443") + "?security=tls",
       {"VLESS h.example.test:443|vless://h.example.test:443"}},
      {"vmess alterId", "vmess://" + kUUID + "@h.example.test:443?security=tls&alterId=64#V", {"V/alterid/"}},
      {"vmess json not an object", "vmess://" + base::base64_encode("{\"ps\":") + "#J", {"J/bad/"}},
      {"trojan", "trojan://secret@t.example.test:443#T", {"T|trojan://t.example.test:443"}},
      {"trojan no password", "trojan://t.example.test:443", {"Trojan/bad/"}},
      {"bad port", "vless://" + kUUID + "@h.example.test:99999?security=tls#P", {"P/bad/"}},
      {"name with line break", vless("a.example.test", "one%0Atwo"), {"one two|vless://a.example.test:443"}},
      {"empty", " \n\t ", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(summary(ParseImport(c.in)), c.want) << c.name;
  }
}

TEST(ParseImport, NodeFields) {
  struct Case {
    const char* name;
    std::string in;
    Node want;
    bool insecure;
  };
  auto vmessJSON = [](const std::string& obj) { return "vmess://" + base::base64_encode(obj); };
  const Case cases[] = {
      {"vless reality",
       "vless://" + kUUID + "@r.example.test:443?security=reality&pbk=" + kPBK +
           "&sid=6ba85179&sni=www.example.test&fp=chrome&flow=xtls-rprx-vision&spx=%2F",
       Node{.Proto = "vless", .Server = "r.example.test", .Port = 443, .ID = kUUID, .Flow = "xtls-rprx-vision",
            .Net = "tcp", .Security = "reality", .SNI = "www.example.test", .FP = "chrome", .PBK = kPBK,
            .SID = "6ba85179", .SpiderX = "/"},
       false},
      {"vless tls with a key is reality",
       "vless://" + kUUID + "@r.example.test:443?security=tls&pbk=" + kPBK + "&sid=ab&sni=s.example.test",
       Node{.Proto = "vless", .Server = "r.example.test", .Port = 443, .ID = kUUID, .Net = "tcp",
            .Security = "reality", .SNI = "s.example.test", .PBK = kPBK, .SID = "ab"},
       false},
      {"vless ws over v6", "vless://" + kUUID + "@[2001:db8::1]:8443?type=websocket&security=tls&path=%2Fws&host=cdn.example.test&alpn=h2,http/1.1",
       Node{.Proto = "vless", .Server = "2001:db8::1", .Port = 8443, .ID = kUUID, .Net = "ws", .Path = "/ws",
            .HostHdr = "cdn.example.test", .Security = "tls", .ALPN = "h2,http/1.1"},
       false},
      {"vless grpc service from path", "vless://" + kUUID + "@g.example.test:443?type=gun&security=tls&path=%2Fsvc",
       Node{.Proto = "vless", .Server = "g.example.test", .Port = 443, .ID = kUUID, .Net = "grpc",
            .Service = "svc", .Security = "tls"},
       false},
      {"trojan gets tls and reports insecure", "trojan://pw@t.example.test:443?allowInsecure=1&sni=x.example.test",
       Node{.Proto = "trojan", .Server = "t.example.test", .Port = 443, .Pass = "pw", .Net = "tcp",
            .Security = "tls", .SNI = "x.example.test"},
       true},
      {"vmess url form", "vmess://" + kUUID + "@m.example.test:443?security=tls&encryption=aes-128-gcm&type=ws&path=%2Fp",
       Node{.Proto = "vmess", .Server = "m.example.test", .Port = 443, .ID = kUUID, .Method = "aes-128-gcm",
            .Net = "ws", .Path = "/p", .Security = "tls"},
       false},
      {"vmess url form, base64 body", "vmess://" + base::base64_encode("aes-128-gcm:" + kUUID + "@m.example.test:443") + "?security=tls",
       Node{.Proto = "vmess", .Server = "m.example.test", .Port = 443, .ID = kUUID, .Method = "aes-128-gcm",
            .Net = "tcp", .Security = "tls"},
       false},
      {"sing-box grpc with alpn list",
       R"({"type":"vless","server":"g.example.test","server_port":443,"uuid":")" + kUUID +
           R"(","tls":{"enabled":true,"server_name":"s.example.test","alpn":["h2","http/1.1"]},"transport":{"type":"grpc","service_name":"svc"}})",
       Node{.Proto = "vless", .Server = "g.example.test", .Port = 443, .ID = kUUID, .Net = "grpc", .Service = "svc",
            .Security = "tls", .SNI = "s.example.test", .ALPN = "h2,http/1.1"},
       false},
      {"rocket vless, password is the id",
       R"([{"type":"vless","host":"v.example.test","port":443,"password":")" + kUUID +
           R"(","tls":1,"peer":"p.example.test","obfs":"grpc","path":"/svc","allowInsecure":"1"}])",
       Node{.Proto = "vless", .Server = "v.example.test", .Port = 443, .ID = kUUID, .Net = "grpc", .Service = "svc",
            .Security = "tls", .SNI = "p.example.test"},
       true},
      {"vmess json grpc multi",
       vmessJSON(R"({"v":"2","ps":"G","add":"m.example.test","port":"443","id":")" + kUUID +
                 R"(","aid":0,"net":"grpc","path":"svc","type":"multi","tls":"TLS","sni":"s.example.test"})"),
       Node{.Proto = "vmess", .Server = "m.example.test", .Port = 443, .ID = kUUID, .Method = "auto", .Net = "grpc",
            .Service = "svc", .Mode = "multi", .Security = "tls", .SNI = "s.example.test"},
       false},
      {"vmess json ws, numbers, skip-cert-verify",
       vmessJSON(R"({"add":"m.example.test","port":8443,"id":")" + kUUID +
                 R"(","aid":"0","scy":"chacha20-poly1305","net":"ws","path":"/w","host":"h.example.test","tls":"tls","peer":"p.example.test","skip-cert-verify":true})"),
       Node{.Proto = "vmess", .Server = "m.example.test", .Port = 8443, .ID = kUUID, .Method = "chacha20-poly1305",
            .Net = "ws", .Path = "/w", .HostHdr = "h.example.test", .Security = "tls", .SNI = "p.example.test"},
       true},
  };
  for (const auto& c : cases) {
    auto r = ParseImport(c.in);
    ASSERT_EQ(r.items.size(), 1u) << c.name << ": " << ::testing::PrintToString(summary(r));
    EXPECT_EQ(r.items[0].Up.Node, c.want) << c.name << ": " << node_json(r.items[0].Up.Node);
    EXPECT_EQ(r.items[0].Insecure, c.insecure) << c.name;
    EXPECT_TRUE(r.items[0].Up.Check()) << c.name;
  }
}

TEST(ParseImport, Limits) {
  std::string text;
  for (int i = 0; i < 201; ++i) text += vless("n" + std::to_string(i) + ".example.test") + "\n";
  text += "words\n";
  auto r = ParseImport(text);
  EXPECT_EQ(r.items.size(), kMaxItems);
  ASSERT_EQ(r.skips.size(), 2u);
  EXPECT_EQ(r.skips[0].Kind, "limit");
  EXPECT_EQ(r.skips[0].Name, "VLESS n200.example.test:443");
  EXPECT_EQ(r.skips[1].Kind, "unknown");

  // Prose gives one skip a word; at most kMaxSkips are kept, and a link after them still counts.
  std::string prose;
  for (int i = 0; i < 5000; ++i) prose += "word" + std::to_string(i) + (i % 10 == 9 ? "\n" : " ");
  r = ParseImport(prose + vless("late.example.test") + "\n");
  EXPECT_EQ(r.skips.size(), kMaxSkips);
  EXPECT_EQ(r.items.size(), 1u);

  // 70 code points of three bytes each: cut at a code point, never inside one.
  std::string long_name;
  for (int i = 0; i < 70; ++i) long_name += "\u540d";
  r = ParseImport(vless("a.example.test", long_name));
  ASSERT_EQ(r.items.size(), 1u);
  std::string want;
  for (int i = 0; i < 60; ++i) want += "\u540d";
  EXPECT_EQ(r.items[0].Name, want + "\u2026");
  EXPECT_EQ(clipName(r.items[0].Name), r.items[0].Name);
}

TEST(ParseImport, Pieces) {
  EXPECT_EQ(splitLinks("  ab://x  cd://y c ef://z"), (std::vector<std::string>{"ab://x", "cd://y c", "ef://z"}));
  EXPECT_EQ(splitLinks("pre ab://x cd://y"), (std::vector<std::string>{"pre", "ab://x", "cd://y"}));
  // A scheme is 2 to 16 characters; "x://" and a 17-character one start nothing.
  EXPECT_EQ(splitLinks("x://a y://b"), (std::vector<std::string>{"x://a y://b"}));
  EXPECT_EQ(splitLinks("abcdefghijklmnopq://a ab://b"), (std::vector<std::string>{"abcdefghijklmnopq://a ab://b"}));
  EXPECT_EQ(splitLinks("   "), (std::vector<std::string>{}));

  std::string out;
  for (const char* in : {"aGk/Pz4=", "aGk/Pz4", "aGk_Pz4=", "aGk_Pz4"}) {
    ASSERT_TRUE(decodeB64(in, out)) << in;
    EXPECT_EQ(out, "hi?\?>") << in;
  }
  for (const char* in : {"", "a", "aGk/Pz4==", "aG=k", "not base64!"}) EXPECT_FALSE(decodeB64(in, out)) << in;

  for (const char* t : {"1", " TRUE ", "yes", "on", "tls"}) EXPECT_TRUE(truthy(t)) << t;
  for (const char* t : {"", "0", "false", "no", "2"}) EXPECT_FALSE(truthy(t)) << t;

  EXPECT_TRUE(looksClash("port: 7890\n  proxies:\r\n"));
  EXPECT_FALSE(looksClash("proxies: []"));
}

TEST(ParseImport, JsonDocuments) {
  const std::string reality = R"({"type":"vless","tag":"R","server":"r.example.test","server_port":443,"uuid":")" +
                              kUUID + R"(","flow":"xtls-rprx-vision","tls":{"enabled":true,"server_name":"www.example.test","utls":{"enabled":true,"fingerprint":"chrome"},"reality":{"enabled":true,"public_key":")" +
                              kPBK + R"(","short_id":"6ba8"}}})";
  struct Case {
    const char* name;
    std::string in;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"sing-box config",
       R"({"log":{},"outbounds":[)" + reality +
           R"(,{"type":"direct","tag":"d"},{"type":"block","tag":"b"},{"type":"dns","tag":"n"},{"type":"selector","tag":"s","outbounds":["R"]}]})",
       {"R|vless://r.example.test:443"}},
      {"sing-box ech", R"({"type":"vless","server":"e.example.test","server_port":443,"uuid":")" + kUUID +
                           R"(","tls":{"enabled":true,"ech":{"enabled":true}}})",
       {"vless e.example.test:443/option/ech"}},
      {"sing-box vmess http transport", R"([{"type":"vmess","tag":"H","server":"m.example.test","server_port":"443","uuid":")" +
                                           kUUID + R"(","transport":{"type":"http"}}])",
       {"H/net/http"}},
      {"sing-box proxies", R"({"outbounds":[{"type":"http","server":"p.example.test","server_port":8080,"tls":{"enabled":true}},{"type":"socks","tag":"S","server":"127.0.0.1","server_port":1080,"username":"u","password":"p"},{"type":"hysteria2","server":"h.example.test","server_port":443},{"type":"http","server":"p.example.test"}]})",
       {"https://p.example.test:8080|https://p.example.test:8080", "S|socks5://127.0.0.1:1080",
        "hysteria2 h.example.test:443/proto/hysteria2", "http p.example.test:0/bad/"}},
      {"sing-box shadowsocks plugin", R"({"type":"shadowsocks","server":"s.example.test","server_port":8388,"method":"aes-256-gcm","password":"p","plugin":"Obfs-Local"})",
       {"SS s.example.test:8388/option/plugin Obfs-Local"}},
      {"xray config", R"({"inbounds":[{"protocol":"socks"}],"outbounds":[{"protocol":"vless","tag":"proxy","settings":{}},{"protocol":"freedom","tag":"direct"},{"protocol":"blackhole"}]})",
       {"proxy/unknown/xray json", "direct/unknown/xray json", "Xray/unknown/xray json"}},
      {"rocket list", R"([{"type":"VMess","title":"M","host":"m.example.test","port":443,"password":")" + kUUID +
                          R"(","tls":true,"obfs":"websocket","obfsParam":"cdn.example.test","path":"/w"},{"type":"socks5","host":"[::1]","port":"1080"},{"type":"wireguard","host":"w.example.test","port":51820},{"type":"ss","title":"P","host":"s.example.test","port":8388,"method":"aes-256-gcm","password":"p","plugin":"Obfs-Local;obfs=http"},{"type":"trojan","host":"t.example.test","port":443,"password":"p","chain":"x"},{"type":"trojan","host":"t.example.test","port":443,"password":"p","ech":"1"}])",
       {"M|vmess://m.example.test:443", "socks5://[::1]:1080|socks5://[::1]:1080", "wireguard w.example.test:51820/proto/wireguard",
        "P/option/plugin obfs-local;obfs=http", "trojan t.example.test:443/option/chain",
        "trojan t.example.test:443/option/ech"}},
      {"array of strings", R"(["a","b"])", {}},
      {"no known keys", R"({"a":1})", {}},
      {"malformed json read as lines", "{\"a\":\n" + vless("a.example.test"), {"VLESS a.example.test:443|vless://a.example.test:443", "/unknown/"}},
      {"too deep", std::string(40, '[') + std::string(40, ']'), {"/unknown/"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(summary(ParseImport(c.in)), c.want) << c.name;
  }

  auto r = ParseImport("{\"outbounds\":[" + reality + "]}");
  ASSERT_EQ(r.items.size(), 1u);
  const Node& n = r.items[0].Up.Node;
  EXPECT_EQ(n.Security, "reality");
  EXPECT_EQ(n.SNI, "www.example.test");
  EXPECT_EQ(n.FP, "chrome");
  EXPECT_EQ(n.PBK, kPBK);
  EXPECT_EQ(n.SID, "6ba8");
  EXPECT_FALSE(r.items[0].Insecure);

  r = ParseImport(R"([{"type":"vmess","host":"m.example.test","port":"443","password":")" + kUUID +
                  R"(","tls":"1","obfs":"websocket","obfsParam":"cdn.example.test"}])");
  ASSERT_EQ(r.items.size(), 1u);
  EXPECT_EQ(r.items[0].Up.Node.Method, "auto");
  EXPECT_EQ(r.items[0].Up.Node.Net, "ws");
  EXPECT_EQ(r.items[0].Up.Node.HostHdr, "cdn.example.test");
  EXPECT_EQ(r.items[0].Up.Node.Security, "tls");

  // A port written as a number or as a string of digits gives the same node; insecure is reported.
  auto a = ParseImport(R"({"type":"trojan","server":"t.example.test","server_port":443,"password":"p","tls":{"enabled":true,"insecure":true}})");
  auto b = ParseImport(R"({"type":"trojan","server":"t.example.test","server_port":"443","password":"p","tls":{"enabled":true,"insecure":true}})");
  ASSERT_EQ(a.items.size(), 1u);
  ASSERT_EQ(b.items.size(), 1u);
  EXPECT_EQ(a.items[0].Up, b.items[0].Up);
  EXPECT_TRUE(a.items[0].Insecure);
}

}  // namespace
}  // namespace zvt::egress::nodeimport
