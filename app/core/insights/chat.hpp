// The chat window: the server's web client from its loopback address. Here are the parts
// that need no toolkit: the page's address and navigation rules, the page bridge's message
// forms, the window's state (waiting notice, page or problem) and the answers the web view
// gives to the engine's questions.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/core/appactions.hpp"
#include "app/core/daemonstatus.hpp"
#include "app/core/mainmodel.hpp"
#include "app/core/supervisor.hpp"

namespace orvane {

// The parts of an absolute URL the rules look at; schemes and hosts lower-cased.
struct UrlParts {
  std::optional<std::string> scheme;
  std::optional<std::string> host;
  std::optional<int> port;
  // A port that is there but not a number from 0 to 65535.
  bool badPort = false;

  static UrlParts parse(std::string_view url);
};

namespace ChatURL {

enum class Route { allow, download, browser, ignore };

// "host:port" (the status record's `addr`) → "http://127.0.0.1:<port>/", or nothing.
std::optional<std::string> local(std::string_view addr);
// Whether `url` is plain http on a loopback host at the port of `base` (80 when none).
bool isLocal(std::string_view url, std::string_view base);
Route route(std::string_view url, std::string_view base, bool mainFrame);
// What of a mailto: link reaches the mail client: the address and a plain subject and body,
// each decoded and encoded again. Every other field (attach=, attachment=, cc= headers a
// client might honour with local files) is dropped.
std::string plainMailto(std::string_view url);

}  // namespace ChatURL

namespace ChatBridge {

enum class Target { pairing, ssh, remoteDesktop, fileAccess, service };
inline constexpr std::array<Target, 5> kAllTargets{Target::pairing, Target::ssh, Target::remoteDesktop,
                                                   Target::fileAccess, Target::service};
inline constexpr std::array<std::string_view, 1> features{"memoryShare"};

std::string_view rawValue(Target t);
// window.__orvaneShell = Object.freeze({ features: Object.freeze(["memoryShare"]) })
std::string featureScript();
// The message body as the engine serialises it (JSON text): {"open": "<raw value>"}.
std::optional<Target> target(std::string_view bodyJson);

}  // namespace ChatBridge

// The page's scripts, as injected at document start.
namespace ChatScripts {
// Every frame; keeps peer connections to the top window.
extern const std::string_view kSubframeWebRTCBlocker;
// Every frame; in a sub-frame the handler's post does nothing and cannot be put back (the
// engine's `window.webkit` itself cannot be removed), so what arrives comes from the top window.
extern const std::string_view kSubframeBridgeBlocker;
}  // namespace ChatScripts

// What an open request of the page does in the app.
void openTarget(AppActions& actions, ChatBridge::Target target);

// The user agent's application version: the release label, else a git build's
// "0~git<yyyymmdd>.<rev>" ("+modified" when the tree had changes), else "0~dev".
std::string chatAgentVersion(const std::string& label, const std::string& revision, const std::string& modified,
                             const std::string& time);

// ---- The window.

enum class ChatState { waiting, page, problem };
enum class NoticeIcon { spinner, power, networkSlash, warning };
enum class NoticeAction { retry, startService, manageService };

struct NoticeButton {
  std::string label;
  NoticeAction action;
  bool isDefault = false;
  bool operator==(const NoticeButton&) const = default;
};

struct ChatNotice {
  NoticeIcon icon = NoticeIcon::spinner;
  std::string title;
  std::string detail;  // empty: none shown
  std::vector<NoticeButton> buttons;
  bool operator==(const ChatNotice&) const = default;
};

// The waiting notice for a phase when no page can be shown.
ChatNotice waitingNotice(const Phase& phase, const std::optional<DaemonStatus>& status, bool chinese);
// The notice over the page while a problem is set.
ChatNotice problemNotice(const std::string& problem, bool chinese);

// The window's content: derived afresh from the supervisor's phase and status, plus the
// problem text and the reload token it owns.
class ChatWindowModel {
 public:
  explicit ChatWindowModel(bool chinese) : chinese_(chinese) {}

