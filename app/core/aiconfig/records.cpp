/*
 * Turns account, provider and request records into JSON and menu or dialog wording, and turns JSON
 * replies back into those records. A request starts in make, gets its optional members from the
 * caller, and goes through one shared writer that either keeps the API key or shortens it. A reply
 * travels through decodeReply, decodeFrames and a Decoder whose single ok flag is shared by every
 * nested read, so one bad member rejects the whole reply. A reply that is missing or can't be read
 * becomes an ordinary "error" frame, which lets firstError report transport trouble and server
 * refusals the same way.
 */
#include "app/core/aiconfig/records.hpp"

#include <cmath>

#include <boost/json.hpp>

#include "app/core/daemonstatus.hpp"
#include "app/core/l10n.hpp"
#include "app/core/servertext.hpp"
#include "base/json.hpp"

namespace orvane {

namespace json = boost::json;

// Sets just the type and a fresh request id. Optional members the caller leaves unset are omitted
// from the JSON altogether.
CtlRequest CtlRequest::make(std::string type) {
  CtlRequest r;
  r.type = std::move(type);
  r.reqId = newRequestId();
  return r;
}

// --- derived account texts ---

std::vector<AccountMenuItem> menuItems(const AIAccount& a) {
  std::vector<AccountMenuItem> out;
  // The current account never gets remove or setCurrent. A logged-in "claude" yields signOut then
  // cannotRemove; any other current account yields cannotRemove alone.
  if (a.current) {
    if (a.id == "claude" && a.loggedIn) out.push_back(AccountMenuItem::signOut);
    out.push_back(AccountMenuItem::cannotRemove);
    return out;
  }
  if (a.loggedIn) out.push_back(AccountMenuItem::setCurrent);
  // The main account of another engine, signed out, offers nothing to remove.
  if (!(a.id != "claude" && !a.loggedIn && a.id == a.kind)) out.push_back(AccountMenuItem::remove);
  // For accounts that aren't current: a signed-out one whose id equals its kind, and isn't
  // "claude", returns an empty list, so callers must cope with no items. A signed-out "claude"
  // still offers remove.
  return out;
}

namespace {

enum class ConfirmCase { signOutMain, removeMain, removeOther };

// Title and message both choose their wording here, so the question and its explanation can't
// disagree. The current flag matters only for the id "claude"; every other id is removeOther.
ConfirmCase confirmCase(const AIAccount& a) {
  if (a.id == "claude") return a.current ? ConfirmCase::signOutMain : ConfirmCase::removeMain;
  return ConfirmCase::removeOther;
}

}  // namespace

std::string confirmTitle(const AIAccount& acc) {
  // The label is the server's; its bidi controls would turn the question's words around.
  AIAccount a = acc;
  // Only the label of the copy changes; confirmCase looks at id and current, so the case chosen is
  // the same as for the original account.
  a.label = withoutBidiControls(acc.label);
  switch (confirmCase(a)) {
    case ConfirmCase::signOutMain: return L10n::pick("退出「", "Sign out of “") + a.label + L10n::pick("」的登录?", "”?");
    case ConfirmCase::removeMain: return L10n::pick("删除账号「", "Delete the account “") + a.label + L10n::pick("」?", "”?");
    // Leaves the switch for the return below it, which also gives the function a value on every
    // path.
    case ConfirmCase::removeOther: break;
  }
  return L10n::pick("退出并移除「", "Sign out and remove “") + a.label + L10n::pick("」?", "”?");
}

std::string confirmMessage(const AIAccount& a) {
  switch (confirmCase(a)) {
    case ConfirmCase::signOutMain:
      return L10n::pick("只清掉 Orvane 记着的这枚登录凭据,退回用这台电脑上命令行工具自己的登录。对话和历史不受影响。",
                        "Only clears the sign-in Orvane saved for it and falls back to the command-line tool's own "
                        "sign-in on this computer. Chats and history aren't affected.");
    case ConfirmCase::removeMain:
      return L10n::pick("只是从列表里拿掉:这台电脑上的聊天记录和记忆都还在,别的账号照常用。",
                        "This only removes it from the list: the chats and memory on this computer stay, and your "
                        "other accounts keep working.");
    case ConfirmCase::removeOther: break;
  }
  return L10n::pick("会退出登录并删掉这个账号目录(聊天记录会先搬到共享库)。",
                    "Signs out and removes this account folder (chats are moved to the shared pool first).");
}

// --- encoding ---

namespace {

// An unset optional writes no key at all, while a set but empty string is still written as "", so
// the receiver can tell the two apart.
void optField(zvt::base::JsonWriter& w, std::string_view key, const std::optional<std::string>& v) {
  if (v) w.field(key, std::string_view(*v));
}

void writeSpec(zvt::base::JsonWriter& w, const CtlProviderSpec& p, bool hideKey) {
  w.begin_object();
  optField(w, "preset", p.preset);
  optField(w, "label", p.label);
  optField(w, "baseUrl", p.baseUrl);
  optField(w, "authEnv", p.authEnv);
  optField(w, "model", p.model);
  // The one place where the two outputs differ: encode sends the full key, debugDump gets only its
  // hint. A new secret member would need the same switch here, or it would show up in dumps.
  if (p.apiKey) w.field("apiKey", hideKey ? keyHint(*p.apiKey) : *p.apiKey);
  if (p.direct) w.field("direct", *p.direct);
  w.end_object();
}

std::string writeRequest(const CtlRequest& r, bool hideKey) {
  std::string out;
  zvt::base::JsonWriter w(out);
  w.begin_object();
  w.field("type", std::string_view(r.type));
  w.field("reqId", std::string_view(r.reqId));
  optField(w, "payload", r.payload);
  optField(w, "accountId", r.accountId);
  optField(w, "providerId", r.providerId);
  if (r.provider) {
    w.key("provider");
    writeSpec(w, *r.provider, hideKey);
  }
  optField(w, "locale", r.locale);
  w.end_object();
  return out;
}

}  // namespace

std::string encode(const CtlRequest& r) { return writeRequest(r, false); }
std::string debugDump(const CtlRequest& r) { return writeRequest(r, true); }

std::string keyHint(std::string_view key) {
  std::string hint = "••••";
  // The last four characters appear only from eight characters up, so at least half of the key
  // stays hidden: "abcd1234" gives "••••1234", while a seven-character key gives just the dots.
  if (key.size() > 7) hint += key.substr(key.size() - 4);
  return hint;
}

// --- decoding ---

namespace {

// Strict reading: a required member missing, or any member of the wrong type, fails the whole
// reply; null reads as absent; unknown members are ignored.
struct Decoder {
  // Goes false at the first failure and is never set back, so a Decoder serves one reply only.
  bool ok = true;
  // Picks the language of a preset's note; nothing else in the decoding depends on it.
  bool chinese = false;

