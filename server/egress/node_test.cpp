#include "server/egress/node.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace zvt::egress {
namespace {

const char* kUUID = "b831381d-6324-4d53-ad4f-8cda48b30811";
const std::string kPBK = "Z84J2IelR9ch3k8VtlVhhs5ycBUlXA7wHBWcBrjqnAw";  // 43 characters

Node vless_reality() {
  return Node{.Proto = "vless", .Server = "n.example.test", .Port = 443, .ID = kUUID, .Flow = "xtls-rprx-vision",
              .Net = "tcp", .Security = "reality", .SNI = "www.example.test", .PBK = kPBK, .SID = "6ba85179e30d4fc2",
              .SpiderX = "/"};
}

std::string check(const Node& n) {
  auto st = n.Check();
  return st ? "" : st.error().message();
}

TEST(Node, Normalize) {
  struct Case {
    const char* name;
    Node in;
    std::function<void(const Node&)> want;
  };
  const Case cases[] = {
      {"transport aliases", Node{.Proto = " VMess ", .Net = "WebSocket "},
       [](const Node& n) {
         EXPECT_EQ(n.Proto, "vmess");
         EXPECT_EQ(n.Net, "ws");
         EXPECT_EQ(n.Method, "auto");
       }},
      {"splithttp", Node{.Net = "splithttp"}, [](const Node& n) { EXPECT_EQ(n.Net, "xhttp"); }},
      {"gun", Node{.Net = "gun", .Mode = "gun"}, [](const Node& n) {
         EXPECT_EQ(n.Net, "grpc");
         EXPECT_EQ(n.Mode, "");
       }},
      {"raw", Node{.Net = "raw"}, [](const Node& n) { EXPECT_EQ(n.Net, "tcp"); }},
      {"quic stays", Node{.Net = "quic"}, [](const Node& n) { EXPECT_EQ(n.Net, "quic"); }},
      {"security off", Node{.Security = "false", .SNI = "s", .ALPN = "h2", .FP = "chrome"},
       [](const Node& n) {
         EXPECT_EQ(n.Security, "none");
         EXPECT_EQ(n.SNI + n.ALPN + n.FP, "");
       }},
      {"tls with a key is reality", Node{.Security = "TLS", .PBK = "k"}, [](const Node& n) { EXPECT_EQ(n.Security, "reality"); }},
      {"trojan without tls", Node{.Proto = "trojan", .ID = "x", .Security = "none", .SNI = "s"},
       [](const Node& n) {
         EXPECT_EQ(n.Security, "tls");
         EXPECT_EQ(n.SNI, "");
         EXPECT_EQ(n.ID, "");
       }},
      {"brackets and lists", Node{.Server = " [2001:db8::1] ", .Security = "tls", .ALPN = " h2; ,http/1.1  ,", .FP = "Chrome"},
       [](const Node& n) {
         EXPECT_EQ(n.Server, "2001:db8::1");
         EXPECT_EQ(n.ALPN, "h2,http/1.1");
         EXPECT_EQ(n.FP, "chrome");
       }},
      {"unknown fingerprint", Node{.Security = "tls", .FP = "netscape"}, [](const Node& n) { EXPECT_EQ(n.FP, ""); }},
      {"shadowsocks", Node{.Proto = "ss", .ID = "x", .Net = "ws", .Path = "/p", .Security = "tls", .SNI = "s"},
       [](const Node& n) {
         EXPECT_EQ(n.Net, "tcp");
         EXPECT_EQ(n.Security, "none");
         EXPECT_EQ(n.ID + n.Path + n.SNI, "");
       }},
      {"vmess keeps alterId", Node{.Proto = "vmess", .AlterID = 64}, [](const Node& n) { EXPECT_EQ(n.AlterID, 64); }},
      {"tcp drops path", Node{.Net = "tcp", .Path = "/p", .HostHdr = "h", .Service = "s"},
       [](const Node& n) { EXPECT_EQ(n.Path + n.HostHdr + n.Service, ""); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.want(c.in.Normalize());
  }
  Node n = vless_reality();
  EXPECT_EQ(n.Normalize(), n);  // already canonical
}

TEST(Node, Check) {
  struct Case {
    const char* name;
    std::function<void(Node&)> edit;
    const char* err;
  };
  const Case cases[] = {
      {"valid", [](Node&) {}, ""},
      {"protocol", [](Node& n) { n.Proto = "wireguard"; }, "unsupported node type"},
      {"server with @", [](Node& n) { n.Server = "a@b"; }, "bad node"},
      {"server of 254 bytes", [](Node& n) { n.Server = std::string(254, 'a'); }, "bad node"},
      {"port 0", [](Node& n) { n.Port = 0; }, "bad node"},
      {"port 65536", [](Node& n) { n.Port = 65536; }, "bad node"},
      {"transport", [](Node& n) { n.Net = "quic"; }, "unsupported transport"},
      {"1025-byte id", [](Node& n) { n.ID = std::string(1025, 'a'); }, "bad node"},
      {"line feed in path", [](Node& n) { n.Path = "/a\nb"; }, "bad node"},
      {"1024-byte spider path", [](Node& n) { n.SpiderX = std::string(1024, 'a'); }, ""},
      {"no uuid", [](Node& n) { n.ID = "nope"; }, "node credentials missing"},
      {"vision over ws", [](Node& n) { n.Net = "ws"; }, "unsupported flow"},
      {"vision without tls", [](Node& n) { n.Security = "none", n.PBK = n.SID = n.SNI = ""; }, "unsupported flow"},
      {"42-character key", [](Node& n) { n.PBK.pop_back(); }, "bad node"},
      {"odd short id", [](Node& n) { n.SID = "abc"; }, "bad node"},
      {"18-digit short id", [](Node& n) { n.SID = "0123456789abcdef01"; }, "bad node"},
      {"empty short id", [](Node& n) { n.SID = ""; }, ""},
      {"reality without sni", [](Node& n) { n.SNI = ""; }, "bad node"},
      {"xhttp stream-one", [](Node& n) { n.Flow = "", n.Net = "xhttp", n.Mode = "stream-one"; }, ""},
      {"xhttp fast", [](Node& n) { n.Flow = "", n.Net = "xhttp", n.Mode = "fast"; }, "unsupported transport"},
      {"grpc multi", [](Node& n) { n.Flow = "", n.Net = "grpc", n.Mode = "multi"; }, ""},
      {"grpc other", [](Node& n) { n.Flow = "", n.Net = "grpc", n.Mode = "auto"; }, "unsupported transport"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Node n = vless_reality();
    c.edit(n);
    EXPECT_EQ(check(n), c.err);
  }

  // Plain VLESS only to hosts of this computer or its network.
  Node plain{.Proto = "vless", .Port = 80, .ID = kUUID, .Net = "tcp", .Security = "none"};
  for (const char* host : {"192.168.1.10", "10.0.0.5", "localhost", "172.16.0.1", "fd00::1", "fe80::1", "169.254.1.1"}) {
    plain.Server = host;
    EXPECT_EQ(check(plain), "") << host;
  }
  for (const char* host : {"8.8.8.8", "172.32.0.1", "lan.example.test", "2001:db8::1"}) {
    plain.Server = host;
    EXPECT_EQ(check(plain), "unencrypted node") << host;
  }
  Node trojan{.Proto = "trojan", .Server = "192.168.1.10", .Port = 443, .Pass = "pw", .Net = "tcp", .Security = "none"};
  EXPECT_EQ(check(trojan), "unencrypted node");
  trojan.Pass = "";
  EXPECT_EQ(check(trojan), "node credentials missing");
  Node vmess{.Proto = "vmess", .Server = "v.example.test", .Port = 1, .ID = kUUID, .Method = "auto", .AlterID = 64,
             .Net = "ws", .Security = "none"};
  EXPECT_EQ(check(vmess), "legacy vmess (alterId) not supported");
  vmess.AlterID = 0;
  EXPECT_EQ(check(vmess), "");
  vmess.Method = "rc4";
  EXPECT_EQ(check(vmess), "unsupported cipher");
  Node ss{.Proto = "ss", .Server = "s.example.test", .Port = 8388, .Pass = "pw", .Method = "aes-256-cfb", .Net = "tcp",
          .Security = "none"};
  EXPECT_EQ(check(ss), "unsupported cipher");
  ss.Method = "2022-blake3-aes-256-gcm";
  EXPECT_EQ(check(ss), "");
  auto st = Node{}.Check();
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().is(ErrNodeType));
}

TEST(Node, Label) {
  const std::pair<Node, const char*> cases[] = {
      {vless_reality(), "VLESS · REALITY · Vision"},
      {Node{.Proto = "vmess", .Net = "ws", .Security = "tls"}, "VMess · WS · TLS"},
      {Node{.Proto = "trojan", .Net = "grpc", .Security = "tls"}, "Trojan · gRPC"},
      {Node{.Proto = "ss", .Net = "tcp", .Security = "none"}, "Shadowsocks"},
      {Node{.Proto = "vless", .Net = "httpupgrade", .Security = "none"}, "VLESS · HTTPUpgrade"},
  };
  for (const auto& [n, want] : cases) EXPECT_EQ(n.Label(), want);
}

TEST(Node, XrayConfigGolden) {
  std::string want =
      R"({"inbounds":[{"listen":"127.0.0.1","port":10808,"protocol":"socks","settings":{"accounts":[{"pass":"p1","user":"u1"}],"auth":"password","udp":false},"tag":"in"}],)"
      R"("log":{"access":"none","dnsLog":false,"loglevel":"info"},)"
      R"("outbounds":[{"protocol":"vless","settings":{"vnext":[{"address":"n.example.test","port":443,"users":[{"encryption":"none","flow":"xtls-rprx-vision","id":"b831381d-6324-4d53-ad4f-8cda48b30811"}]}]},)"
      R"("streamSettings":{"network":"tcp","realitySettings":{"fingerprint":"chrome","publicKey":")" +
      kPBK + R"(","serverName":"www.example.test","shortId":"6ba85179e30d4fc2","spiderX":"/"},"security":"reality"},"tag":"node"}]})";
  EXPECT_EQ(xrayConfig(10808, "u1", "p1", "", vless_reality()), want);
  std::string bound = xrayConfig(10808, "u1", "p1", "192.168.1.5", vless_reality());
  EXPECT_NE(bound.find(R"("protocol":"vless","sendThrough":"192.168.1.5","settings")"), std::string::npos) << bound;
}

