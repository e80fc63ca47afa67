/*
 * Holds the rules of the chat window: which urls the web view may open, what notice stands in for
 * the page, and when the page must load again. UrlParts::parse feeds ChatURL::route, and
 * navigationAction, navigationResponse and newWindow turn its route into their answers.
 * ChatWindowModel::update stores the service's phase and status; pageUrl, state and notice are
 * worked out from them at each call, together with any stored problem. Messages from the page
 * become a ChatBridge target, which openTarget maps to an AppActions call.
 */
#include "app/core/insights/chat.hpp"
#include "app/core/insights/pagepanels.hpp"
#include "app/core/l10n.hpp"

#include <boost/json.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <cctype>

namespace orvane {
namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  // The cast to unsigned char matters: tolower on a negative char, such as a UTF-8 byte, is
  // undefined.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The result is a view into the argument's own text, so it must not outlive that text.
std::string_view trimmed(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

// A decimal number from 0 to 65535 (an optional leading "+"), or nothing.
std::optional<int> portNumber(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  // Five digits at most keep v below 100000, so the sum cannot overflow. "00080" gives 80, while
  // "008080" is refused for its length.
  if (s.empty() || s.size() > 5) return std::nullopt;
  int v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  if (v > 65535) return std::nullopt;
  return v;
}

bool schemeChar(char c, bool first) {
  if (std::isalpha(static_cast<unsigned char>(c))) return true;
  return !first && (std::isdigit(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.');
}

}  // namespace

UrlParts UrlParts::parse(std::string_view url) {
  UrlParts p;
  size_t colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0) return p;
  for (size_t i = 0; i < colon; ++i) {
    if (!schemeChar(url[i], i == 0)) return p;
  }
  p.scheme = lower(url.substr(0, colon));
  std::string_view rest = url.substr(colon + 1);
  if (!rest.starts_with("//")) return p;
  rest.remove_prefix(2);
  std::string_view authority = rest.substr(0, std::min(rest.find_first_of("/?#"), rest.size()));
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view host = authority;
  std::optional<std::string_view> port;
  // Colons inside brackets belong to an IPv6 address, so the port is looked for only after the
  // "]". "[::1]:8080" gives host "[::1]", brackets kept, and port 8080.
  if (authority.starts_with('[')) {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return p;
    host = authority.substr(0, close + 1);
    std::string_view after = authority.substr(close + 1);
    if (after.starts_with(':')) port = after.substr(1);
    else if (!after.empty()) return p;
  } else if (auto c = authority.rfind(':'); c != std::string_view::npos) {
    host = authority.substr(0, c);
    port = authority.substr(c + 1);
  }
  if (!host.empty()) p.host = lower(host);
  // "http://h:/" has an empty port, which parsers read as none.
  if (port && !port->empty()) {
    // portNumber accepts a leading "+", which is wrong in a url, so it is turned down here.
    // badPort tells an unusable port from an absent one, which isLocal reads as 80.
    p.port = portNumber(*port);
    if (!p.port || port->front() == '+') {
      p.port.reset();
      p.badPort = true;
    }
  }
  return p;
}

namespace ChatURL {

std::optional<std::string> local(std::string_view addr) {
  addr = trimmed(addr);
  auto colon = addr.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  auto port = portNumber(addr.substr(colon + 1));
  if (!port || *port < 1) return std::nullopt;
  return fmt::format("http://127.0.0.1:{}/", *port);
}

bool isLocal(std::string_view url, std::string_view base) {
  UrlParts u = UrlParts::parse(url);
  if (u.scheme != "http" || !u.host || u.badPort) return false;
  const std::string& h = *u.host;
  if (h != "127.0.0.1" && h != "localhost" && h != "::1" && h != "[::1]") return false;
  UrlParts b = UrlParts::parse(base);
  if (b.badPort) return false;
  // 80 is the http default, so a url without a port matches a base that names 80.
  return u.port.value_or(80) == b.port.value_or(80);
}

// Sorts by scheme; unknown schemes and text without one are ignored. Only http is compared with
// base: https goes to the browser even for a loopback host.
Route route(std::string_view url, std::string_view base, bool mainFrame) {
  UrlParts u = UrlParts::parse(url);
  if (!u.scheme) return Route::ignore;
  const std::string& s = *u.scheme;
  if (s == "about") return Route::allow;
  // Content made by the page itself may fill an embedded frame, but in the main frame it would
  // replace the chat, so there it becomes a download.
  if (s == "blob" || s == "data") return mainFrame ? Route::download : Route::allow;
  if (s == "http") return isLocal(url, base) ? Route::allow : Route::browser;
  if (s == "https" || s == "mailto") return Route::browser;
  return Route::ignore;
}

namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string percentDecoded(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    // An escape needs two hex digits after the "%". Otherwise the "%" is copied as it stands:
    // "%41" becomes "A", while "%4" and "%zz" stay unchanged.
    if (s[i] == '%' && i + 2 < s.size()) {
      int hi = hexValue(s[i + 1]), lo = hexValue(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += s[i];
  }
  return out;
}

// Everything but unreserved characters encoded, so nothing in a value reads as a separator.
std::string percentEncoded(std::string_view s, std::string_view keep) {
  std::string out;
  for (char c : s) {
    const auto u = static_cast<unsigned char>(c);
    if (std::isalnum(u) || keep.find(c) != std::string_view::npos) out += c;
    else out += fmt::format("%{:02X}", u);
  }
  return out;
}

}  // namespace

// Rebuilds a mailto url from its address, subject and body alone, dropping other fields.
// "mailto:a%3Fb@c?cc=x&subject=Hi%20you" becomes "mailto:ab@c?subject=Hi%20you": the decoded "?"
// is removed from the address and cc is left out.
std::string plainMailto(std::string_view url) {
  // Without a colon, find returns npos and adding 1 wraps to 0, so the whole text is kept.
  std::string_view rest = url.substr(std::min(url.find(':') + 1, url.size()));
  rest = rest.substr(0, std::min(rest.find('#'), rest.size()));
  const size_t q = rest.find('?');
  // Only what an address holds; a "?" or "&" that was encoded must not start fields again.
  std::string address;
  for (char c : percentDecoded(rest.substr(0, std::min(q, rest.size())))) {
    const auto u = static_cast<unsigned char>(c);
    if (std::isalnum(u) || u >= 0x80 || std::string_view("@.-_+!$'*/=^`{|}~,").find(c) != std::string_view::npos)
      address += c;
  }
  // The kept characters match the filter above, so what gets encoded here is the bytes of
  // non-ASCII letters.
  std::string out = "mailto:" + percentEncoded(address, "@.-_+!$'*/=^`{|}~,");
  std::optional<std::string> subject, body;
  if (q != std::string_view::npos) {
    std::string_view query = rest.substr(q + 1);
    while (!query.empty()) {
      const size_t amp = std::min(query.find('&'), query.size());
      std::string_view field = query.substr(0, amp);
      query.remove_prefix(std::min(amp + 1, query.size()));
      const size_t eq = field.find('=');
      if (eq == std::string_view::npos) continue;
      const std::string name = lower(field.substr(0, eq));
      std::optional<std::string>* slot = name == "subject" ? &subject : name == "body" ? &body : nullptr;
      // The first subject or body wins, even if its value is empty; later duplicates and other
      // names are skipped.
      if (!slot || *slot) continue;
      // Plain text: control characters go, except a body's line breaks.
      std::string text;
      for (char c : percentDecoded(field.substr(eq + 1))) {
        // Runs on decoded text, so an escaped line break is caught as well: "a%0Ab" becomes "a b"
        // in a subject but keeps its break in a body.
        const auto u = static_cast<unsigned char>(c);
        if (u >= 0x20 && u != 0x7f) text += c;
        else if (slot == &body && (c == '\n' || c == '\r' || c == '\t')) text += c;
        else text += ' ';
      }
      *slot = std::move(text);
    }
  }
  char sep = '?';
  // Subject comes before body whatever the input order, and sep is "?" only for the first field
  // written.
  for (auto [name, value] : {std::pair{"subject", &subject}, std::pair{"body", &body}}) {
    if (!*value) continue;
    out += sep;
    out += name;
    out += '=';
    out += percentEncoded(**value, "-._~");
    sep = '&';
  }
  return out;
}

}  // namespace ChatURL

namespace ChatBridge {

// These words are what target() matches against the page's message, so renaming one breaks pages
// that send the old word.
std::string_view rawValue(Target t) {
  switch (t) {
    case Target::pairing: return "pairing";
    case Target::ssh: return "ssh";
    case Target::remoteDesktop: return "remoteDesktop";
    case Target::fileAccess: return "fileAccess";
    case Target::service: return "service";
  }
  return "";
}

// Builds a frozen object listing the feature names, so a page can read the list but not alter it.
// Names are put between quotes without escaping, so they must hold no quote or backslash.
std::string featureScript() {
  std::string s = "window.__orvaneShell = Object.freeze({ features: Object.freeze([";
  for (size_t i = 0; i < features.size(); ++i) {
    if (i > 0) s += ", ";
    s += '"';
    s += features[i];
    s += '"';
  }
  s += "]) })";
  return s;
}

// Expects an object such as {"open":"ssh"}. Bad JSON, another type, a missing key or an unknown
// word gives nothing, and case matters. Other keys are ignored.
std::optional<Target> target(std::string_view bodyJson) {
  boost::system::error_code ec;
  // The error_code overload reports bad JSON through ec where the plain one would throw.
  boost::json::value v = boost::json::parse(bodyJson, ec);
  if (ec || !v.is_object()) return std::nullopt;
  const boost::json::value* open = v.as_object().if_contains("open");
  if (!open || !open->is_string()) return std::nullopt;
  const std::string_view raw = open->as_string();
  for (Target t : kAllTargets) {
    if (rawValue(t) == raw) return t;
  }
  return std::nullopt;
}

}  // namespace ChatBridge

namespace ChatScripts {
// Acts in embedded frames only, as window.self equals window.top in the page itself. The try sits
// inside the loop, so a failure on one name does not skip the other.
const std::string_view kSubframeWebRTCBlocker =
    R"(if (window.self !== window.top) for (const k of ["RTCPeerConnection", "webkitRTCPeerConnection"]) try { Object.defineProperty(window, k, { value: undefined, writable: false, configurable: false }) } catch (e) {})";
// Replaces postMessage on the handler and on its prototype, so that neither leads an embedded
// frame to the real one. If the handler does not exist, the catch ends the script quietly.
const std::string_view kSubframeBridgeBlocker =
    R"(if (window.self !== window.top) try { const h = window.webkit.messageHandlers.orvane; for (const o of [h, Object.getPrototypeOf(h)]) Object.defineProperty(o, "postMessage", { value: function () {}, writable: false, configurable: false }) } catch (e) {})";
}  // namespace ChatScripts

void openTarget(AppActions& actions, ChatBridge::Target target) {
  using ChatBridge::Target;
  switch (target) {
    case Target::pairing: actions.showMain(MainSection::pairing); return;
    case Target::ssh: actions.showMain(MainSection::ssh); return;
    case Target::remoteDesktop: actions.showMain(MainSection::desktop); return;
    case Target::fileAccess: actions.showFileAccess(); return;
    case Target::service: actions.showMain(std::nullopt); return;
  }
}

std::string chatAgentVersion(const std::string& label, const std::string& revision, const std::string& modified,
                             const std::string& time) {
  if (!label.empty()) return label;
  // time is ISO 8601: "2026-12-19T...".
  if (revision.size() < 7 || time.size() < 10) return "0~dev";
  // Takes year, month and day around the dashes: "2026-12-19T..." with revision "0123456789" gives
  // "0~git20261219.0123456". The length checks above keep each substr in range.
  std::string date = time.substr(0, 4) + time.substr(5, 2) + time.substr(8, 2);
  std::string v = "0~git" + date + "." + revision.substr(0, 7);
  if (modified == "true") v += "+modified";
  return v;
}

// ---- The window.

namespace {

NoticeButton manageButton(bool zh, bool isDefault = false) {
  return {L10n::pick(zh, "电脑端管理…", "Manage Service…"), NoticeAction::manageService, isDefault};
}
}  // namespace

// Covers every phase in which no page can be shown. Spinner notices carry no buttons, because the
// wait ends without the user; the others offer at least the manage button.
ChatNotice waitingNotice(const Phase& phase, const std::optional<DaemonStatus>& status, bool zh) {
  switch (phase.kind) {
    case Phase::idle:
    case Phase::starting:
      return {NoticeIcon::spinner, L10n::pick(zh, "正在启动电脑端…", "Starting the service…"), "", {}};
    case Phase::stopping:
      return {NoticeIcon::spinner, L10n::pick(zh, "正在停止电脑端…", "Stopping the service…"), "", {}};
    case Phase::missingBinary:
      // Starting cannot help while the program itself is missing.
      return {NoticeIcon::warning,
              L10n::pick(zh, "Orvane 安装不完整", "Orvane is incomplete"),
              L10n::pick(zh, "找不到内置的 zvt,请重新下载安装。", "The bundled zvt is missing — please reinstall."),
              {manageButton(zh)}};
    case Phase::stopped:
    case Phase::failed:
      return {NoticeIcon::power,
              L10n::pick(zh, "电脑端没有在运行", "The service isn't running"),
              L10n::pick(zh, "对话界面要靠这台电脑上的服务。启动之后这里会自动打开。",
                         "The chat interface needs the service on this computer. It opens here automatically once the "
                         "service starts."),
              {{L10n::pick(zh, "启动服务", "Start Service"), NoticeAction::startService, true}, manageButton(zh)}};
    case Phase::running:
    case Phase::external:
      // When notice() asks, a ready status here means ChatURL::local found no usable port in the
      // address, so waiting longer would not help.
      if (status && status->ready) {
        return {NoticeIcon::networkSlash,
                L10n::pick(zh, "这台电脑没有开本机界面", "The local interface is off on this computer"),
                L10n::pick(zh, "电脑端现在只走中转,没有在本机开放网页界面。",
                           "The service is relay-only right now, so there is no local web interface."),
                {manageButton(zh)}};
      }
      return {NoticeIcon::spinner, L10n::pick(zh, "电脑端正在准备…", "The service is getting ready…"), "", {}};
  }
  return {};
}

ChatNotice problemNotice(const std::string& problem, bool zh) {
  return {NoticeIcon::warning,
          L10n::pick(zh, "没能打开对话界面", "Couldn't open the chat interface"),
          problem,
          {{L10n::pick(zh, "重试", "Retry"), NoticeAction::retry, true}, manageButton(zh)}};
}

// Compares the service's pid with the last one seen: a change means another process answers, so
// the old problem no longer applies and the page must load again. Losing the status counts as a
// change too, so 100, none, 200 raises the token twice.
void ChatWindowModel::update(const Phase& phase, const std::optional<DaemonStatus>& status) {
  phase_ = phase;
  status_ = status;
  std::optional<int32_t> pid;
  if (status) pid = status->pid;
  // The first call only records the pid, since there is nothing to reload yet. pid_ alone could
  // not tell this, because an empty pid is also a valid observation.
  if (!seen_) {
    seen_ = true;
    pid_ = pid;
    return;
  }
  if (pid != pid_) {
    pid_ = pid;
    problem_.reset();
    ++reloadToken_;
  }
}

void ChatWindowModel::setProblem(std::optional<std::string> problem) { problem_ = std::move(problem); }

// The url is usually unchanged on a retry, so the raised token is what lets PageLoads::needsLoad
// answer true again.
void ChatWindowModel::retry() {
  problem_.reset();
  ++reloadToken_;
}

void ChatWindowModel::press(NoticeAction action, AppActions& actions) {
  switch (action) {
    case NoticeAction::retry: retry(); return;
    case NoticeAction::startService: actions.startService(); return;
    case NoticeAction::manageService: actions.showMain(std::nullopt); return;
  }
}

// A ready status is required and so is a usable port in its address; the phase plays no part.
std::optional<std::string> ChatWindowModel::pageUrl() const {
  if (!status_ || !status_->ready) return std::nullopt;
  return ChatURL::local(status_->addr);
}

// Waiting outranks a problem: without a page url a stored problem stays hidden, but it is kept.
ChatState ChatWindowModel::state() const {
  if (!pageUrl()) return ChatState::waiting;
  return problem_ ? ChatState::problem : ChatState::page;
}

std::optional<ChatNotice> ChatWindowModel::notice() const {
  switch (state()) {
    case ChatState::waiting: return waitingNotice(phase_, status_, chinese_);
    // problem_ can be dereferenced because state() returns problem only when it is set.
    case ChatState::problem: return problemNotice(*problem_, chinese_);
    case ChatState::page: return std::nullopt;
  }
  return std::nullopt;
}

// ---- The web view's answers.

bool PageLoads::needsLoad(const std::string& url, int64_t token) {
  // Remembers the pair it answers true for, so asking again with the same url and token gives
  // false and a repeated refresh does not reload the page.
  if (url == url_ && token == token_) return false;
  url_ = url;
  token_ = token;
  return true;
}

NavigationDecision navigationAction(std::string_view url, std::string_view base, bool linkClickWithButton,
                                    bool userGesture) {
  // Passing false lets blob and data through at this stage; navigationResponse asks again with the
  // main frame known. A browser url never opens in the view, and its flag is true only after a
  // click or gesture, so a script alone cannot raise it.
  switch (ChatURL::route(url, base, false)) {
    case ChatURL::Route::allow: return {PolicyAnswer::use, false};
    case ChatURL::Route::download: return {PolicyAnswer::download, false};
    case ChatURL::Route::browser: return {PolicyAnswer::ignore, linkClickWithButton || userGesture};
    case ChatURL::Route::ignore: return {PolicyAnswer::ignore, false};
  }
  return {};
}

std::string httpProblemText(int status, bool zh) {
  return zh ? fmt::format("这个版本的电脑端没有带对话界面(返回 {})。", status)
            : fmt::format("This build of the service doesn't include the chat interface (HTTP {}).", status);
}

ResponseDecision navigationResponse(std::string_view url, std::string_view base, bool mainFrameMainResource,
                                    int status, bool mimeSupported, bool zh) {
  // Checked before the status and type, because a blob or data url in the main frame is a download
  // even if the view could display it.
  if (mainFrameMainResource && ChatURL::route(url, base, true) == ChatURL::Route::download) {
    return {PolicyAnswer::download, std::nullopt};
  }
  // Limited to the page's own main resource, so a failing image or embedded frame does not replace
  // the chat with a notice.
  if (mainFrameMainResource && status >= 400) return {PolicyAnswer::ignore, httpProblemText(status, zh)};
  if (mimeSupported) return {PolicyAnswer::use, std::nullopt};
  // Only the page itself may offer a file: an embedded frame's response is never saved.
  return {mainFrameMainResource ? PolicyAnswer::download : PolicyAnswer::ignore, std::nullopt};
}

NewWindowAction newWindow(std::string_view url, std::string_view base, bool userGesture) {
  // An empty or about url would leave a blank window, so it is answered before route, which would
  // allow about and so load it over the chat.
  UrlParts u = UrlParts::parse(url);
  if (url.empty() || u.scheme == "about") return NewWindowAction::nothing;
  switch (ChatURL::route(url, base, true)) {
    case ChatURL::Route::allow: return NewWindowAction::loadInPlace;
    case ChatURL::Route::download: return NewWindowAction::download;
    case ChatURL::Route::browser: return userGesture ? NewWindowAction::browser : NewWindowAction::nothing;
    case ChatURL::Route::ignore: return NewWindowAction::nothing;
  }
  return NewWindowAction::nothing;
}

bool DownloadGate::take(Clock::time_point now) {
  const bool vouched = vouchedUntil_ && now < *vouchedUntil_;
  // Cleared whether or not it was still in time, so one vouching covers one download at most. The
  // deadline itself is already too late.
  vouchedUntil_.reset();
  return vouched;
}

DownloadGate::Answer DownloadGate::decide(bool userStarted) {
  if (userStarted) return Answer::save;
  // One question at a time: while asking_ is set, further downloads the user did not start are
  // refused without a prompt. Those the user started are saved before this check.
  if (asking_) return Answer::refuse;
  asking_ = true;
  return Answer::ask;
}

DownloadQuestion downloadQuestion(std::string_view fileName, bool zh) {
  const std::string name = ChatPanels::shown(fileName, 80, 1);
  if (zh)
    return {"要保存“" + name + "”吗?", "页面想把这个文件存到下载文件夹,但不是你点的下载。", "保存", "不保存"};
  return {"Save “" + name + "”?", "The page wants to save this file in Downloads, but you did not ask for it.", "Save",
          "Don't Save"};
}

bool showsLoadFailure(LoadErrorDomain domain, int code) {
  // Codes mean something only within their domain, so both are compared. These two cases are loads
  // that were cancelled or stopped by a policy answer such as ignore or download, not failures to
  // report.
  if (domain == LoadErrorDomain::network && code == kNetworkErrorCancelled) return false;
  if (domain == LoadErrorDomain::policy && code == kPolicyErrorInterruptedByPolicyChange) return false;
  return true;
}

}  // namespace orvane