  bool fail() { return ok = false; }

  // Returns nullptr for both a missing member and a null one, so req rejects null and opt leaves
  // the target as it was.
  static const json::value* get(const json::object& o, std::string_view key) {
    auto* v = o.if_contains(key);
    return v && !v->is_null() ? v : nullptr;
  }

  bool read(const json::value& v, std::string& into) {
    if (!v.is_string()) return fail();
    into.assign(v.get_string().data(), v.get_string().size());
    return true;
  }
  bool read(const json::value& v, bool& into) {
    if (!v.is_bool()) return fail();
    into = v.get_bool();
    return true;
  }
  // A whole number in the signed 64-bit range, written as an integer or as 12.0. Past 2^53
  // a double has lost digits, so such a one is refused rather than rounded.
  bool read(const json::value& v, int64_t& into) {
    // Integer literals take this path and keep every digit, even past 2^53. One too large for
    // int64_t is parsed as unsigned and ends in fail().
    if (v.is_int64()) {
      into = v.get_int64();
      return true;
    }
    if (v.is_double()) {
      const double d = v.get_double();
      constexpr double kExact = 9007199254740992.0;  // 2^53
      // 12.0 becomes 12 and 12.5 is refused. The bounds are strict because 2^53 + 1 rounds to 2^53
      // as a double, so that value could stand for either number. The range check also keeps the
      // cast defined.
      if (std::isfinite(d) && std::trunc(d) == d && d > -kExact && d < kExact) {
        into = static_cast<int64_t>(d);
        return true;
      }
    }
    return fail();
  }
  // Picks the element's own read overload, so lists of strings and lists of records share this
  // code. One bad element fails the list, which may then be partly filled.
  template <class T>
  bool read(const json::value& v, std::vector<T>& into) {
    if (!v.is_array()) return fail();
    into.clear();
    into.reserve(v.get_array().size());
    for (const auto& e : v.get_array()) {
      T item{};
      if (!read(e, item)) return false;
      into.push_back(std::move(item));
    }
    return true;
  }
  // The optional is assigned only after a successful read, so a failed one leaves it untouched.
  template <class T>
  bool read(const json::value& v, std::optional<T>& into) {
    T item{};
    if (!read(v, item)) return false;
    into = std::move(item);
    return true;
  }
  template <class T>
  void opt(const json::object& o, std::string_view key, T& into) {
    // After a failure the remaining members are skipped. The result of read can be ignored here
    // because each failing read has already cleared ok.
    if (!ok) return;
    if (auto* v = get(o, key)) read(*v, into);
  }
  template <class T>
  void req(const json::object& o, std::string_view key, T& into) {
    if (!ok) return;
    if (auto* v = get(o, key)) read(*v, into);
    else fail();
  }
  const json::object* object(const json::value& v) {
    if (!v.is_object()) {
      fail();
      return nullptr;
    }
    return &v.get_object();
  }