TEST(Node, OutboundObjects) {
  struct Case {
    Node n;
    const char* want;
  };
  const Case cases[] = {
      {Node{.Proto = "ss", .Server = "s", .Port = 1, .Pass = "pw", .Method = "aes-128-gcm", .Net = "tcp", .Security = "none"},
       R"({"protocol":"shadowsocks","settings":{"servers":[{"address":"s","method":"aes-128-gcm","password":"pw","port":1}]},"tag":"node"})"},
      {Node{.Proto = "vmess", .Server = "v", .Port = 2, .ID = "id", .Method = "auto", .Net = "ws", .Security = "tls"},
       R"({"protocol":"vmess","settings":{"vnext":[{"address":"v","port":2,"users":[{"alterId":0,"id":"id","security":"auto"}]}]},"streamSettings":{"network":"ws","security":"tls","tlsSettings":{"fingerprint":"chrome"},"wsSettings":{"host":"","path":"/"}},"tag":"node"})"},
      {Node{.Proto = "trojan", .Server = "t", .Port = 3, .Pass = "pw", .Net = "grpc", .Service = "svc", .Mode = "multi",
            .Security = "tls", .SNI = "sni", .ALPN = "h2,http/1.1", .FP = "firefox"},
       R"({"protocol":"trojan","settings":{"servers":[{"address":"t","password":"pw","port":3}]},"streamSettings":{"grpcSettings":{"multiMode":true,"serviceName":"svc"},"network":"grpc","security":"tls","tlsSettings":{"alpn":["h2","http/1.1"],"fingerprint":"firefox","serverName":"sni"}},"tag":"node"})"},
      {Node{.Proto = "vless", .Server = "x", .Port = 4, .ID = "id", .Net = "xhttp", .Path = "up", .HostHdr = "h",
            .Mode = "stream-one", .Security = "none"},
       R"({"protocol":"vless","settings":{"vnext":[{"address":"x","port":4,"users":[{"encryption":"none","flow":"","id":"id"}]}]},"streamSettings":{"network":"xhttp","security":"none","xhttpSettings":{"host":"h","mode":"stream-one","path":"/up"}},"tag":"node"})"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.n.outbound(), c.want);
}

TEST(Node, JsonOmitsEmptyFields) {
  Node n{.Proto = "trojan", .Server = "t", .Pass = "pw", .Security = "tls"};
  EXPECT_EQ(node_json(n), R"({"proto":"trojan","server":"t","port":0,"pass":"pw","security":"tls"})");
  EXPECT_EQ(node_json(vless_reality()),
            R"({"proto":"vless","server":"n.example.test","port":443,"id":"b831381d-6324-4d53-ad4f-8cda48b30811","flow":"xtls-rprx-vision","net":"tcp","security":"reality","sni":"www.example.test","pbk":")" +
                kPBK + R"(","sid":"6ba85179e30d4fc2","spx":"/"})");
}

TEST(Node, JsonReadsBack) {
  Node n = vless_reality();
  n.AlterID = 3;
  auto back = parse_node_json(node_json(n));
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, n);
  auto loose = parse_node_json(R"({"PROTO":"ss","Port":8388.0,"extra":[1],"pass":null})");
  ASSERT_TRUE(loose);
  EXPECT_EQ(loose->Proto, "ss");
  EXPECT_EQ(loose->Port, 8388);
  for (const char* bad : {R"({"port":"443"})", R"({"server":1})", "[]", "{"}) EXPECT_FALSE(parse_node_json(bad)) << bad;
}

TEST(Node, SplitListAndAtoiLoose) {
  EXPECT_EQ(splitList(" h2 ;;, http/1.1\u3000h3 "), (std::vector<std::string>{"h2", "http/1.1", "h3"}));
  EXPECT_TRUE(splitList(" , ; ").empty());
  const std::pair<const char*, int64_t> nums[] = {{" 443 ", 443}, {"-1", -1}, {"4x", 0}, {"", 0}, {"99999999999999999999", 0}};
  for (auto [in, want] : nums) EXPECT_EQ(atoiLoose(in), want) << in;
}

}  // namespace
}  // namespace zvt::egress
