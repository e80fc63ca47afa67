// The app's one model of the server's AI accounts and AI platforms. Everything it holds
// came in a reply frame; every change is a `call` line whose exchange runs in the background
// while the operation resumes on the loop thread. Loop thread only.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/core/aiconfig/records.hpp"
#include "app/core/mainloop.hpp"

namespace orvane {

class AIConfigStore {
 public:
  enum class Field { accounts, providers, presets, loaded, busy, error, loginURL, loginCode, loginAccountId, loginKind, loginProxied };
  // Told before every assignment to a published field, changed or not.
  using Observer = std::function<void(Field)>;
  // One blocking exchange: the line, the socket, the time-out; the reply line or nothing.
  using Exchange = std::function<std::optional<std::string>(const std::string&, const std::string&, double)>;
  using Done = std::function<void()>;

  // Time-outs of the exchanges, in seconds.
  static constexpr double kListTimeout = 10;
  static constexpr double kTestTimeout = 30;
  static constexpr double kChangeTimeout = 95;

  // With no exchange given, CtlClient::request.
  AIConfigStore(MainLoop& loop, std::string socketPath, Exchange exchange = {});
  ~AIConfigStore();
  AIConfigStore(const AIConfigStore&) = delete;
  AIConfigStore& operator=(const AIConfigStore&) = delete;

  const std::vector<AIAccount>& accounts() const { return accounts_; }
  const std::vector<AIProviderInfo>& providers() const { return providers_; }
  const std::vector<AIPreset>& presets() const { return presets_; }
  bool loaded() const { return loaded_; }
  // While any change is waiting for the server: overlapping ones keep it set until the last ends.
  bool busy() const { return busy_ > 0; }
  const std::optional<std::string>& error() const { return error_; }
  const std::string& socketPath() const { return socketPath_; }
  // The pending sign-in (login.cpp): `loginKind` is present from the start until it ends.
  const std::optional<std::string>& loginURL() const { return loginURL_; }
  const std::optional<std::string>& loginCode() const { return loginCode_; }
  const std::optional<std::string>& loginAccountId() const { return loginAccountId_; }
  const std::optional<std::string>& loginKind() const { return loginKind_; }
  bool loginProxied() const { return loginProxied_; }
  // The server refused the pasted code and ended that sign-in: only a new one can follow.
  bool loginEnded() const { return loginEnded_; }

  int observe(Observer fn);
  void unobserve(int id);

  // Reads both lists (10 s each) and sets `loaded`; failures change nothing and show nothing.
  void reload(Done done = {});
  void setCurrent(const std::string& id, Done done = {});
  void logout(const std::string& id, Done done = {});
  void remove(const std::string& id, Done done = {});
  void removeProvider(const std::string& id, Done done = {});
  // The server's connection test; nothing when it was refused or not reached (see `error`).
  void test(std::optional<std::string> providerId, std::optional<CtlProviderSpec> provider,
            std::function<void(std::optional<AITestResult>)> done = {});

  // The account sign-in (login.cpp).
  class PollTask;
  void startLogin(const std::string& kind, Done done = {});
  void openLoginWindow(Done done = {});
  // `code` as cleanCode() left it; sent unchanged.
  void submitLogin(const std::string& code, Done done = {});
  // The device-code wait: a listing every 3 s (the loop's clock), at most 100, until the
  // account reports itself signed in. Nothing (and no task) unless a Codex sign-in is pending.
  // `done` runs when the wait ends by itself, never after the task was cancelled.
  std::shared_ptr<PollTask> pollCodexLogin(Done done = {});
  void cancelLogin();
  void endLogin();
  static std::string cleanCode(const std::string& text);

  // One exchange: `done` gets the reply's frames on the loop thread (the fallback frame for
  // any answer that cannot be used). Changes nothing in the store.
  void call(const CtlRequest& request, double timeout, std::function<void(CtlFrames)> done);
  // The first frame of its type, when there is one, replaces the list(s).
  void applyAccounts(const CtlFrames& frames);
  void applyProviders(const CtlFrames& frames);
  // The same, taking the lists out of frames that are not needed afterwards.
  void applyAccounts(CtlFrames&& frames);
  void applyProviders(CtlFrames&& frames);
  // A platform change its caller sends through `call` (providers.cpp): `busy` and a cleared
  // `error` from the start; the end records the reply's error, then its platform list.
  void beginChange();
  void endChange(CtlFrames&& frames);

 private:
  void notify(Field f);
  void setError(std::optional<std::string> e);
  void beginBusy();
  void endBusy();
  void accountChange(const char* type, const std::string& id, Done done);
  template <class T>
  void assign(Field f, T& field, T value) {
    notify(f);
    field = std::move(value);
  }
  void pollStep(std::shared_ptr<PollTask> task);

  MainLoop& loop_;
  std::string socketPath_;
  Exchange exchange_;
  // Replies that arrive after the store is gone are dropped.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);

  std::vector<AIAccount> accounts_;
  std::vector<AIProviderInfo> providers_;
  std::vector<AIPreset> presets_;
  bool loaded_ = false;
  int busy_ = 0;
  std::optional<std::string> error_;
  std::optional<std::string> loginURL_, loginCode_, loginAccountId_, loginKind_;
  bool loginProxied_ = false;
  bool loginEnded_ = false;

  int next_ = 1;
  std::map<int, Observer> observers_;
};

}  // namespace orvane
