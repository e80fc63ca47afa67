#include "server/protocol/codec.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "server/protocol/inbound.hpp"
#include "server/protocol/decode.hpp"
#include "server/protocol/json_value.hpp"
#include "server/protocol/outbound.hpp"
#include "server/protocol/records.hpp"

namespace zvt::protocol {
namespace {

TEST(InboundDecode, FieldsKindsAndCase) {
  struct Case {
    const char* name;
    const char* json;
    bool ok;
    std::function<void(const Inbound&)> check;
  };
  const Case cases[] = {
      {"lower-case key fills reqId", R"({"type":"listDir","reqid":"x"})", true,
       [](const Inbound& in) {
         EXPECT_EQ(in.type, "listDir");
         EXPECT_EQ(in.reqId, "x");
       }},
      {"any letter case matches", R"({"TYPE":"ping","WindowID":"w1","UpTo":7})", true,
       [](const Inbound& in) {
         EXPECT_EQ(in.type, "ping");
         EXPECT_EQ(in.windowId, "w1");
         EXPECT_EQ(in.upto, 7);
       }},
      {"unknown keys are skipped", R"({"type":"ping","nope":{"deep":[1,2]},"zz":1.5})", true,
       [](const Inbound& in) { EXPECT_EQ(in.type, "ping"); }},
      {"false differs from absent", R"({"type":"registerPush","doneAlert":false})", true,
       [](const Inbound& in) {
         ASSERT_TRUE(in.doneAlert.has_value());
         EXPECT_FALSE(*in.doneAlert);
         EXPECT_FALSE(in.approvalAlert.has_value());
       }},
      {"null is the zero value", R"({"type":null,"size":null,"doneAlert":null,"order":null,"mcp":null})", true,
       [](const Inbound& in) { EXPECT_EQ(in, Inbound{}); }},
      {"lists keep order, nested records decode", R"({"order":["b","a"],"turns":[["u1"],[]],
          "mcp":{"name":"m","env":{"B":"2","A":"1"}},"proxyRoute":{"mode":"direct"}})",
       true,
       [](const Inbound& in) {
         EXPECT_EQ(in.order, (std::vector<std::string>{"b", "a"}));
         EXPECT_EQ(in.turns, (std::vector<std::vector<std::string>>{{"u1"}, {}}));
         ASSERT_TRUE(in.mcp);
         EXPECT_EQ(in.mcp->name, "m");
         EXPECT_EQ(in.mcp->env.at("A"), "1");
         ASSERT_TRUE(in.proxyRoute);
         EXPECT_EQ(in.proxyRoute->mode, "direct");
       }},
      {"invalid UTF-8 in a text becomes U+FFFD", "{\"payload\":\"a\xff" "b\"}", true,
       [](const Inbound& in) { EXPECT_EQ(in.payload, "a\xEF\xBF\xBD" "b"); }},
      {"lone surrogate escapes become U+FFFD", R"({"payload":"a\ud83db","title":"\udc00","dir":"\ud83d\ude00","path":"\\ud800"})",
       true,
       [](const Inbound& in) {
         EXPECT_EQ(in.payload, "a\xEF\xBF\xBD" "b");
         EXPECT_EQ(in.title, "\xEF\xBF\xBD");
         EXPECT_EQ(in.dir, "\xF0\x9F\x98\x80");  // a whole pair stays
         EXPECT_EQ(in.path, "\\ud800");           // an escaped backslash, not an escape
       }},
      {"negative and large integers", R"({"offset":-5,"size":9223372036854775807})", true,
       [](const Inbound& in) {
         EXPECT_EQ(in.offset, -5);
         EXPECT_EQ(in.size, INT64_MAX);
       }},
      {"fraction in an integer", R"({"type":"ack","upto":1.5})", false, nullptr},
      {"exponent in an integer", R"({"upto":1e2})", false, nullptr},
      {"integer beyond 64 bits", R"({"size":9223372036854775808})", false, nullptr},
      {"string for an integer", R"({"size":"3"})", false, nullptr},
      {"object for a text", R"({"payload":{}})", false, nullptr},
      {"number for a flag", R"({"followUp":1})", false, nullptr},
      {"string for a list", R"({"order":"a"})", false, nullptr},
      {"wrong kind inside a nested record", R"({"rtc":{"sdpMLineIndex":"0"}})", false, nullptr},
      {"top level must be an object", R"(["type"])", false, nullptr},
      {"text that is not JSON", R"({"type":)", false, nullptr},
      {"trailing garbage", R"({"type":"a"} x)", false, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = from_json<Inbound>(c.json);
    ASSERT_EQ(r.has_value(), c.ok) << (r ? std::string("decoded") : r.error().message());
    if (c.ok) c.check(*r);
  }
}

TEST(InboundDecode, ErrorNamesTheField) {
  auto r = from_json<Inbound>(R"({"type":"ack","upto":1.5})");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "json: cannot decode number 1.5 into Inbound.upto of type integer");
  auto n = from_json<Inbound>(R"({"rtc":{"kind":7}})");
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().message(), "json: cannot decode number 7 into RTCSignal.kind of type text");
}

