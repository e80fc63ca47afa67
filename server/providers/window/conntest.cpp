/*
 * Runs a provider connection test for a client and replies with its result. TestProviderVia first
 * settles the provider to test, either a saved one with temporary overrides or a new one built
 * from the given spec, then resolves it, picks the network path and makes the request. Bad input
 * and a broken route are answered with an error frame before any request goes out; once the
 * request is attempted, its outcome goes back in a providerTest frame, failures included.
 */
#include "server/providers/window/conntest.hpp"

#include <mutex>

#include <re2/re2.h>

#include "base/strings.hpp"
#include "server/executor/helper.hpp"
#include "server/protocol/frames.hpp"
#include "server/providers/runtime/state.hpp"
#include "server/providers/window/ops.hpp"

namespace zvt::window {

namespace {

// Both limits are handed over as millisecond counts: 20 seconds for the test and 10 for
// connecting.
constexpr std::chrono::milliseconds kTestTimeout{20'000};
constexpr std::chrono::milliseconds kHandshakeTimeout{10'000};

std::string withoutTrailingSlashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return std::string(s);
}

void refuse(const ReplyFn& reply, const std::string& reqId, std::string key) {
  reply(protocol::ErrorK(reqId, "", std::move(key)));
}

}  // namespace

// The order decides: a route error fails, a hop comes next, then a direct route, and with neither
// the environment's proxy applies. For example, a hop from the default rule with providerDirect
// set yields a client without a proxy, while the same hop with explicit_ set keeps it.
base::Result<providers::TestClient> providerClientOn(const RouteBook::Upstream& route, bool providerDirect) {
  if (route.err) return base::Fail(*route.err);
  providers::TestClient c;
  c.timeout_ms = kTestTimeout.count();
  c.connect_timeout_ms = kHandshakeTimeout.count();
  if (route.hop) {
    // A provider reached directly skips only the default rule's proxy, never its own.
    if (route.explicit_ || !providerDirect) c.proxy = ZVT_TRY(curlProxyURL(*route.hop));
    return c;
  }
  if (route.direct) return c;
  c.proxy_from_env = !providerDirect;
  return c;
}

base::Result<providers::TestClient> providerHTTPClient(Manager& m, const std::string& id, bool providerDirect) {
  return providerClientOn(upstreamFor(m, id), providerDirect);
}

std::string localClaudeVersion() {
  static std::once_flag once;
  static std::string version;
  // The first caller runs the program and concurrent callers wait for it. A failure is remembered
  // too: version stays empty and the default is returned for the rest of the process.
  std::call_once(once, [] {
    auto out = executor::runProgram({"claude", "--version"}, std::chrono::seconds(5));
    std::string text = out ? std::string(base::trim_space(out->out)) : "";
    static const RE2 re(R"((\d+\.\d+\.\d+))");
    std::string found;
    if (RE2::PartialMatch(text, re, &found)) version = found;
  });
  return version.empty() ? std::string(providers::kDefaultClientVersion) : version;
}

// Blank fields count as not given, and trailing slashes do not make an address different. Without
// this check, a test with a new address and no key would send the saved key to that address.
bool savedTestOverridesOK(const protocol::ProviderSpec& given, const providers::Instance& saved) {
  std::string url(base::trim_space(given.baseUrl)), env(base::trim_space(given.authEnv));
  if (url.empty() && env.empty()) return true;
  auto r = saved.Resolve();
  // The caller resolves the instance itself and refuses there, so an unresolvable provider passes
  // here.
  if (!r) return true;
  if (!url.empty() && withoutTrailingSlashes(url) != withoutTrailingSlashes(r->baseUrl)) return false;
  if (!env.empty() && env != r->authEnv) return false;
  return true;
}

void TestProviderVia(Manager& m, const ReplyFn& reply, const std::string& reqId, const std::string& providerId,
                     const std::optional<protocol::ProviderSpec>& given, const std::optional<protocol::ProxyRoute>& route) {
  providers::Instance inst;
  if (!providerId.empty()) {
    std::optional<providers::Instance> saved;
    for (const auto& p : providerList(m))
      if (p.id == providerId) saved = p;
    if (!saved) return refuse(reply, reqId, "这个 AI 平台不存在(可能已被删除)");
    inst = *saved;
    // The overrides hold for this test only; nothing saved changes.
    if (given) {
      if (!savedTestOverridesOK(*given, *saved))
        return refuse(reply, reqId, "测试已保存的 AI 平台时只能换 Key 和模型;改了地址或鉴权方式请先保存再测试");
      // A blank key or model keeps the saved value; one that is filled in must pass the same
      // cleaning as when a provider is added.
      if (std::string key(base::trim_space(given->apiKey)); !key.empty()) {
        auto clean = providers::CleanKey(key);
        if (!clean) return refuse(reply, reqId, "请填写有效的 API Key(不能为空,也不能含空格或换行)");
        inst.apiKey = *clean;
      }
      if (std::string model(base::trim_space(given->model)); !model.empty()) {
        auto clean = providers::CleanModel(model);
        if (!clean) return refuse(reply, reqId, "模型名无效");
        inst.model = *clean;
      }
      if (given->direct) inst.direct = given->direct;
    }
  } else {
    // providerFromSpec has already sent its refusal when it returns nothing, so a second reply
    // here would answer the request twice.
    auto fresh = providerFromSpec(reply, reqId, given);
    if (!fresh) return;
    inst = *fresh;
  }
  // Resolving comes after the overrides, so the model and direct flag used below are those of this
  // test.
  auto r = inst.Resolve();
  if (!r) return refuse(reply, reqId, "这个 AI 平台不存在(可能已被删除)");

  // A new provider's route is the one an account with its future id would get.
  auto client = providerId.empty()
                    ? providerClientOn(upstreamForNew(m, "provider-" + inst.preset, routeChoiceOf(route)), r->direct)
                    : providerHTTPClient(m, providerId, r->direct);
  if (!client) return refuse(reply, reqId, "这个平台的代理有问题,先到「设置 → 网络 → 代理」改好再测试");

  protocol::Outbound f;
  f.type = "providerTest";
  f.reqId = reqId;
  f.providerTest =
      providers::TestConnection(m.baseCtx, r->baseUrl, r->authEnv, inst.apiKey, r->model, localClaudeVersion(), *client);
  reply(f);
}

}  // namespace zvt::window
