// What the app tools share: the frame capture, the conversation look-up, consent, the
// normalisers, the text shapers and state texts, the notes and the proxy view.
#include <time.h>

#include <ctime>
#include <map>

#include "base/strings.hpp"
#include "fmt/format.h"
#include "server/group/group.hpp"
#include "server/group/window/host.hpp"
#include "server/i18n/translate.hpp"
#include "server/providers/runtime/state.hpp"
#include "server/window/core/tuning.hpp"
#include "server/window/lead/app.hpp"
#include "server/window/lead/app_text.hpp"
#include "server/window/lifecycle/engineswitch.hpp"

namespace zvt::window {

// ---- texts ----

namespace {

// Byte offsets of each rune start, and the end.
std::vector<size_t> runeStarts(std::string_view s) {
  // For a text of k runes this ends up with k + 1 offsets, so size() - 1 is the rune count and
  // at[k] is a valid end position. Empty text gives just {0}.
  std::vector<size_t> at;
  for (size_t i = 0; i < s.size();) {
    at.push_back(i);
    i += base::decode_rune(s, i).size;
  }
  // The closing offset lets callers cut at "after the last rune" without a special case; appClip
  // relies on it when the tail is empty.
  at.push_back(s.size());
  return at;
}

}  // namespace

// Keeps the first three fifths and the last two fifths of n runes and names how many were dropped
// between them. With n = 5 and six letters, h is 3, the head is runes 0 to 2, the tail starts at
// at[6 - 2] and has two runes, and one is reported as omitted. The marker comes on top of n, so a
// clipped result is longer than n runes.
std::string appClip(std::string_view text, size_t n) {
  auto at = runeStarts(text);
  const size_t total = at.size() - 1;
  // Counting runes rather than bytes means text of exactly n characters comes back whole, however
  // many bytes it takes.
  if (total <= n) return std::string(text);
  const size_t h = 3 * n / 5;
  std::string out(text.substr(0, at[h]));
  out += fmt::format("\n…({} characters omitted)…\n", total - n);
  out += text.substr(at[total - (n - h)]);
  return out;
}

// Rebuilds the text from its words, so any run of appSpace characters becomes one blank and the
// ends are trimmed. The limit is applied to the collapsed text, not to the input. A cut result
// holds n runes plus the ellipsis.
std::string appOneLine(std::string_view text, size_t n) {
  std::string out, word;
  auto flush = [&] {
    if (word.empty()) return;
    // The separator is written before a word and never after it, which is why leading and trailing
    // white space leaves no blank behind.
    if (!out.empty()) out += ' ';
    out += word;
    word.clear();
  };
  for (size_t i = 0; i < text.size();) {
    auto r = base::decode_rune(text, i);
    if (appSpace(r.r))
      flush();
    else
      word.append(text.substr(i, r.size));
    i += r.size;
  }
  // The last word has no space after it to trigger a flush.
  flush();
  if (base::rune_count(out) > n) return std::string(base::truncate_runes(out, n)) + "…";
  return out;
}

// Rounds down to the unit shown: 59,900 ms is "59s", 3,599 s is "59m", and 11,100 s is 3 hours
// with 300 s left, "3h05m". Negative spans, possible when two clocks disagree, read as "0s".
std::string appDur(std::chrono::milliseconds d) {
  const int64_t s = d.count() / 1000;
  if (s < 60) return fmt::format("{}s", s < 0 ? 0 : s);
  if (s < 3600) return fmt::format("{}m", s / 60);
  return fmt::format("{}h{:02}m", s / 3600, s % 3600 / 60);
}

// Uses the process's local zone, so the result depends on TZ. The format must expand to fewer than
// 64 bytes; strftime returns 0 otherwise and the result is empty.
std::string appLocalTime(int64_t unix, const char* format) {
  time_t t = static_cast<time_t>(unix);
  struct tm tm{};
  ::localtime_r(&t, &tm);
  char buf[64];
  size_t n = std::strftime(buf, sizeof buf, format, &tm);
  return std::string(buf, n);
}

// Takes milliseconds, while appLocalTime takes seconds. Zero and negative values stand for a
// moment that was never recorded.
std::string appWhen(int64_t ms) {
  if (ms <= 0) return "unknown";
  // Floor division keeps the minute right for moments before a whole second.
  return appLocalTime(ms / 1000, "%Y-%m-%d %H:%M");
}

// ---- frame capture ----

AppCapture::AppCapture() : s_(std::make_shared<State>()) {}

// Send functions handed out earlier may outlive the capture. They hold the state themselves, so
// closing it here makes their later frames vanish instead of piling up.
AppCapture::~AppCapture() {
  base::MutexLock l(s_->mu);
  s_->closed = true;
}

// The returned function shares ownership of the state and never refers to the AppCapture object,
// so it can be called from another thread and after the capture is destroyed.
ReplyFn AppCapture::send() const {
  return [s = s_](const protocol::Outbound& f) {
    base::MutexLock l(s->mu);
    if (!s->closed) s->frames.push_back(f);
  };
}

// Reading ends the capture for good: closed is set under the same lock that send() takes, so a
// frame is either in this copy or dropped. Call it only once the request being captured has
// finished sending.
std::vector<protocol::Outbound> AppCapture::frames() {
  base::MutexLock l(s_->mu);
  s_->closed = true;
  return s_->frames;
}

// Looks for the first error frame and translates its key when it has one, else takes its plain
// message. It goes through frames(), so asking for the error closes the capture too.
std::optional<base::Error> AppCapture::err(const std::string& locale) {
  for (const auto& f : frames()) {
    if (f.type != "error") continue;
    return base::Error(f.MsgKey.empty() ? f.message : i18n::T(locale, f.MsgKey, f.MsgArgs));
  }
  return std::nullopt;
}

// ---- windows ----

std::vector<std::shared_ptr<Window>> appWindows(Manager& m) {
  // Takes a snapshot in the order of m.order. The manager's lock is held only while the pointers
  // are copied, so callers can lock each window afterwards without holding both, and the shared
  // pointers keep a window alive if it is closed meanwhile. Ids in the order with no window behind
  // them are skipped.
  std::vector<std::shared_ptr<Window>> out;
  base::MutexLock l(m.mu);
  out.reserve(m.order.size());
  for (const auto& id : m.order)
    if (auto it = m.windows.find(id); it != m.windows.end()) out.push_back(it->second);
  return out;
}

// Resolves an id first and a title only when no window has that id. Ordinary conversations are the
// only successful results: a window that belongs to a group is refused, with wording that depends
// on whether it is the caller's own group.
base::Result<std::shared_ptr<Window>> appConversation(const LeadCall& c, std::string_view idArg) {
  const std::string id(appTrim(idArg));
  if (id.empty()) return base::Fail(base::Error("missing \"id\" (a conversation id from conversations_list)"));
  std::shared_ptr<Window> w = c.m->get(id);
  if (!w) {
    std::vector<std::shared_ptr<Window>> hits;
    bool ownGroup = false;
    for (const auto& x : appWindows(*c.m)) {
      // Titles must match exactly, case included. A title match inside the caller's own group is
      // remembered just for a better refusal, and one inside another group is ignored, so it ends
      // in the plain "no conversation" answer.
      if (x->titleOf() != id) continue;
      const std::string g = x->groupOf().first;
      if (g.empty())
        hits.push_back(x);
      else if (g == c.groupID)
        ownGroup = true;
    }
    if (hits.empty()) {
      if (ownGroup)
        return base::Failf("{} is a member of your own group chat, not an ordinary conversation; use the member_* tools for it",
                           appQ(id));
      return base::Failf("no conversation with id {} (it may have been closed); call conversations_list for the current ids",
                         appQ(id));
    }
    // Titles are not unique, so the tool lists the candidate ids instead of picking one.
    if (hits.size() > 1) {
      std::vector<std::string> ids;
      for (const auto& x : hits) ids.push_back(x->ID);
      return base::Failf("{} conversations are titled {}; use one of these ids: {}", hits.size(), appQ(id),
                         base::join(ids, ", "));
    }
    w = hits.front();
  }
  // Matters for windows found by id; those found by title were already filtered to have no group.
  const std::string g = w->groupOf().first;
  if (g.empty()) return w;
  if (g == c.groupID)
    return base::Fail(base::Error(
        "that conversation is a member of your own group chat; use the member_* tools for it (member_assign / "
        "member_peek / member_stop / member_update)"));
  return base::Fail(base::Error(
      "that conversation belongs to another group chat; you can only manage ordinary conversations and your own group"));
}

// Consent given on one window counts for the whole manager, group members included. The scan walks
// a snapshot and locks one window at a time.
bool appConsented(Manager& m, const std::string& key) {
  // Without this an empty key would equal the providerConsent of a window that has none, and count
  // as consent.
  if (key.empty()) return false;
  for (const auto& w : appWindows(m)) {
    base::MutexLock l(w->mu);
    if (w->providerConsent == key) return true;
  }
  return false;
}

// The engine id stays first in the text so that it can be passed back to a tool; a label is only
// added in brackets.
std::string appEngineText(Manager& m, const std::string& engine) {
  if (engine.empty()) return "follows the current account (now " + m.accounts.currentAccountID() + ")";
  ProviderCheck p = checkProvider(m, engine);
  if (p.isProvider) return engine + (p.known ? " (" + p.displayName + ")" : " (a platform that has been removed)");
  const ACPAgent* a = acpAgent(engine);
  // The label is that of the agent kind, so only an id equal to the kind gets it: "gemini" becomes
  // "gemini (Gemini)", while "gemini-2" stays bare.
  if (a && !a->label.empty() && engine == a->kind) return engine + " (" + std::string(a->label) + ")";
  return engine;
}

// ---- normalisers ----

const std::vector<std::string_view> kAppEfforts{"minimal", "low", "medium", "high", "xhigh", "max"};
// "default" is left out of both lists because appOptValue accepts it separately and turns it into
// the empty string.
const std::vector<std::string_view> kAppPermModes{"acceptEdits", "plan", "bypassPermissions"};

// The empty string is the normal form of "default", so blank input and "Default" both succeed with
// it. The listed values are compared with case: " high " passes after trimming, "High" is refused.
base::Result<std::string> appOptValue(std::string_view name, std::string_view value,
                                      const std::vector<std::string_view>& allowed) {
  std::string_view v = appTrim(value);
  if (v.empty() || base::iequals_ascii(v, "default")) return std::string();
  for (auto a : allowed)
    if (v == a) return std::string(v);
  std::vector<std::string> list(allowed.begin(), allowed.end());
  return base::Failf("{} must be one of: default, {}", name, base::join(list, ", "));
}

// Only the shape is checked, at most 120 characters and no blanks, tabs or line breaks; whether
// the model exists is not looked up here.
base::Result<std::string> appModelValue(std::string_view value) {
  std::string_view v = appTrim(value);
  if (v.empty() || base::iequals_ascii(v, "default")) return std::string();
  if (base::rune_count(v) <= 120 && v.find_first_of(" \t\r\n") == std::string_view::npos) return std::string(v);
  return base::Fail(base::Error("model must be a model id such as the ones accounts_list shows (no spaces)"));
}

base::Result<std::string> appTitleValue(std::string_view value) {
  std::string_view v = appTrim(value);
  if (v.empty()) return base::Fail(base::Error("title must not be empty"));
  // Counted in characters after trimming, so surrounding blanks don't use up the 200.
  if (base::rune_count(v) > 200) return base::Fail(base::Error("title is too long (at most 200 characters)"));
  return std::string(v);
}

// ---- state ----

int64_t appLastActiveMs(const Window& w) {
  // Walks from the newest event back to the first one that carries a time, as events with ts 0 say
  // nothing about activity. With none, the start of the turn is the best answer left.
  base::MutexLock l(w.mu);
  for (auto it = w.events.rbegin(); it != w.events.rend(); ++it)
    if (it->ts > 0) return it->ts;
  return w.turnStartMs;
}

// Builds one line from a window snapshot: the state first, then each extra that applies, so an
// idle window can still show queued messages, background tasks or a quota wait.
std::string appStateText(int64_t nowMs, const protocol::WindowInfo& info) {
  std::string out;
  if (info.state == "running") {
    out = "running";
    if (info.turnStartMs > 0) out += " for " + appDur(std::chrono::milliseconds(nowMs - info.turnStartMs));
  } else if (info.state == "error") {
    out = "idle (the last turn failed)";
  } else {
    out = "idle";
    if (!info.lastTurnEnd.empty()) out += " (last turn: " + info.lastTurnEnd + ")";
  }
  if (!info.pending.empty()) out += fmt::format(", {} message(s) queued", info.pending.size());
  if (info.bgTasks > 0) out += fmt::format(", {} background task(s) still running", info.bgTasks);
  // quotaWaitUntil is in seconds and appWhen wants milliseconds.
  if (info.quotaWaitUntil > 0) out += ", waiting for quota until " + appWhen(info.quotaWaitUntil * 1000);
  return out;
}

void appNote(const LeadCall& c, const std::string& key, i18n::Args args) {
  // With no group manager the note is silently dropped; a tool's own result never depends on it.
  if (auto* g = groupManager(*c.m)) g->LeadNote(c.groupID, c.memberID, key, std::move(args));
}

// ---- the lead's own permission mode ----

std::string appLeadPermMode(const LeadCall& c) {
  // Plan mode is temporary, so the limit is the mode the lead returns to afterwards. An empty
  // result means the default mode, and a window that no longer exists gives the same.
  auto w = c.m->get(c.windowID);
  if (!w) return "";
  base::MutexLock l(w->mu);
  return w->permMode == "plan" ? w->prePlanMode : w->permMode;
}

// An empty optional means the mode is allowed, and equal rank is allowed as well. As a missing
// lead window reads as default, the lead then can't hand out anything ranked above default.
std::optional<base::Error> appPermAbove(const LeadCall& c, const std::string& mode) {
  const std::string own = appLeadPermMode(c);
  if (group::permRank(mode) <= group::permRank(own)) return std::nullopt;
  return base::Error(fmt::format(
      "permMode {} gives more than your own permission mode ({}); a lead can't give a conversation more than it has",
      mode.empty() ? "default" : mode, own.empty() ? "default" : own));
}

// ---- the proxy view ----

namespace {
// The manager keeps one of these per slot type, which ties the source to a Manager instance
// instead of a global.
struct proxySourceSlot {
  base::Mutex mu;
  AppProxySource fn GUARDED_BY(mu);
};
}  // namespace

void setAppProxySource(Manager& m, AppProxySource fn) {
  auto& s = m.slot<proxySourceSlot>();
  base::MutexLock l(s.mu);
  s.fn = std::move(fn);
}

std::vector<AppProxy> appProxies(Manager& m) {
  // The source is copied out under the lock and called after it is released, so a slow source
  // holds up nobody, and one that sets a new source doesn't deadlock.
  AppProxySource fn;
  {
    auto& s = m.slot<proxySourceSlot>();
    base::MutexLock l(s.mu);
    fn = s.fn;
  }
  std::vector<AppProxy> out;
  if (!fn) return out;
  std::map<std::string, int> count, seen;
  for (const auto& e : fn()) {
    AppProxy p;
    p.id = e.id;
    // A node description wins over the scheme: "VLESS node" is shown as it is, a plain "socks5"
    // becomes "SOCKS5".
    p.kind = !e.node.empty() ? e.node : base::ascii_upper(e.scheme);
    p.name = std::string(appTrim(e.name));
    if (p.name.empty()) p.name = "unnamed " + p.kind;
    // Counted after trimming and after filling in missing names, so "Home" and " Home " clash, and
    // so do two unnamed proxies of one kind.
    ++count[p.name];
    out.push_back(std::move(p));
  }
  // Needs its own pass, since the first of two equal names can't be known as a duplicate until the
  // rest have been read. Numbers follow the source's order: "Home #1", "Home #2"; a unique name
  // stays unnumbered.
  for (auto& p : out)
    if (count[p.name] > 1) p.name = fmt::format("{} #{}", p.name, ++seen[p.name]);
  return out;
}

}  // namespace zvt::window