TEST(RecordEncode, OmitRulesAndEscapes) {
  struct Case {
    const char* name;
    std::string got;
    const char* want;
  };
  RTCSignal zero_index;
  zero_index.session = "s";
  zero_index.kind = "candidate";
  zero_index.sdpMLineIndex = 0;
  RTCSignal no_index;
  no_index.kind = "bye";
  CloudScan scan;
  scan.vendor = "tencent";
  GroupMsg msg;  // keep lists never set are null
  msg.id = "m";
  GroupMsg msg_empty = msg;
  msg_empty.mentions = std::vector<std::string>{};
  MCPServerInfo mcp;
  mcp.name = "a<b>&c";
  mcp.env = {{"b", "2"}, {"B", "3"}, {"a", "1"}};
  ProxyRoutes routes;
  routes.platforms = std::map<std::string, ProxyRoute>{{"claude", {"direct", ""}}};
  ModelFallback fb;
  fb.state = "x";
  fb.auto_ = true;
  WorkTotals nan_totals;
  const Case cases[] = {
      {"optional integer 0 keeps its key", to_json(zero_index),
       R"({"session":"s","kind":"candidate","sdpMLineIndex":0})"},
      {"absent optional is left out", to_json(no_index), R"({"session":"","kind":"bye"})"},
      {"array rule writes []", to_json(scan), R"({"vendor":"tencent","servers":[],"done":0,"total":0})"},
      {"keep list never set is null", to_json(msg),
       R"({"id":"m","at":0,"from":"","kind":"","text":"","mentions":null})"},
      {"keep list set empty is []", to_json(msg_empty),
       R"({"id":"m","at":0,"from":"","kind":"","text":"","mentions":[]})"},
      {"maps sorted, html escaped", to_json(mcp),
       R"({"name":"a\u003cb\u003e\u0026c","transport":"","env":{"B":"3","a":"1","b":"2"},"enabled":false})"},
      {"nested record kept, keep maps null", to_json(routes),
       R"({"proxies":null,"default":{"mode":""},"platforms":{"claude":{"mode":"direct"}},"accounts":null,"effective":null})"},
      {"keyword-named member keeps its key", to_json(fb), R"({"state":"x","auto":true})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.got, c.want);
  }
}

TEST(RecordEncode, RoundTripsThroughDecode) {
  VMState s;
  s.supported = true;
  s.phase = "running";
  s.spec = VMSpec{2, 4096, 40};
  s.regionRoutes = {{"jp", {"proxy", "p1"}}};
  s.countries = {{"JP", "ja_JP", std::vector<std::string>{"Asia/Tokyo"}}};
  s.region = VMRegion{"JP", "Asia/Tokyo", ProxyRoute{"direct", ""}};
  auto back = from_json<VMState>(to_json(s));
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, s);

  ProxyRoutes pr;
  pr.proxies = std::vector<ProxyEntry>{};
  pr.accounts = std::map<std::string, ProxyRoute>{};
  auto pr_back = from_json<ProxyRoutes>(to_json(pr));
  ASSERT_TRUE(pr_back);
  EXPECT_EQ(*pr_back, pr);  // [] and {} come back as set, null as unset
  EXPECT_FALSE(pr_back->effective.has_value());
}

TEST(RecordDecode, FromParsedValue) {
  boost::json::value v = boost::json::parse(R"({"name":"n","ROLE":"r","lead":true})");
  MemberSpec m;
  ASSERT_TRUE(decode_value(v, m));
  EXPECT_EQ(m.name, "n");
  EXPECT_EQ(m.role, "r");
  EXPECT_EQ(m.lead, true);
  EXPECT_FALSE(m.color.has_value());
}

// A record of another package, declared the same way, uses the same encoder and decoder.
struct StateEntry {
  std::string id;
  std::optional<std::vector<BgTask>> tasks;
  std::map<std::string, int64_t> counts;
  bool operator==(const StateEntry&) const = default;
  static constexpr auto fields() {
    return std::tuple{field("id", &StateEntry::id, Rule::kKeep), field("tasks", &StateEntry::tasks, Rule::kKeep),
                      field("counts", &StateEntry::counts, Rule::kOmit)};
  }
};

TEST(RecordDecode, RecordsOfOtherPackages) {
  StateEntry s{"a", std::vector<BgTask>{{"t", "", 0, "", 0}}, {{"x", 2}}};
  EXPECT_EQ(to_json(s), R"({"id":"a","tasks":[{"id":"t"}],"counts":{"x":2}})");
  auto back = parse_record<StateEntry>(to_json(s));
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, s);
  auto bad = parse_record<StateEntry>(R"({"COUNTS":{"x":1.5}})");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "json: cannot decode number 1.5 into record.counts of type integer");
}

}  // namespace
}  // namespace zvt::protocol