  // A render with the supervisor's published values; a changed server pid (none while there
  // is no status) clears the problem and raises the token.
  void update(const Phase& phase, const std::optional<DaemonStatus>& status);
  // The web view's report: a text to show, or nothing to clear it.
  void setProblem(std::optional<std::string> problem);
  // The problem notice's Retry.
  void retry();
  // A notice button: Retry here, the others through the app's actions.
  void press(NoticeAction action, AppActions& actions);

  std::optional<std::string> pageUrl() const;
  const std::optional<std::string>& problem() const { return problem_; }
  int64_t reloadToken() const { return reloadToken_; }
  ChatState state() const;
  // The notice to show: the waiting one, the problem one, or nothing over a plain page.
  std::optional<ChatNotice> notice() const;
  bool chinese() const { return chinese_; }

 private:
  bool chinese_;
  Phase phase_;
  std::optional<DaemonStatus> status_;
  std::optional<int32_t> pid_;
  bool seen_ = false;
  std::optional<std::string> problem_;
  int64_t reloadToken_ = 0;
};

// ---- The web view's answers.

// The URL and token of the last load the view started; a render with the same pair loads
// nothing, a new port or a raised token loads again.
class PageLoads {
 public:
  PageLoads(std::string url, int64_t token) : url_(std::move(url)), token_(token) {}
  // True (and the pair taken) when (url, token) differs from the last load.
  bool needsLoad(const std::string& url, int64_t token);
  const std::string& base() const { return url_; }

 private:
  std::string url_;
  int64_t token_;
};

enum class PolicyAnswer { use, download, ignore };

struct NavigationDecision {
  PolicyAnswer answer = PolicyAnswer::ignore;
  bool openBrowser = false;
  bool operator==(const NavigationDecision&) const = default;
};

// A navigation in any frame. The engine names neither the target nor the source frame, so
// data: and blob: pass here and the response decides; the browser opens only for a real
// click or a user gesture, never for a page's own script.
NavigationDecision navigationAction(std::string_view url, std::string_view base, bool linkClickWithButton,
                                    bool userGesture);

struct ResponseDecision {
  PolicyAnswer answer = PolicyAnswer::use;
  std::optional<std::string> problem;
  bool operator==(const ResponseDecision&) const = default;
};

// "This build of the service doesn't include the chat interface (HTTP 404)."
std::string httpProblemText(int status, bool chinese);
// A response: `status` is 0 for one that is not HTTP.
ResponseDecision navigationResponse(std::string_view url, std::string_view base, bool mainFrameMainResource,
                                    int status, bool mimeSupported, bool chinese);

enum class NewWindowAction { nothing, loadInPlace, download, browser };
// A page's window.open: its own server's pages replace the chat page in place.
NewWindowAction newWindow(std::string_view url, std::string_view base, bool userGesture);

// Downloads of the page. One the person started (a click or a user gesture that led to a
// download moments before the engine began it) is saved at once; any other is asked about,
// one question at a time, and refused while a question is open, so a script cannot fill the
// Downloads folder or the screen.
class DownloadGate {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::seconds kGestureLasts{5};
  enum class Answer { save, ask, refuse };

  // A click or gesture of the person that leads (or may lead) to a download.
  void vouch(Clock::time_point now) { vouchedUntil_ = now + kGestureLasts; }
  // A download the engine began: whether a recent gesture stands behind it (used up).
  bool take(Clock::time_point now);
  Answer decide(bool userStarted);
  // The open question was answered (or its download went away).
  void answered() { asking_ = false; }
  bool asking() const { return asking_; }

 private:
  std::optional<Clock::time_point> vouchedUntil_;
  bool asking_ = false;
};

struct DownloadQuestion {
  std::string title, detail, save, dontSave;
};
DownloadQuestion downloadQuestion(std::string_view fileName, bool chinese);

enum class LoadErrorDomain { network, policy, other };
inline constexpr int kNetworkErrorCancelled = 302;
inline constexpr int kPolicyErrorInterruptedByPolicyChange = 102;
// Whether a load that failed before it committed shows its error text.
bool showsLoadFailure(LoadErrorDomain domain, int code);

}  // namespace orvane
