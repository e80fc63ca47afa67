// Adding an account: the Claude sign-in by pasted code and the Codex sign-in by device code.
// The store's sign-in operations live in login.cpp; what the sign-in sheet shows and what its
// controls do is plain logic here, the desktop side only draws it.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/core/aiconfig/store.hpp"
#include "app/core/mainloop.hpp"

namespace orvane {

// A running device-code wait, owned by the sheet that started it.
class AIConfigStore::PollTask {
 public:
  // Ends the wait at once: the pause is dropped and no further listing goes out. A listing
  // already on its way is still applied.
  void cancel();
  bool cancelled() const { return cancelled_; }
  // Whether the wait is over (ended by itself or cancelled).
  bool finished() const { return finished_ || cancelled_; }
  int polls() const { return polls_; }

 private:
  friend class AIConfigStore;
  MainLoop* loop_ = nullptr;
  WatchId timer_ = 0;
  bool cancelled_ = false;
  bool finished_ = false;
  int polls_ = 0;
  std::string accountId_;
  Done done_;
};

// The sheet's device-code wait, keyed to the value of `loginCode`: a new value cancels the
// running wait and starts one for it (none while the code is absent).
class LoginSheetPoll {
 public:
  ~LoginSheetPoll() { stop(); }
  // Called whenever the sheet redraws.
  void update(AIConfigStore& cfg);
  // The sheet closes.
  void stop();
  const std::shared_ptr<AIConfigStore::PollTask>& task() const { return task_; }

 private:
  std::shared_ptr<AIConfigStore::PollTask> task_;
  std::optional<std::string> code_;
  bool keyed_ = false;
  bool stopped_ = false;
};

struct LoginSheetModel {
  enum class State { starting, deviceCode, pasteCode, ended };
  // What the open-page controls offer.
  enum class OpenControls { defaultBrowser, separateWindow };

  static State state(const AIConfigStore& cfg);
  static std::string title(const AIConfigStore& cfg);
  static std::string cancelText();
  // After a refused code: the sign-in is over, a new one starts from its first step.
  static std::string startAgainText();
  static void startAgain(AIConfigStore& cfg);
  // The desktop could not open the sign-in page: the address is shown to copy instead.
  static std::string cannotOpenText();
  static std::string startingText();
  static std::string workingText();

  static std::string deviceStep1();
  static std::string deviceStep2();
  static std::string deviceStep3();
  static std::string waitingText();
  static std::string copyText();  // the copy button's tooltip and name

  static std::string pasteStep1();
  static std::string pasteStep2();
  static std::string codePlaceholder();
  static std::string pasteText();  // the paste button's tooltip and name
  static std::string finishText();

  static OpenControls openControls(const AIConfigStore& cfg);
  static std::string openPageText();
  static std::string separateWindowText();
  static std::string proxyNote();
  static std::string defaultBrowserText();

  // The finish button: a code that is not blank, and nothing waiting for the server.
  static bool finishEnabled(const AIConfigStore& cfg, const std::string& code);
  static bool separateWindowEnabled(const AIConfigStore& cfg) { return !cfg.busy(); }
  // The error label's text, while the store holds a non-empty one.
  static std::optional<std::string> errorText(const AIConfigStore& cfg);
  static bool showsWorking(const AIConfigStore& cfg) { return cfg.busy(); }

  // The sign-in page to hand to the default browser: only an http or https address with a
  // host; anything else is not opened.
  static std::optional<std::string> openableURL(const AIConfigStore& cfg);
  static bool isWebAddress(const std::string& url);

  // The finish button pressed: the field's text, cleaned, goes to the server; `closed` is told
  // whether the sign-in has ended (the sheet then closes).
  static void finish(AIConfigStore& cfg, const std::string& code, std::function<void(bool closed)> closed = {});
};

// The accounts section's add menu: each entry starts a sign-in of its engine kind.
struct AddAccountMenu {
  struct Entry {
    std::string kind;
    std::string text;
  };
  static std::string label();
  static std::vector<Entry> entries();
  static bool enabled(const AIConfigStore& cfg) { return !cfg.busy(); }
  static void choose(AIConfigStore& cfg, const std::string& kind) { cfg.startLogin(kind); }
};

}  // namespace orvane