  // The record readers list their members without checking each one: the shared flag stops further
  // work and is what they return.
  bool read(const json::value& v, AIAccount& a) {
    auto* o = object(v);
    if (!o) return false;
    req(*o, "id", a.id);
    req(*o, "kind", a.kind);
    req(*o, "label", a.label);
    opt(*o, "email", a.email);
    req(*o, "loggedIn", a.loggedIn);
    req(*o, "current", a.current);
    opt(*o, "orphan", a.orphan);
    return ok;
  }
  bool read(const json::value& v, AIModelChoice& m) {
    auto* o = object(v);
    if (!o) return false;
    req(*o, "id", m.id);
    opt(*o, "name", m.name);
    opt(*o, "efforts", m.efforts);
    return ok;
  }
  bool read(const json::value& v, AIProviderInfo& p) {
    auto* o = object(v);
    if (!o) return false;
    req(*o, "id", p.id);
    req(*o, "preset", p.preset);
    opt(*o, "label", p.label);
    opt(*o, "baseUrl", p.baseUrl);
    opt(*o, "model", p.model);
    opt(*o, "models", p.models);
    opt(*o, "keyHint", p.keyHint);
    opt(*o, "consentKey", p.consentKey);
    opt(*o, "company", p.company);
    opt(*o, "region", p.region);
    opt(*o, "nameZh", p.nameZh);
    opt(*o, "nameEn", p.nameEn);
    opt(*o, "direct", p.direct);
    opt(*o, "windows", p.windows);
    opt(*o, "totalIn", p.totalIn);
    opt(*o, "totalOut", p.totalOut);
    opt(*o, "turns", p.turns);
    return ok;
  }
  bool read(const json::value& v, AIPreset& p) {
    auto* o = object(v);
    if (!o) return false;
    req(*o, "id", p.id);
    opt(*o, "nameZh", p.nameZh);
    opt(*o, "nameEn", p.nameEn);
    opt(*o, "company", p.company);
    opt(*o, "region", p.region);
    opt(*o, "baseUrl", p.baseUrl);
    opt(*o, "authEnv", p.authEnv);
    opt(*o, "model", p.model);
    opt(*o, "models", p.models);
    opt(*o, "keyUrl", p.keyUrl);
    opt(*o, "websiteUrl", p.websiteUrl);
    opt(*o, "privacyUrl", p.privacyUrl);
    opt(*o, "note", p.note);
    opt(*o, "noteZh", p.noteZh);
    opt(*o, "noteEn", p.noteEn);
    // A note sent by the server wins, even an empty one. Otherwise the note in the chosen language
    // is used, and if that one is absent the note stays unset; the other language isn't tried.
    // This must run after all three have been read.
    if (!p.note) p.note = chinese ? p.noteZh : p.noteEn;
    return ok;
  }
  bool read(const json::value& v, AITestResult& t) {
    auto* o = object(v);
    if (!o) return false;
    req(*o, "ok", t.ok);
    req(*o, "status", t.status);
    opt(*o, "httpStatus", t.httpStatus);
    opt(*o, "latencyMs", t.latencyMs);
    opt(*o, "model", t.model);
    opt(*o, "message", t.message);
    return ok;
  }
  bool read(const json::value& v, CtlFrame& f) {
    auto* o = object(v);
    if (!o) return false;
    req(*o, "type", f.type);
    opt(*o, "reqId", f.reqId);
    opt(*o, "message", f.message);
    opt(*o, "accounts", f.accounts);
    opt(*o, "current", f.current);
    opt(*o, "providers", f.providers);
    opt(*o, "providerPresets", f.providerPresets);
    opt(*o, "providerTest", f.providerTest);
    opt(*o, "accountId", f.accountId);
    opt(*o, "data", f.data);
    opt(*o, "code", f.code);
    opt(*o, "proxied", f.proxied);
    return ok;
  }
};

}  // namespace

// All or nothing: a syntax error, a root that isn't an array or one bad frame gives nullopt. An
// empty array is valid and gives an empty list. The error_code overload reports bad syntax without
// throwing.
std::optional<CtlFrames> decodeFrames(std::string_view text, bool chinese) {
  boost::system::error_code ec;
  json::value v = json::parse(text, ec);
  if (ec || !v.is_array()) return std::nullopt;
  Decoder d;
  d.chinese = chinese;
  CtlFrames frames;
  if (!d.read(v, frames)) return std::nullopt;
  return frames;
}

CtlFrames fallbackReply(bool chinese) {
  CtlFrame f;
  f.type = "error";
  f.message = chinese ? "连不上服务,稍后再试" : "Can't reach the service — try again";
  return {f};
}
CtlFrames fallbackReply() { return fallbackReply(L10n::isChinese()); }

CtlFrames decodeReply(const std::optional<std::string>& line, bool chinese) {
  // The bare word "starting" is a status rather than JSON, and is answered like no reply at all.
  if (!line || *line == "starting") return fallbackReply(chinese);
  if (auto frames = decodeFrames(*line, chinese)) return std::move(*frames);
  return fallbackReply(chinese);
}
CtlFrames decodeReply(const std::optional<std::string>& line) { return decodeReply(line, L10n::isChinese()); }

// nullopt means that no "error" frame was found. Otherwise the text is never empty, so callers can
// show it directly.
std::optional<std::string> firstError(const CtlFrames& frames, bool chinese) {
  const CtlFrame* e = firstOfType(frames, "error");
  if (!e) return std::nullopt;
  // A refusal without words is still a refusal: no operation may take it for success.
  if (!e->message || e->message->empty()) return std::string(chinese ? "服务没有完成这个操作" : "The service didn't complete this");
  return e->message;
}
std::optional<std::string> firstError(const CtlFrames& frames) { return firstError(frames, L10n::isChinese()); }

// The pointer refers to an element of the caller's list and is valid only while that list lives
// and isn't modified, so don't pass a temporary and keep the result. With several matches the
// earliest wins.
const CtlFrame* firstOfType(const CtlFrames& frames, std::string_view type) {
  for (const auto& f : frames)
    if (f.type == type) return &f;
  return nullptr;
}

}  // namespace orvane
