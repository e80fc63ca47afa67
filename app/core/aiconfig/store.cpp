#include "app/core/aiconfig/store.hpp"

#include "app/core/ctlclient.hpp"
#include "app/core/l10n.hpp"
#include "app/core/runprocess.hpp"

namespace orvane {

AIConfigStore::AIConfigStore(MainLoop& loop, std::string socketPath, Exchange exchange)
    : loop_(loop), socketPath_(std::move(socketPath)), exchange_(std::move(exchange)) {
  if (!exchange_) exchange_ = &CtlClient::request;
}

AIConfigStore::~AIConfigStore() { *alive_ = false; }

int AIConfigStore::observe(Observer fn) {
  observers_[next_] = std::move(fn);
  return next_++;
}

void AIConfigStore::unobserve(int id) { observers_.erase(id); }

void AIConfigStore::notify(Field f) {
  // A copy: an observer may unobserve itself or another.
  auto observers = observers_;
  for (auto& [id, fn] : observers) fn(f);
}

void AIConfigStore::setError(std::optional<std::string> e) {
  notify(Field::error);
  error_ = std::move(e);
}

void AIConfigStore::beginBusy() {
  notify(Field::busy);
  ++busy_;
}

void AIConfigStore::endBusy() {
  notify(Field::busy);
  if (busy_ > 0) --busy_;
}

void AIConfigStore::call(const CtlRequest& request, double timeout, std::function<void(CtlFrames)> done) {
  // The line may carry an API key: it is never logged, nor is the reply.
  std::string line = "call " + encode(request);
  const bool chinese = L10n::isChinese();
  std::weak_ptr<bool> alive = alive_;
  background(
      loop_,
      [exchange = exchange_, line = std::move(line), socket = socketPath_, timeout, chinese] {
        return decodeReply(exchange(line, socket, timeout), chinese);
      },
      [alive, done = std::move(done)](CtlFrames frames) {
        auto a = alive.lock();
        if (!a || !*a) return;
        if (done) done(std::move(frames));
      });
}

void AIConfigStore::applyAccounts(const CtlFrames& frames) {
  const CtlFrame* f = firstOfType(frames, "aiAccounts");
  if (!f) return;
  notify(Field::accounts);
  accounts_ = f->accounts.value_or(std::vector<AIAccount>{});
}

void AIConfigStore::applyProviders(const CtlFrames& frames) {
  const CtlFrame* f = firstOfType(frames, "providers");
  if (!f) return;
  notify(Field::providers);
  providers_ = f->providers.value_or(std::vector<AIProviderInfo>{});
  notify(Field::presets);
  presets_ = f->providerPresets.value_or(std::vector<AIPreset>{});
}

void AIConfigStore::applyAccounts(CtlFrames&& frames) {
  for (auto& f : frames) {
    if (f.type != "aiAccounts") continue;
    notify(Field::accounts);
    accounts_ = f.accounts ? std::move(*f.accounts) : std::vector<AIAccount>{};
    return;
  }
}

void AIConfigStore::applyProviders(CtlFrames&& frames) {
  for (auto& f : frames) {
    if (f.type != "providers") continue;
    notify(Field::providers);
    providers_ = f.providers ? std::move(*f.providers) : std::vector<AIProviderInfo>{};
    notify(Field::presets);
    presets_ = f.providerPresets ? std::move(*f.providerPresets) : std::vector<AIPreset>{};
    return;
  }
}

void AIConfigStore::reload(Done done) {
  call(CtlRequest::make("listAiAccounts"), kListTimeout, [this, done = std::move(done)](CtlFrames accounts) mutable {
    applyAccounts(std::move(accounts));
    call(CtlRequest::make("listProviders"), kListTimeout, [this, done = std::move(done)](CtlFrames providers) {
      applyProviders(std::move(providers));
      notify(Field::loaded);
      loaded_ = true;
      if (done) done();
    });
  });
}

void AIConfigStore::accountChange(const char* type, const std::string& id, Done done) {
  beginBusy();
  setError(std::nullopt);
  CtlRequest r = CtlRequest::make(type);
  r.payload = id;
  call(r, kChangeTimeout, [this, done = std::move(done)](CtlFrames frames) {
    setError(firstError(frames));
    applyAccounts(std::move(frames));
    endBusy();
    if (done) done();
  });
}

void AIConfigStore::setCurrent(const std::string& id, Done done) { accountChange("setCurrentAccount", id, std::move(done)); }
void AIConfigStore::logout(const std::string& id, Done done) { accountChange("accountLogout", id, std::move(done)); }
void AIConfigStore::remove(const std::string& id, Done done) { accountChange("accountRemove", id, std::move(done)); }

void AIConfigStore::removeProvider(const std::string& id, Done done) {
  beginBusy();
  setError(std::nullopt);
  CtlRequest r = CtlRequest::make("removeProvider");
  r.providerId = id;
  call(r, kChangeTimeout, [this, done = std::move(done)](CtlFrames frames) {
    setError(firstError(frames));
    applyProviders(std::move(frames));
    endBusy();
    if (done) done();
  });
}

void AIConfigStore::test(std::optional<std::string> providerId, std::optional<CtlProviderSpec> provider,
                         std::function<void(std::optional<AITestResult>)> done) {
  beginBusy();
  setError(std::nullopt);
  CtlRequest r = CtlRequest::make("testProvider");
  r.providerId = std::move(providerId);
  r.provider = std::move(provider);
  call(r, kTestTimeout, [this, done = std::move(done)](CtlFrames frames) {
    setError(firstError(frames));
    endBusy();
    std::optional<AITestResult> result;
    if (const CtlFrame* f = firstOfType(frames, "providerTest")) result = f->providerTest;
    if (done) done(std::move(result));
  });
}

}  // namespace orvane
