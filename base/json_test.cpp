#include "base/json.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace zvt::base {
namespace {

TEST(JsonString, Escapes) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"plain", R"("plain")"},
      {"<a href=\"x\">&</a>", R"("\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e")"},
      {"tab\tnl\ncr\rbs\\", R"("tab\tnl\ncr\rbs\\")"},
      {std::string("\x01\x1f\b\f", 4), R"("\u0001\u001f\b\f")"},
      {"\x7f", "\"\x7f\""},
      {"line\u2028para\u2029", R"("line\u2028para\u2029")"},
      {"中文 ok", "\"中文 ok\""},
      {"bad\xff\xfe", R"("bad\ufffd\ufffd")"},
      {"cut \xe4\xb8", R"("cut \ufffd\ufffd")"},
      {"overlong \xc0\xaf", R"("overlong \ufffd\ufffd")"},
      {"surrogate \xed\xa0\x80", R"("surrogate \ufffd\ufffd\ufffd")"},
      {"emoji 😀", "\"emoji 😀\""},
      {std::string("nul\0x", 5), R"("nul\u0000x")"},
  };
  for (const auto& c : cases) {
    std::string out;
    append_json_string(out, c.in);
    EXPECT_EQ(out, c.want) << c.in;
  }
}

// Plain runs are scanned eight bytes at a time: a byte that needs escaping is found at every
// place in a word and in the tail after the last whole word, and the bytes next to what needs
// escaping (space, DEL, '=', '?', one below and above each) stay as they are.
TEST(JsonString, EveryPlaceInALongRun) {
  struct Case {
    std::string in, want;
  } specials[] = {
      {"\"", "\\\""}, {"\\", "\\\\"}, {"<", "\\u003c"}, {">", "\\u003e"}, {"&", "\\u0026"},
      {"\x01", "\\u0001"}, {"\x1f", "\\u001f"}, {std::string(1, '\0'), "\\u0000"}, {"\n", "\\n"},
      {"\x80", "\\ufffd"}, {"\xff", "\\ufffd"}, {"é", "é"}, {" ", " "}, {"\x7f", "\x7f"}, {"=", "="},
      {"?", "?"}, {"!", "!"}, {"#", "#"}, {"%", "%"}, {"'", "'"}, {";", ";"}, {"[", "["}, {"]", "]"},
  };
  for (const auto& c : specials) {
    for (size_t at = 0; at < 21; ++at) {
      const std::string in = std::string(at, 'a') + c.in + std::string(20 - at, 'Z');
      const std::string want = "\"" + std::string(at, 'a') + c.want + std::string(20 - at, 'Z') + "\"";
      std::string out;
      append_json_string(out, in);
      EXPECT_EQ(out, want) << "byte " << int(static_cast<unsigned char>(c.in[0])) << " at " << at;
    }
  }
}

TEST(JsonFloat, ShortestRoundTrip) {
  struct Case {
    double in;
    const char* want;
  } cases[] = {
      {0, "0"},          {1, "1"},           {-1.5, "-1.5"},      {0.1, "0.1"},
      {1.0 / 3, "0.3333333333333333"},       {100, "100"},        {1e20, "100000000000000000000"},
      {1e21, "1e+21"},   {1.5e300, "1.5e+300"}, {1e-6, "0.000001"}, {1e-7, "1e-7"},
      {1.25e-10, "1.25e-10"},                {123456789.125, "123456789.125"}, {-0.0, "-0"},
  };
  for (const auto& c : cases) {
    std::string out;
    EXPECT_TRUE(append_json_float(out, c.in));
    EXPECT_EQ(out, c.want);
  }
}

TEST(JsonFloat, NonFiniteBecomesZero) {
  for (double v : {std::nan(""), std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()}) {
    std::string out;
    EXPECT_FALSE(append_json_float(out, v));
    EXPECT_EQ(out, "0");
  }
}

void write_sample(JsonWriter& w) {
  w.begin_object();
  w.field("type", "x");
  w.key("list");
  w.begin_array();
  w.int64(1);
  w.uint64(18446744073709551615ULL);
  w.begin_object();
  w.end_object();
  w.end_array();
  w.key("empty");
  w.begin_array();
  w.end_array();
  w.key("nested");
  w.begin_object();
  w.field("ok", true);
  w.key("none");
  w.null();
  w.key("raw");
  w.raw(R"({"a":1})");
  w.end_object();
  w.end_object();
}

TEST(JsonWriter, CompactAndIndented) {
  std::string compact;
  JsonWriter c(compact);
  write_sample(c);
  EXPECT_EQ(compact, R"({"type":"x","list":[1,18446744073709551615,{}],"empty":[],"nested":{"ok":true,"none":null,"raw":{"a":1}}})");

  std::string pretty;
  JsonWriter p(pretty, "  ");
  write_sample(p);
  EXPECT_EQ(pretty, R"({
  "type": "x",
  "list": [
    1,
    18446744073709551615,
    {}
  ],
  "empty": [],
  "nested": {
    "ok": true,
    "none": null,
    "raw": {"a":1}
  }
})");
}

// Numbers from outside where a whole number belongs: fractions are cut, values beyond the
// int64 range are held at its ends, and NaN reads as 0, never undefined behaviour.
TEST(WholeNumber, CutsAndHoldsToTheRange) {
  const double inf = std::numeric_limits<double>::infinity();
  const struct {
    double in;
    int64_t want;
  } cases[] = {
      {1.5, 1},
      {-1.5, -1},
      {0.0, 0},
      {1e300, INT64_MAX},
      {-1e300, INT64_MIN},
      {9223372036854775808.0, INT64_MAX},  // 2^63, the first value past the range
      {-9223372036854775808.0, INT64_MIN},
      {9223372036854774784.0, 9223372036854774784},  // the largest double inside it
      {inf, INT64_MAX},
      {-inf, INT64_MIN},
      {std::nan(""), 0},
  };
  for (const auto& c : cases) EXPECT_EQ(whole_number(c.in), c.want) << c.in;

  EXPECT_EQ(saturating_add(2, 3), 5);
  EXPECT_EQ(saturating_add(INT64_MAX, 3), INT64_MAX);
  EXPECT_EQ(saturating_add(INT64_MIN, -1), INT64_MIN);
  EXPECT_EQ(saturating_add(INT64_MAX, INT64_MIN), -1);
}

}  // namespace
}  // namespace zvt::base
