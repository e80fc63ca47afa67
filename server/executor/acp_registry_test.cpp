// Which engines the start-up registers besides claude.
#include "server/executor/acp_registry.hpp"

#include <set>

#include <gtest/gtest.h>

#include "server/executor/acp.hpp"
#include "server/executor/caps.hpp"
#include "server/executor/codex.hpp"
#include "server/executor/gemini.hpp"

namespace zvt::executor {
namespace {

class Stub : public Executor {
 public:
  RunResult Run(const base::Context&, const Request&, const OutputFunc&) override { return {}; }
};

TEST(OtherEngines, RegisteredWhenConfiguredOrFound) {
  struct Case {
    const char* name;
    std::string codex, gemini, opt_in;
    std::set<std::string> installed;
    std::vector<std::string> engines;  // after claude, in registry order
  } cases[] = {
      {"nothing installed", "", "", "", {}, {}},
      {"codex found", "", "", "", {"codex"}, {"codex"}},
      {"codex configured", "/opt/codex", "", "", {}, {"codex"}},
      {"gemini without the opt-in", "", "", "", {"gemini"}, {}},
      {"gemini with the opt-in", "", "", "1", {"gemini"}, {"gemini"}},
      {"ACP agents", "", "", "", {"agy", "grok", "copilot"}, {"copilot", "gemini", "grok"}},
      // The legacy engine keeps the name; the ACP agent of that family is not added.
      {"legacy gemini wins the name", "", "/opt/gemini", "", {"agy"}, {"gemini"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Multi m("claude");
    m.Register("claude", std::make_shared<Stub>(), ClaudeCaps(), "");
    EngineSetup s;
    s.codex_setting = c.codex;
    s.gemini_setting = c.gemini;
    s.gemini_opt_in = c.opt_in;
    s.own_bin = "/usr/bin/zvt";
    s.hook_sock = "/run/hook.sock";
    s.on_path = [&](const std::string& n) { return c.installed.count(n) > 0; };
    RegisterOtherEngines(m, s);
    std::vector<std::string> names;
    for (auto& e : m.EngineList())
      if (e.name != "claude") names.push_back(e.name);
    EXPECT_EQ(names, c.engines);
  }
}

TEST(OtherEngines, EachFamilyGetsItsRecordAndLabel) {
  Multi m("claude");
  EngineSetup s;
  s.gemini_setting = "";
  s.on_path = [](const std::string& n) { return n == "codex" || n == "grok"; };
  s.own_bin = "/usr/bin/zvt";
  RegisterOtherEngines(m, s);
  EXPECT_EQ(m.CapabilitiesFor("codex"), CodexCaps());
  EXPECT_EQ(m.CapabilitiesFor("grok"), ACPCaps());
  std::map<std::string, std::string> labels;
  for (auto& e : m.EngineList()) labels[e.name] = e.label;
  EXPECT_EQ(labels["grok"], "Grok");

  auto codex = std::dynamic_pointer_cast<Codex>(BuildCodex(s, "codex-work", "", "/home/u/.codex-work"));
  ASSERT_NE(codex, nullptr);
  EXPECT_EQ(codex->Bin, "codex");
  EXPECT_EQ(codex->Sandbox, "workspace-write");
  EXPECT_EQ(codex->Home, "/home/u/.codex-work");
  EXPECT_EQ(codex->QuorrelBin, "/usr/bin/zvt");
  auto acp = std::dynamic_pointer_cast<ACP>(BuildACP(s, "copilot", "copilot-2", "", "/home/u/cp2"));
  ASSERT_NE(acp, nullptr);
  EXPECT_EQ(acp->Bin, "copilot");
  EXPECT_EQ(acp->InstanceID, "copilot-2");
  EXPECT_EQ(BuildACP(s, "claude", "x", "", ""), nullptr);
}

}  // namespace
}  // namespace zvt::executor
