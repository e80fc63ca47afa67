/*
 * Carries one account sign-in from start to end: the store keeps its progress in the login fields,
 * and the sheet's functions turn these into states, texts and controls. startLogin() asks the
 * server for an address, and its reply picks the path. With a one-time code, LoginSheetPoll has
 * pollCodexLogin() reread the account list until the account is signed in; without one, finish()
 * cleans the pasted text and hands it to submitLogin(). A set loginKind_ marks a sign-in in
 * progress, and endLogin() clears it. Opening a window, submitting and polling need the account id
 * from startLogin()'s reply.
 */
#include "app/core/aiconfig/login.hpp"

#include <cctype>
#include <chrono>
#include <vector>

#include "app/core/aiconfig/providers.hpp"
#include "app/core/l10n.hpp"

namespace orvane {

namespace {

using namespace std::chrono_literals;

constexpr double kStartTimeout = 30;
constexpr double kWindowTimeout = 30;
constexpr double kSubmitTimeout = 95;
constexpr double kCloseTimeout = 10;
constexpr double kPollTimeout = 10;
constexpr auto kPollPause = 3s;
// With the 3 s pause before each request, 100 rounds take at least 300 s. A round whose reply
// brings no usable list counts as well.
constexpr int kMaxPolls = 100;

}  // namespace

// Drops the callback without calling it. A request already sent is not stopped: its reply is still
// applied, but finish() then finds no callback and pollStep() returns at once.
void AIConfigStore::PollTask::cancel() {
  if (cancelled_) return;
  cancelled_ = true;
  if (timer_ && loop_) loop_->cancel(timer_);
  timer_ = 0;
  done_ = nullptr;
}

void AIConfigStore::endLogin() {
  // loginEnded_ is not announced through assign(), so it is changed first: observers told of the
  // fields below already see its new value.
  loginEnded_ = false;
  assign(Field::loginURL, loginURL_, std::optional<std::string>{});
  assign(Field::loginCode, loginCode_, std::optional<std::string>{});
  assign(Field::loginAccountId, loginAccountId_, std::optional<std::string>{});
  assign(Field::loginKind, loginKind_, std::optional<std::string>{});
  assign(Field::loginProxied, loginProxied_, false);
}

void AIConfigStore::startLogin(const std::string& kind, Done done) {
  // `loginKind` before the request: the sheet opens on it before the server answers.
  beginBusy();
  setError(std::nullopt);
  loginEnded_ = false;
  assign(Field::loginURL, loginURL_, std::optional<std::string>{});
  assign(Field::loginCode, loginCode_, std::optional<std::string>{});
  assign(Field::loginAccountId, loginAccountId_, std::optional<std::string>{});
  assign(Field::loginKind, loginKind_, std::optional<std::string>{kind});
  assign(Field::loginProxied, loginProxied_, false);
  CtlRequest r = CtlRequest::make("accountLoginStart");
  r.payload = kind;
  // `done` runs in all three outcomes. The two failures clear just loginKind_, as the other fields
  // were emptied before the request.
  call(r, kStartTimeout, [this, done = std::move(done)](CtlFrames frames) {
    if (auto e = firstError(frames)) {
      setError(std::move(e));
      endBusy();
      assign(Field::loginKind, loginKind_, std::optional<std::string>{});
    } else if (const CtlFrame* f = firstOfType(frames, "accountLoginUrl")) {
      assign(Field::loginURL, loginURL_, f->data);
      assign(Field::loginCode, loginCode_, f->code);
      assign(Field::loginAccountId, loginAccountId_, f->accountId);
      assign(Field::loginProxied, loginProxied_, f->proxied.value_or(false));
      endBusy();
    } else {
      // Neither an error nor an address came, for example on the reply `[]`, so the server has
      // given no words to show.
      setError(std::string(L10n::pick("发起登录失败", "Couldn't start sign-in")));
      assign(Field::loginKind, loginKind_, std::optional<std::string>{});
      endBusy();
    }
    if (done) done();
  });
}

void AIConfigStore::openLoginWindow(Done done) {
  // Without an account id nothing is sent and `done` is not called.
  if (!loginAccountId_) return;
  beginBusy();
  setError(std::nullopt);
  CtlRequest r = CtlRequest::make("openLoginWindow");
  r.accountId = loginAccountId_;
  r.payload = loginURL_;
  call(r, kWindowTimeout, [this, done = std::move(done)](CtlFrames frames) {
    setError(firstError(frames));
    endBusy();
    if (done) done();
  });
}

void AIConfigStore::submitLogin(const std::string& code, Done done) {
  if (!loginAccountId_) return;
  beginBusy();
  setError(std::nullopt);
  CtlRequest r = CtlRequest::make("accountLoginSubmit");
  r.accountId = loginAccountId_;
  r.payload = code;
  call(r, kSubmitTimeout, [this, done = std::move(done)](CtlFrames frames) {
    if (auto e = firstError(frames)) {
      // The server ends a code sign-in at every answer (its command has reported the
      // refusal), so the sheet offers a new one rather than another paste into a dead one.
      setError(std::move(e));
      // loginKind_ stays set, since startAgain() takes the kind from it. The flag is also what
      // tells this state from a sign-in still waiting for its address, as loginURL_ is emptied
      // too.
      loginEnded_ = true;
      assign(Field::loginAccountId, loginAccountId_, std::optional<std::string>{});
      assign(Field::loginURL, loginURL_, std::optional<std::string>{});
      endBusy();
    } else {
      applyAccounts(std::move(frames));
      endLogin();
      endBusy();
    }
    if (done) done();
  });
}

std::shared_ptr<AIConfigStore::PollTask> AIConfigStore::pollCodexLogin(Done done) {
  // The result is null and `done` is never called when there is nothing to poll for.
  if (loginKind_ != "codex" || !loginAccountId_) return nullptr;
  auto task = std::make_shared<PollTask>();
  task->loop_ = &loop_;
  task->accountId_ = *loginAccountId_;
  task->done_ = std::move(done);
  pollStep(task);
  return task;
}

// Runs one round and books the next through the loop, so the stack does not grow. The closures
// share ownership of the task: dropping the returned pointer does not end the polling, cancel()
// does.
void AIConfigStore::pollStep(std::shared_ptr<PollTask> task) {
  auto finish = [task] {
    task->finished_ = true;
    if (auto d = std::move(task->done_)) d();
  };
  if (task->cancelled_) return;
  // The sign-in was ended elsewhere between two rounds, for example by cancelLogin().
  if (!loginKind_) return finish();
  // The timer may fire after the store is gone, so this flag is checked before `this` is used.
  // Until then the closure touches just the task, which it owns a share of.
  std::weak_ptr<bool> alive = alive_;
  task->timer_ = loop_.after(kPollPause, [this, task, alive, finish] {
    task->timer_ = 0;
    auto a = alive.lock();
    if (!a || !*a || task->cancelled_) return;
    call(CtlRequest::make("listAiAccounts"), kPollTimeout, [this, task, finish](CtlFrames frames) {
      // The exchange is not cancelled with the task: its reply still counts.
      applyAccounts(std::move(frames));
      ++task->polls_;
      for (const auto& acc : accounts_) {
        if (acc.id != task->accountId_) continue;
        if (acc.loggedIn) {
          endLogin();
          return finish();
        }
        break;
      }
      // Giving up calls `done` but leaves the login fields as they are, unlike the signed-in case
      // above. An account missing from the list is polled for like one that is not signed in.
      if (task->polls_ >= kMaxPolls) return finish();
      pollStep(task);
    });
  });
}

void AIConfigStore::cancelLogin() {
  if (loginProxied_ && loginAccountId_) {
    // Only a proxied sign-in can have a window of its own open on the server; its answer
    // does not matter.
    CtlRequest r = CtlRequest::make("closeLoginWindow");
    // The id is copied into the request before endLogin() below empties it.
    r.accountId = loginAccountId_;
    call(r, kCloseTimeout, [](CtlFrames) {});
  }
  endLogin();
}

std::string AIConfigStore::cleanCode(const std::string& text) {
  std::string s = trimmed(text);
  if (auto at = s.find("https://"); at != std::string::npos) s.resize(at);
  if (auto at = s.find("http://"); at != std::string::npos) s.resize(at);
  const std::vector<std::string> pieces = spaceSeparated(s);
  for (const auto& p : pieces)
    if (p.find('#') != std::string::npos) return p;
  if (!pieces.empty()) return pieces.front();
  return s;
}

// --- the sheet ---

void LoginSheetPoll::update(AIConfigStore& cfg) {
  if (stopped_) return;
  // keyed_ tells the first call from a later one that still has no code, as code_ is empty in
  // both. An unchanged code leaves the running poll and its count of rounds alone.
  if (keyed_ && code_ == cfg.loginCode()) return;
  keyed_ = true;
  code_ = cfg.loginCode();
  if (task_) task_->cancel();
  task_.reset();
  if (code_) task_ = cfg.pollCodexLogin();
}

void LoginSheetPoll::stop() {
  // Final: later calls of update() return at once and start no new poll.
  stopped_ = true;
  if (task_) task_->cancel();
}

LoginSheetModel::State LoginSheetModel::state(const AIConfigStore& cfg) {
  // Asked first, because a refused submit also empties the address and would otherwise look like a
  // sign-in that is just starting.
  if (cfg.loginEnded()) return State::ended;
  if (!cfg.loginURL()) return State::starting;
  return cfg.loginCode() ? State::deviceCode : State::pasteCode;
}

std::string LoginSheetModel::title(const AIConfigStore& cfg) {
  return cfg.loginCode() ? L10n::pick("添加 Codex 账号", "Add Codex account")
                         : L10n::pick("添加 Claude 账号", "Add Claude account");
}

std::string LoginSheetModel::cancelText() { return L10n::pick("取消", "Cancel"); }
std::string LoginSheetModel::startAgainText() { return L10n::pick("重新开始登录", "Start Sign-in Again"); }
void LoginSheetModel::startAgain(AIConfigStore& cfg) {
  if (cfg.loginKind()) cfg.startLogin(*cfg.loginKind());
}
std::string LoginSheetModel::cannotOpenText() {
  return L10n::pick("这台电脑打不开网页(没有默认浏览器)。复制下面的地址,在别的浏览器里打开:",
                    "This computer could not open the page (no default browser). Copy the address below and open it "
                    "in a browser:");
}
std::string LoginSheetModel::startingText() { return L10n::pick("正在发起登录…", "Starting sign-in…"); }
std::string LoginSheetModel::workingText() { return L10n::pick("处理中…", "Working…"); }

std::string LoginSheetModel::deviceStep1() {
  return L10n::pick("① 打开授权页,登录你的 ChatGPT 账号(需 Plus/Pro,且在 设置→安全 开启「设备代码授权」)。",
                    "① Open the page and sign in to ChatGPT (Plus/Pro; enable Device Code Authorization under "
                    "Settings → Security).");
}
std::string LoginSheetModel::deviceStep2() {
  return L10n::pick("② 在页面里输入这个一次性码:", "② Enter this one-time code on the page:");
}
std::string LoginSheetModel::deviceStep3() {
  return L10n::pick("③ 页面确认后这里会自动完成(码 15 分钟内有效)。",
                    "③ It completes here automatically once the page confirms (code valid 15 min).");
}
std::string LoginSheetModel::waitingText() { return L10n::pick("等待页面确认…", "Waiting for confirmation…"); }
std::string LoginSheetModel::copyText() { return L10n::pick("复制", "Copy"); }

std::string LoginSheetModel::pasteStep1() {
  return L10n::pick("① 打开授权页,用你要添加的 Claude 账号登录。",
                    "① Open the page and sign in with the Claude account to add.");
}
std::string LoginSheetModel::pasteStep2() {
  return L10n::pick("② 授权后点页面上的「Copy code」整段复制,粘到这里:",
                    "② After authorizing, click “Copy code” on the page and paste it here:");
}
std::string LoginSheetModel::codePlaceholder() { return L10n::pick("粘贴授权码", "Paste the code"); }
std::string LoginSheetModel::pasteText() { return L10n::pick("粘贴", "Paste"); }
std::string LoginSheetModel::finishText() { return L10n::pick("完成登录", "Finish sign-in"); }

LoginSheetModel::OpenControls LoginSheetModel::openControls(const AIConfigStore& cfg) {
  return cfg.loginProxied() ? OpenControls::separateWindow : OpenControls::defaultBrowser;
}
std::string LoginSheetModel::openPageText() { return L10n::pick("打开授权页", "Open sign-in page"); }
std::string LoginSheetModel::separateWindowText() {
  return L10n::pick("用隔离窗口打开授权页", "Open sign-in page in a separate window");
}
std::string LoginSheetModel::proxyNote() {
  return L10n::pick("这个账号走代理。会用这台电脑上的 Chrome 一类浏览器单独开一个窗口,只走这个账号的代理。",
                    "This account uses a proxy. A separate Chrome-type browser window opens that only uses this "
                    "account's proxy.");
}
std::string LoginSheetModel::defaultBrowserText() {
  return L10n::pick("改用默认浏览器打开(走这台电脑自己的网络)",
                    "Use the default browser instead (this computer's own network)");
}

bool LoginSheetModel::finishEnabled(const AIConfigStore& cfg, const std::string& code) {
  return !trimmed(code).empty() && !cfg.busy();
}

std::optional<std::string> LoginSheetModel::errorText(const AIConfigStore& cfg) {
  // An empty text counts as no error, so the sheet shows no blank line.
  if (!cfg.error() || cfg.error()->empty()) return std::nullopt;
  return cfg.error();
}

bool LoginSheetModel::isWebAddress(const std::string& url) {
  size_t rest = 0;
  auto startsWithNoCase = [&](const char* scheme) {
    // The scheme has to be given in lower case, since just the address's characters are lowered. A
    // match also moves `rest` to where the authority begins.
    const std::string s(scheme);
    if (url.size() < s.size()) return false;
    for (size_t i = 0; i < s.size(); ++i)
      if (std::tolower(static_cast<unsigned char>(url[i])) != s[i]) return false;
    rest = s.size();
    return true;
  };
  if (!startsWithNoCase("https://") && !startsWithNoCase("http://")) return false;
  // No blanks or control bytes anywhere: such a text is not one address.
  for (unsigned char c : url)
    if (c <= 0x20 || c == 0x7f) return false;
  size_t end = url.find_first_of("/?#", rest);
  std::string authority = url.substr(rest, end == std::string::npos ? std::string::npos : end - rest);
  // The last `@` ends the user part, so the host is what follows it and not a name written before
  // it.
  if (auto at = authority.rfind('@'); at != std::string::npos) authority.erase(0, at + 1);
  std::string host = authority;
  // A bracketed host such as `[::1]:80` has colons of its own, so it is handled before the split
  // at the first colon.
  if (!host.empty() && host.front() == '[') {
    auto close = host.find(']');
    if (close == std::string::npos) return false;
    const std::string after = host.substr(close + 1);
    if (!after.empty() && after.front() != ':') return false;
    host = host.substr(1, close - 1);
  } else if (auto colon = host.find(':'); colon != std::string::npos) {
    const std::string port = host.substr(colon + 1);
    for (char c : port)
      if (!std::isdigit(static_cast<unsigned char>(c))) return false;
    host.resize(colon);
  }
  return !host.empty();
}

std::optional<std::string> LoginSheetModel::openableURL(const AIConfigStore& cfg) {
  if (!cfg.loginURL() || !isWebAddress(*cfg.loginURL())) return std::nullopt;
  return cfg.loginURL();
}

void LoginSheetModel::finish(AIConfigStore& cfg, const std::string& code, std::function<void(bool)> closed) {
  AIConfigStore* store = &cfg;
  cfg.submitLogin(AIConfigStore::cleanCode(code), [store, closed = std::move(closed)] {
    // A successful submit has run endLogin() by now, so a missing loginKind() means the sheet may
    // close; after a refusal the kind is still there and `closed` gets false.
    if (closed) closed(!store->loginKind());
  });
}

std::string AddAccountMenu::label() { return L10n::pick("添加账号", "Add account"); }

std::vector<AddAccountMenu::Entry> AddAccountMenu::entries() {
  // The first text of each entry is the kind, not a label; `codex` is the one pollCodexLogin()
  // accepts.
  return {{"claude", L10n::pick("Claude 账号", "Claude account")}, {"codex", L10n::pick("Codex 账号", "Codex account")}};
}

}  // namespace orvane
