/*
 * Builds the frames that carry a translatable message or a history, and turns frames into JSON
 * text. A builder fills message with a readable preset and also keeps the key and its arguments,
 * so that translate_frame can later put the text in the reader's language; that call has to come
 * before encode_frame, because the key itself is not written to the wire. A window list can also
 * be joined from entry texts made earlier. Two constant tables answer which frame types must be
 * delivered and which features are announced.
 */
#include "server/protocol/frames.hpp"

#include <algorithm>
#include <array>

#include "server/i18n/format.hpp"
#include "server/i18n/translate.hpp"

namespace zvt::protocol {

namespace {

// With no arguments the key is returned as it stands, so percent signs are not interpreted:
// "100%%" keeps both. With arguments the printf rules apply, and "%s" takes the first one.
std::string preset(const std::string& key, const i18n::Args& args) {
  return args.empty() ? key : i18n::format(key, args);
}

// must_deliver scans from the top and stops at the first match, so a type should stand here once.
// A type left out counts as one that may be dropped.
constexpr FrameType kFrameTypes[] = {
    {"type", false},
    {"accountLoginUrl", false},
    {"aiAccounts", false},
    {"deviceInfo", false},
    {"engineUpdateInfo", false},
    {"loginWindow", false},
    {"modelNotice", false},
    {"queuedWithdrawn", false},
    {"quotaNotice", false},
    {"usageInfo", false},
    {"providers", true},
    {"providerTest", true},
    {"engineInstallProgress", false},
    {"agent", false},
    {"bgOutput", false},
    {"commandAck", false},
    {"followUp", false},
    {"outputUid", true},
    {"output", false},
    {"tokens", false},
    {"selfTurnDone", false},
    {"turnDone", true},
    {"permissionAsk", true},
    {"permissionDone", true},
    {"windowState", true},
    {"history", true},
    {"historyPage", true},
    {"historyUnchanged", true},
    {"replyText", true},
    {"replyRewrite", true},
    {"bgTails", false},
    {"sessionList", false},
    {"sessionTranscript", false},
    {"forgotFrom", true},
    {"memoryFile", false},
    {"memoryImported", false},
    {"memoryLib", false},
    {"groups", true},
    {"groupMsg", true},
    {"groupSent", true},
    {"groupCreated", true},
    {"groupHistory", true},
    {"memberAdded", true},
    {"memberRoleDraft", true},
    {"mcpList", false},
    {"supervisor", false},
    {"quickDir", true},
    {"cloneDone", false},
    {"cloneProgress", false},
    {"fileContent", false},
    {"fileData", false},
    {"fileList", false},
    {"filePutOk", false},
    {"gitDiff", false},
    {"gitInfo", false},
    {"playgroundDir", false},
    {"projectList", false},
    {"sessionElsewhere", false},
    {"shareError", false},
    {"shareState", false},
    {"skillList", false},
    {"skillProgress", false},
    {"leakReport", false},
    {"proxy", false},
    {"proxyImported", false},
    {"proxyRoutes", false},
    {"proxyTest", false},
    {"ltExit", true},
    {"ltOpened", true},
    {"ltResync", true},
    {"ltTerms", true},
    {"ltData", false},
    {"ltSnapshot", false},
    {"remotes", true},
    {"fsDone", false},
    {"fsEntries", false},
    {"fsTransfer", false},
    {"remoteResult", false},
    {"termData", false},
    {"termExit", false},
    {"termOpened", false},
    {"cloudAccounts", false},
    {"cloudResult", false},
    {"cloudServers", false},
    {"vmState", false},
    {"rtcSignal", true},
    {"iceConfig", false},
    {"windows", false},
    {"pinsAdopted", false},
    {"config", false},
    {"dirList", false},
    {"previewUrl", false},
    {"processOutput", false},
    {"processState", false},
    {"hookList", false},
    {"error", true},
    {"toast", false},
    {"pong", true},
};

// The order here is the order returned. "vm" is absent because it depends on the computer;
// feature_words appends it.
constexpr std::string_view kFeatureWords[] = {
    "providers",    "sshHosts",      "followUpFold",     "bgLive",         "stopBgTask",
    "compactPerWindow", "keepAwake", "quotaSwitch",      "push",           "bgOutput",
    "modelRestore", "modelRestoreTarget", "workDone",    "remotes",        "supGoal",
    "cloud",        "accountRemove", "localTerm",        "groups",         "memberRoleDraft",
    "memberRoleRefine", "memberAdopt", "groupIsolate",   "memberKeepChat", "pinSync",
    "proxyRoutes",  "quotaWait",     "withdrawQueued",   "proxyImport",    "memoryLib",
    "replyRewrite", "quickDir",
};

}  // namespace

Outbound ErrorK(std::string reqId, std::string windowId, std::string key, i18n::Args args) {
  Outbound f;
  f.type = "error";
  f.reqId = std::move(reqId);
  f.windowId = std::move(windowId);
  // preset reads key and args, so it has to run before both are moved into the frame below.
  f.message = preset(key, args);
  f.MsgKey = std::move(key);
  f.MsgArgs = std::move(args);
  return f;
}

Outbound ToastK(std::string reqId, std::string key, i18n::Args args) {
  Outbound f;
  f.type = "toast";
  f.reqId = std::move(reqId);
  f.message = preset(key, args);
  f.MsgKey = std::move(key);
  f.MsgArgs = std::move(args);
  return f;
}

Outbound EngineInstallProgressK(std::string engine, int64_t pct, std::string key, i18n::Args args) {
  Outbound f;
  f.type = "engineInstallProgress";
  f.engine = std::move(engine);
  f.pct = pct;
  f.message = preset(key, args);
  f.MsgKey = std::move(key);
  f.MsgArgs = std::move(args);
  return f;
}

std::string HistorySig(const std::vector<Event>& events) {
  // The FNV-1a offset basis. Unsigned overflow in the multiplication wraps modulo 2^64, as the
  // hash needs.
  uint64_t h = 14695981039346656037ull;
  auto byte = [&h](unsigned char b) {
    h ^= b;
    h *= 1099511628211ull;
  };
  auto bytes = [&](std::string_view s) {
    for (char c : s) byte(static_cast<unsigned char>(c));
  };
  // Longer lengths wrap: 70000 becomes 4464, or 0x1170, and goes in as 0x70, then 0x11.
  auto u16 = [&](size_t n) {
    byte(static_cast<unsigned char>(n & 0xFF));
    byte(static_cast<unsigned char>((n >> 8) & 0xFF));
  };
  // The length between kind and text marks where one ends and the other begins: "ab" with "c"
  // feeds a, b, 1, 0, c, while "a" with "bc" feeds a, 2, 0, b, c.
  for (const Event& e : events) {
    bytes(e.kind);
    u16(e.text.size());
    bytes(e.text);
  }
  u16(events.size());
  // The loop below writes no digit for zero, which would leave the signature empty.
  if (h == 0) return "0";
  std::string out;
  while (h > 0) {
    // Digits come out lowest first, hence the reverse afterwards: 46 gives "a", then "1", and ends
    // as "1a".
    out.push_back("0123456789abcdefghijklmnopqrstuvwxyz"[h % 36]);
    h /= 36;
  }
  std::reverse(out.begin(), out.end());
  return out;
}

Outbound History(std::string windowId, const std::vector<Event>& events) {
  Outbound f;
  f.type = "history";
  f.windowId = std::move(windowId);
  f.events.assign(events.begin(), events.end());
  // Only the copies are renumbered, whatever seq they came with. The signature ignores seq, so it
  // is the same for the copies as for the caller's events.
  for (size_t i = 0; i < f.events.size(); ++i) f.events[i].seq = static_cast<int64_t>(i + 1);
  f.histSig = HistorySig(events);
  return f;
}

// Works once per frame: the key is cleared after use, so a second call with another locale changes
// nothing. For several languages, translate a separate copy for each.
void translate_frame(Outbound& f, std::string_view locale) {
  if (!f.MsgKey.empty()) {
    f.message = i18n::T(locale, f.MsgKey, f.MsgArgs);
    f.MsgKey.clear();
    f.MsgArgs.clear();
  }
  if (f.sup && !f.sup->StopKey.empty()) {
    f.sup->stopReason = i18n::T(locale, f.sup->StopKey, f.sup->StopArgs);
    f.sup->StopKey.clear();
    f.sup->StopArgs.clear();
  }
}

std::string encode_frame(const Outbound& f) { return to_json(f); }

std::string encode_windows_frame(const std::vector<std::string_view>& entries) {
  // The frame's text around its list, found once by encoding a frame of one empty entry.
  static const auto [head, tail] = [] {
    // The static initializer runs once, even when first calls coincide. It cuts the whole frame
    // around the lone entry's text, so the punctuation around the list comes from the encoder
    // itself. This needs an entry to encode to the same bytes alone and inside the list.
    Outbound f;
    f.type = "windows";
    f.windows.emplace_back();
    const std::string whole = encode_frame(f), one = to_json(WindowInfo{});
    const size_t at = whole.find(one);
    return std::pair{whole.substr(0, at), whole.substr(at + one.size())};
  }();
  // An empty list goes through the encoder, which decides how it is written; joining head and tail
  // would fix that choice here.
  if (entries.empty()) {
    Outbound f;
    f.type = "windows";
    return encode_frame(f);
  }
  // One byte per entry covers the commas, of which there is one fewer: three entries need two.
  size_t size = head.size() + tail.size() + entries.size();
  for (auto e : entries) size += e.size();
  std::string out;
  out.reserve(size);
  out.append(head);
  for (size_t i = 0; i < entries.size(); ++i) {
    if (i > 0) out.push_back(',');
    out.append(entries[i]);
  }
  out.append(tail);
  return out;
}

// The array has static storage, so the span stays valid after the call.
std::span<const FrameType> frame_types() { return kFrameTypes; }

bool must_deliver(std::string_view type) {
  for (const auto& t : kFrameTypes)
    if (t.type == type) return t.must_deliver;
  return false;
}

std::vector<std::string> feature_words(bool vm_supported) {
  std::vector<std::string> out(std::begin(kFeatureWords), std::end(kFeatureWords));
  if (vm_supported) out.emplace_back("vm");
  return out;
}

}  // namespace zvt::protocol
