// The two overviews the insights benchmarks draw: 8 engines with every usage row and 20
// Claude accounts of 4 quota lines each, and an empty one.
#pragma once

#include <string>

#include <fmt/format.h>

namespace orvane::bench {

// `version` goes into every engine's version text, so two calls with different values give
// overviews that differ in what the pane shows; `shift` moves every percentage, so every
// quota row differs too.
inline std::string bigOverview(int version = 0, int shift = 0) {
  std::string engines, accounts;
  for (int e = 0; e < 8; ++e) {
    engines += fmt::format(
        R"({}{{"name":"engine{}","label":"Engine {}","version":"1.{}.{}","account":"user{}@example.com","plan":"max",)"
        R"("sessionPct":{},"sessionReset":"5pm","weekPct":{},"weekReset":"Mon","modelName":"m{}","modelPct":{},"lifetimeTokens":{}}})",
        e ? "," : "", e, e, e, version, e, e * 12 + shift, e * 9 + shift, e, e * 7 + shift, 1000000 + e);
  }
  for (int a = 0; a < 20; ++a) {
    std::string lines;
    for (int l = 0; l < 4; ++l)
      lines += fmt::format(R"({}{{"kind":"{}","model":"m","pct":{},"resetsAt":{},"rejected":{}}})", l ? "," : "",
                           l % 2 ? "five_hour" : "seven_day_model", (a * 4 + l + shift) % 101, 1767225600 + a * 3600 + l,
                           l == 3 ? "true" : "false");
    accounts += fmt::format(R"({}{{"id":"claude-{}","current":{},"lines":[{}],"at":1767225600}})", a ? "," : "", a + 2,
                            a == 0 ? "true" : "false", lines);
  }
  return R"({"usage":{"engines":[)" + engines + R"(],"accounts":[)" + accounts +
         R"(]},"accounts":[],"providers":[],"sshHosts":[],"autoSwitch":true,"autoRestoreModel":true,"accountsAt":1})";
}

inline std::string emptyOverview() {
  return R"({"usage":{},"accounts":[],"providers":[],"sshHosts":[],"accountsAt":1})";
}

}  // namespace orvane::bench
