#include "server/executor/acp_registry.hpp"

#include "base/log.hpp"
#include "server/executor/acp.hpp"
#include "server/executor/caps.hpp"
#include "server/executor/gemini.hpp"

namespace zvt::executor {

namespace {

bool onPath(const EngineSetup& s, const std::string& name) {
  if (s.on_path) return s.on_path(name);
  return base::look_path(name).has_value();
}

}  // namespace

std::shared_ptr<Executor> BuildCodex(const EngineSetup& s, const std::string& id, const std::string& bin,
                                     const std::string& home) {
  auto c = std::make_shared<Codex>();
  c->Bin = bin.empty() ? std::string("codex") : bin;
  c->QuorrelBin = s.own_bin;
  c->HookSock = s.hook_sock;
  c->Sandbox = "workspace-write";
  c->Home = home;
  c->InstanceID = id;
  c->Route = s.route;
  return c;
}

std::shared_ptr<Executor> BuildACP(const EngineSetup& s, const std::string& kind, const std::string& id,
                                   const std::string& bin, const std::string& home) {
  const ACPSpec* desc = LookupACP(kind);
  if (desc == nullptr) return nullptr;
  auto a = std::make_shared<ACP>();
  a->Kind = kind;
  a->Bin = bin.empty() ? std::string(desc->Bin) : bin;
  a->InstanceID = id;
  a->Home = home;
  a->Route = s.route;
  return a;
}

void RegisterOtherEngines(Multi& m, const EngineSetup& s) {
  std::string codex = s.codex_setting;
  if (codex.empty() && onPath(s, "codex")) codex = "codex";
  if (!codex.empty()) {
    m.Register("codex", BuildCodex(s, "codex", codex, ""), CodexCaps(), "");
    base::vlogf("engine: codex enabled ({})", codex);
  }

  bool gemini_found = onPath(s, "gemini");
  std::string gemini = LegacyGeminiBin(s.gemini_setting, s.gemini_opt_in, gemini_found);
  if (!gemini.empty()) {
    auto g = std::make_shared<Gemini>();
    g->Bin = gemini;
    g->QuorrelBin = s.own_bin;
    g->HookSock = s.hook_sock;
    g->InstanceID = "gemini";
    g->Route = s.route;
    m.Register("gemini", g, GeminiCaps(), "");
    base::vlogf("engine: gemini enabled ({}) [experimental]", gemini);
  } else if (gemini_found) {
    base::vlogf("engine: gemini found on PATH but NOT enabled (experimental — set KG_ENABLE_GEMINI=1 to enable)");
  }

  for (const char* kind : {"gemini", "grok", "copilot"}) {
    if (m.Enabled(kind)) continue;
    const ACPSpec* desc = LookupACP(kind);
    std::string bin(desc->Bin);
    if (!onPath(s, bin)) continue;
    m.Register(kind, BuildACP(s, kind, kind, bin, ""), ACPCaps(), std::string(desc->Label));
    base::vlogf("engine: {} enabled ({})", kind, bin);
  }
}

}  // namespace zvt::executor
