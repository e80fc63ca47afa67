/*
 * Turns platform records, presets and typed form fields into row texts, a sheet value, preset
 * groups and requests to the store. A row or preset is copied into a ProviderSheet, a
 * ProviderEditModel built on that sheet fills its fields in load(), and saveRequest() or
 * testRequest() read them back when a button is pressed. Typed addresses and keys go through
 * trimmed() wherever they are checked or sent, so the button rules and the requests agree on what
 * counts as blank. Replies arrive later through callbacks that may outlive the form, so these
 * check a shared flag before they touch it, while the store's busy state and error are settled
 * either way.
 */
#include "app/core/aiconfig/providers.hpp"

#include <cctype>

#include "app/core/aiconfig/sections.hpp"
#include "app/core/insights/formatters.hpp"
#include "app/core/insights/icutext.hpp"
#include "app/core/l10n.hpp"
#include "app/core/servertext.hpp"
#include "base/strings.hpp"

namespace orvane {

namespace base = zvt::base;

// --- the store's side of a change sent by the form ---

void AIConfigStore::beginChange() {
  beginBusy();
  setError(std::nullopt);
}

// Closes what beginChange opened. The error is read before the frames are moved into
// applyProviders, since afterwards they may be empty. Save's callback relies on this order too: it
// looks at the store's error once this has returned.
void AIConfigStore::endChange(CtlFrames&& frames) {
  setError(firstError(frames));
  applyProviders(std::move(frames));
  endBusy();
}

// --- the sheet value ---

ProviderSheet ProviderSheet::add(AIPreset preset) {
  ProviderSheet s;
  s.kind_ = Kind::add;
  s.preset_ = std::move(preset);
  return s;
}

ProviderSheet ProviderSheet::edit(AIProviderInfo provider) {
  ProviderSheet s;
  s.kind_ = Kind::edit;
  s.provider_ = std::move(provider);
  return s;
}

ProviderSheet ProviderSheet::pick() { return {}; }

// The payloads are read without a check because add() and edit() set the kind and its payload
// together, and the fields are private. A sheet made by pick() has neither payload.
std::string ProviderSheet::id() const {
  switch (kind_) {
    case Kind::add: return "add-" + preset_->id;
    case Kind::edit: return "edit-" + provider_->id;
    case Kind::pick: break;
  }
  return "pick";
}

// --- white space and addresses ---

namespace {

// The next code point of UTF-8 `s` at `i` and its length; a broken byte counts as itself.
std::pair<char32_t, size_t> codePoint(std::string_view s, size_t i) {
  const auto c = static_cast<unsigned char>(s[i]);
  // The high bits of the lead byte give the length: 0xE3 >> 4 is 14, so three bytes. A stray
  // continuation byte matches no pattern and gets length 1. `i` must be below the size.
  size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
  // A sequence cut off by the end of the text is taken as one byte. The length returned is at
  // least 1, so the loops that step by it end.
  if (i + n > s.size()) return {c, 1};
  if (n == 1) return {c, 1};
  // Drops the length bits of the lead byte. For E3 80 80 the mask is 0x7F >> 3 = 0x0F, which
  // leaves 3, and two shifts by six bits make 0x3000.
  char32_t cp = c & (0x7F >> n);
  for (size_t k = 1; k < n; ++k) {
    const auto d = static_cast<unsigned char>(s[i + k]);
    if ((d & 0xC0) != 0x80) return {c, 1};
    cp = (cp << 6) | (d & 0x3F);
  }
  return {cp, n};
}

// Takes a decoded code point, not a byte, and does not depend on the C locale. The zero width
// space U+200B lies just past the 0x2000 to 0x200A range and is not blank.
bool isSpace(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

bool isControl(char32_t c) { return c < 0x20 || c == 0x7F || (c >= 0x80 && c < 0xA0); }

// The views point into the text given to authority(), so that text must outlive them. `ok` turns
// true only at the very end; on an early return host and port may be half filled and are not to be
// used.
struct Authority {
  std::string_view host;
  std::string_view port;
  bool ok = false;
};

// The host and port after "scheme://" up to the path, query or fragment; a user part, an
// unclosed bracket or a port that is not a number makes it unusable.
Authority authority(std::string_view rest) {
  Authority a;
  std::string_view auth = rest.substr(0, rest.find_first_of("/?#"));
  if (auth.find('@') != std::string_view::npos) return a;
  // A bracketed IPv6 host has colons of its own, so it is split at the bracket and not at the
  // first colon. "[::1]:9" gives host "[::1]", brackets included, and port "9".
  if (auth.starts_with('[')) {
    const size_t close = auth.find(']');
    if (close == std::string_view::npos) return a;
    a.host = auth.substr(0, close + 1);
    auth.remove_prefix(close + 1);
    if (!auth.empty()) {
      if (auth[0] != ':') return a;
      a.port = auth.substr(1);
    }
  } else {
    const size_t colon = auth.find(':');
    a.host = auth.substr(0, colon);
    if (colon != std::string_view::npos) a.port = auth.substr(colon + 1);
  }
  // An empty port passes, as in "localhost:". The cast is needed because isdigit is undefined for
  // negative char values.
  for (char c : a.port)
    if (!std::isdigit(static_cast<unsigned char>(c))) return a;
  a.ok = !a.host.empty();
  return a;
}

size_t userCharacters(std::string_view s, size_t limit) { return icutext::graphemePrefix(s, 0, limit).count; }

}  // namespace

std::string trimmed(std::string_view s) {
  size_t b = 0;
  while (b < s.size()) {
    auto [cp, n] = codePoint(s, b);
    if (!isSpace(cp)) break;
    b += n;
  }
  // `e` is the end of the last non-blank code point seen, so blanks inside the text stay. For
  // U+3000, a space, "sk-1" and a newline, `b` stops at 3 + 1 = 4 and `e` at 8. A text of blanks
  // alone leaves `e` equal to `b` and gives the empty string.
  size_t e = b;
  for (size_t i = b; i < s.size();) {
    auto [cp, n] = codePoint(s, i);
    i += n;
    if (!isSpace(cp)) e = i;
  }
  return std::string(s.substr(b, e - b));
}

std::vector<std::string> spaceSeparated(std::string_view s) {
  std::vector<std::string> pieces;
  size_t start = 0;
  for (size_t i = 0; i < s.size();) {
    auto [cp, n] = codePoint(s, i);
    if (isSpace(cp)) {
      // In "a  b" the second space finds `i` equal to `start`, so a run of blanks yields no empty
      // piece. The last piece has no blank after it and is added behind the loop.
      if (i > start) pieces.emplace_back(s.substr(start, i - start));
      start = i + n;
    }
    i += n;
  }
  if (s.size() > start) pieces.emplace_back(s.substr(start));
  return pieces;
}

// The link is not trimmed first: a blank or control character anywhere, even a trailing newline,
// refuses it. The lowered copy serves only to compare the scheme.
bool linkOK(std::string_view url) {
  for (size_t i = 0; i < url.size();) {
    auto [cp, n] = codePoint(url, i);
    if (isSpace(cp) || isControl(cp)) return false;
    i += n;
  }
  const std::string lower = base::ascii_lower(url);
  std::string_view rest;
  if (lower.starts_with("https://")) rest = url.substr(8);
  else if (lower.starts_with("http://")) rest = url.substr(7);
  else return false;
  return authority(rest).ok;
}

// --- the platforms section ---

std::string providerTitle(const AIProviderInfo& p) {
  if (p.label && !p.label->empty()) return *p.label;
  const auto& name = L10n::isChinese() ? p.nameZh : p.nameEn;
  return name ? *name : p.id;
}

std::string providerLine(const AIProviderInfo& p) {
  std::vector<std::string> parts;
  // Model and company are outside text. A bidi control left in them could reorder the app's own
  // words that follow on the line.
  if (p.model && !p.model->empty()) parts.push_back(withoutBidiControls(*p.model));
  if (p.company && !p.company->empty()) parts.push_back(withoutBidiControls(*p.company));
  // A missing count is taken as 0: 1000 in and 200 out show as 1.2K tokens, 1200 in alone shows
  // the same. A total of 0 adds no part, so no separator is left hanging.
  const int64_t total = p.totalIn.value_or(0) + p.totalOut.value_or(0);
  if (total > 0) parts.push_back(L10n::pick("已用 ", "Used ") + Fmt::tokens(total));
  if (p.windows && *p.windows > 0) parts.push_back(std::to_string(*p.windows) + L10n::pick(" 个窗口在用", " windows"));
  return base::join(parts, " · ");
}

std::string AIProvidersSectionModel::header() { return L10n::pick("AI 平台", "AI Platforms"); }

std::string AIProvidersSectionModel::footer() {
  return L10n::pick("Kimi、智谱、DeepSeek 等第三方模型;API Key 只存在这台电脑上,点一行可改 / 测 / 删。",
                    "Kimi, Zhipu, DeepSeek and other third-party models. Keys stay on this computer — click a row to "
                    "edit, test or remove.");
}

std::string AIProvidersSectionModel::emptyText() { return L10n::pick("还没有添加 AI 平台。", "No AI platforms yet."); }
std::string AIProvidersSectionModel::addText() { return L10n::pick("添加 AI 平台", "Add AI platform"); }

std::optional<std::string> AIProvidersSectionModel::keyText(const AIProviderInfo& p) {
  if (!p.keyHint || p.keyHint->empty()) return std::nullopt;
  return "Key " + *p.keyHint;
}

// The row is copied into the sheet, so a later refresh of the store's list does not change the
// open form.
void AIProvidersSectionModel::openEdit(AIConfigUI& ui, const AIProviderInfo& p) { ui.sheet = ProviderSheet::edit(p); }
void AIProvidersSectionModel::openPick(AIConfigUI& ui) { ui.sheet = ProviderSheet::pick(); }

// --- the preset picker ---

std::string PresetPickerModel::title() { return L10n::pick("添加 AI 平台", "Add AI Platform"); }
std::string PresetPickerModel::cancelText() { return L10n::pick("取消", "Cancel"); }
std::string PresetPickerModel::loadingText() { return L10n::pick("正在读取平台列表…", "Loading platforms…"); }

std::vector<PresetGroup> PresetPickerModel::groups(const std::vector<AIPreset>& presets) {
  PresetGroup china{L10n::pick("国内", "China"), {}};
  PresetGroup intl{L10n::pick("海外", "International"), {}};
  PresetGroup custom{L10n::pick("自定义", "Custom"), {}};
  for (const auto& p : presets) {
    // The id is tested before the region, so a custom preset marked "cn" still lands under Custom.
    // The region must be exactly "cn"; "CN" or none goes to International.
    if (p.id == "custom") custom.presets.push_back(p);
    else if (p.region && *p.region == "cn") china.presets.push_back(p);
    else intl.presets.push_back(p);
  }
  std::vector<PresetGroup> out;
  for (auto* g : {&china, &intl, &custom})
    if (!g->presets.empty()) out.push_back(std::move(*g));
  return out;
}

std::string PresetPickerModel::name(const AIPreset& p) {
  const auto& name = L10n::isChinese() ? p.nameZh : p.nameEn;
  return name ? *name : p.id;
}

std::optional<std::string> PresetPickerModel::company(const AIPreset& p) {
  if (!p.company || p.company->empty()) return std::nullopt;
  return p.company;
}

// Reloads only on the step from not loading to loading. If a reload brings no presets the flag
// stays set and redraws start nothing; once presets arrive it drops, so a later empty list, or a
// new picker, reloads again.
void PresetPickerModel::shown(AIConfigStore& cfg) {
  const bool now = loading(cfg);
  if (now && !loadingShown_) cfg.reload();
  loadingShown_ = now;
}

// --- the platform form ---

ProviderFormTexts ProviderFormTexts::make(bool editing) {
  ProviderFormTexts t;
  t.cancel = L10n::pick("取消", "Cancel");
  t.intro = L10n::pick("添加即表示你同意把发送的内容交给这个第三方服务商处理。",
                       "Adding this means your messages will be sent to this third-party provider.");
  t.company = L10n::pick("公司", "Company");
  t.getKey = L10n::pick("去获取 Key", "Get an API key");
  t.privacy = L10n::pick("隐私政策", "Privacy policy");
  t.nameHeader = L10n::pick("名称", "Name");
  t.namePlaceholder = L10n::pick("名称(可留空)", "Name (optional)");
  t.keyHeader = "API Key";
  // `editing` changes this text and the save button's. The promise that a blank key is kept rests
  // on saveRequest(), which leaves an empty key out of an update.
  t.keyPlaceholder = editing ? L10n::pick("留空 = 不改 Key", "Leave blank = keep key") : L10n::pick("粘贴 API Key", "Paste API Key");
  t.savedKey = L10n::pick("电脑上保存的 Key", "Saved key");
  t.endpointHeader = L10n::pick("接口地址(Anthropic 兼容)", "Endpoint (Anthropic-compatible)");
  t.endpointPlaceholder = "https://…";
  t.authHeader = L10n::pick("鉴权头", "Auth header");
  t.urlHint = L10n::pick("要以 https:// 开头。", "Must start with https://");
  t.modelHeader = L10n::pick("模型", "Model");
  t.modelFooter = L10n::pick("新窗口选这个平台时默认用的模型。", "The model new windows use with this platform by default.");
  t.modelPicker = L10n::pick("默认模型", "Default model");
  t.modelPlaceholder = L10n::pick("模型 ID(如 kimi-k2)", "Model id (e.g. kimi-k2)");
  t.direct = L10n::pick("直连(不走电脑上设置的代理)", "Direct (bypass the computer's proxy)");
  t.directFooter = L10n::pick("国内服务商一般直连更快;海外服务商在国内通常要走代理,把直连关掉。",
                              "China providers are usually faster direct; overseas ones often need the proxy — turn "
                              "direct off.");
  t.test = L10n::pick("测试连接", "Test connection");
  t.connecting = L10n::pick("正在连…", "Connecting…");
  t.save = editing ? L10n::pick("保存", "Save") : L10n::pick("添加", "Add");
  t.working = L10n::pick("处理中…", "Working…");
  t.remove = L10n::pick("删除这个平台", "Remove this platform");
  t.confirmTitle = L10n::pick("删除这个 AI 平台?", "Remove this AI platform?");
  t.confirmMessage = L10n::pick("用它的窗口会回退到默认引擎。", "Windows using it fall back to the default engine.");
  t.confirmRemove = L10n::pick("删除", "Remove");
  t.confirmCancel = L10n::pick("取消", "Cancel");
  return t;
}

ProviderEditModel::ProviderEditModel(AIConfigStore& cfg, ProviderSheet sheet) : cfg_(cfg), sheet_(std::move(sheet)) {}

// Callbacks still waiting in the store hold a weak pointer to this flag and stop before using
// `this` once it is false or gone.
ProviderEditModel::~ProviderEditModel() { *alive_ = false; }

// When adding, this is the sheet's own copy. When editing, it is looked up in the store on each
// call, so the answer can change as the store's presets do, and is nothing while the list lacks
// that id.
std::optional<AIPreset> ProviderEditModel::preset() const {
  switch (sheet_.kind()) {
    case ProviderSheet::Kind::add: return *sheet_.preset();
    case ProviderSheet::Kind::edit:
      for (const auto& p : cfg_.presets())
        if (p.id == sheet_.provider()->preset) return p;
      return std::nullopt;
    case ProviderSheet::Kind::pick: break;
  }
  return std::nullopt;
}

bool ProviderEditModel::custom() const {
  if (auto p = preset()) return p->id == "custom";
  // Falls back to the row's own preset id, so a custom platform keeps its endpoint field and
  // address rule even when the store has no presets.
  return edited() && edited()->preset == "custom";
}

std::vector<AIModelChoice> ProviderEditModel::modelList() const {
  // The row's own list wins as soon as it is present, even if empty; only a missing one lets the
  // preset's list through.
  if (edited() && edited()->models) return *edited()->models;
  if (auto p = preset(); p && p->models) return *p->models;
  return {};
}

std::string ProviderEditModel::title() const {
  const bool zh = L10n::isChinese();
  if (const AIProviderInfo* e = edited()) {
    if (e->label && !e->label->empty()) return *e->label;
    const auto& name = zh ? e->nameZh : e->nameEn;
    return name ? *name : e->id;
  }
  if (auto p = preset()) {
    const auto& name = zh ? p->nameZh : p->nameEn;
    return name ? *name : p->id;
  }
  return L10n::pick("AI 平台", "AI Platform");
}

// Overwrites the fields from the source but leaves the typed key alone, as well as the label when
// adding and the header when editing.
void ProviderEditModel::load() {
  const auto models = modelList();
  if (const AIProviderInfo* e = edited()) {
    label = e->label.value_or("");
    baseUrl = e->baseUrl.value_or("");
    // The server leaves `direct` out when it is off.
    direct = e->direct.value_or(false);
    model = e->model ? *e->model : !models.empty() ? models.front().id : "";
    return;
  }
  const auto p = preset();
  direct = p && p->region && *p->region == "cn";
  baseUrl = p ? p->baseUrl.value_or("") : "";
  authEnv = p && p->authEnv && !p->authEnv->empty() ? *p->authEnv : kAuthToken;
  model = p && p->model && !p->model->empty() ? *p->model : !models.empty() ? models.front().id : "";
}

bool ProviderEditModel::urlOK() const {
  if (!custom()) return true;
  const std::string url = base::ascii_lower(trimmed(baseUrl));
  if (url.starts_with("https://")) return userCharacters(url, 11) >= 11;
  // The server takes plain http for a service on this computer.
  if (url.starts_with("http://")) {
    const Authority a = authority(std::string_view(url).substr(7));
    // The whole host is compared, so "127.0.0.1.example.com" does not pass as this computer. Any
    // numeric port is accepted.
    return a.ok && (a.host == "127.0.0.1" || a.host == "localhost" || a.host == "[::1]");
  }
  return false;
}

bool ProviderEditModel::showsUrlHint() const { return custom() && !urlOK() && !trimmed(baseUrl).empty(); }

bool ProviderEditModel::canSave() const { return urlOK() && !cfg_.busy() && (edited() || !trimmed(apiKey).empty()); }

bool ProviderEditModel::canTest() const {
  return !testing && !cfg_.busy() && (edited() || !trimmed(apiKey).empty()) && urlOK();
}

std::optional<ProviderEditModel::IntroRows> ProviderEditModel::intro() const {
  const auto p = preset();
  if (!p) return std::nullopt;
  auto nonEmpty = [](const std::optional<std::string>& s) { return s && !s->empty() ? s : std::nullopt; };
  IntroRows r;
  r.company = nonEmpty(p->company);
  r.note = nonEmpty(p->note);
  if (auto k = nonEmpty(p->keyUrl); k && linkOK(*k)) r.keyUrl = k;
  // The website stands in only when no privacy link is given at all. One that is given but refused
  // by linkOK is not replaced.
  if (auto v = nonEmpty(p->privacyUrl ? p->privacyUrl : p->websiteUrl); v && linkOK(*v)) r.privacyUrl = v;
  // Whether the section shows follows the preset's texts, whatever becomes of a link.
  const bool any = nonEmpty(p->company) || nonEmpty(p->note) || nonEmpty(p->keyUrl) || nonEmpty(p->privacyUrl);
  if (!any) return std::nullopt;
  return r;
}

std::optional<std::string> ProviderEditModel::savedKey() const {
  const AIProviderInfo* e = edited();
  if (!e || !e->keyHint || e->keyHint->empty() || !trimmed(apiKey).empty()) return std::nullopt;
  return e->keyHint;
}

std::string ProviderEditModel::choiceText(const AIModelChoice& c) { return c.name && !c.name->empty() ? *c.name : c.id; }

std::pair<std::optional<std::string>, std::optional<CtlProviderSpec>> ProviderEditModel::testRequest() const {
  std::optional<std::string> id;
  if (edited()) id = edited()->id;
  const std::string key = trimmed(apiKey);
  // With no new key the test goes out with the id alone, so other edits in the form are not part
  // of it.
  if (edited() && key.empty()) return {id, std::nullopt};
  CtlProviderSpec values;
  if (auto p = preset()) values.preset = p->id;
  if (custom()) {
    values.baseUrl = trimmed(baseUrl);
    // A saved platform's header cannot be chosen here; the server keeps its own.
    if (!edited()) values.authEnv = authEnv;
  }
  // Sent even when empty, unlike in saveRequest(), where an empty model is left out.
  values.model = model;
  if (!key.empty()) values.apiKey = key;
  values.direct = direct;
  return {id, values};
}

void ProviderEditModel::runTest() {
  testing = true;
  testResult.reset();
  auto [id, values] = testRequest();
  std::weak_ptr<bool> alive = alive_;
  cfg_.test(std::move(id), std::move(values), [this, alive](std::optional<AITestResult> r) {
    auto a = alive.lock();
    if (!a || !*a) return;
    // Both fields are set before onChange so that a redraw sees the finished state. `r` may be
    // empty, in which case there is no result line to show.
    testResult = std::move(r);
    testing = false;
    if (onChange) onChange();
  });
}

std::string ProviderEditModel::testLine(const AITestResult& r) {
  if (!r.ok) {
    return L10n::pick("连接失败:", "Failed: ") +
           withoutBidiControls(r.message && !r.message->empty() ? *r.message : r.status);
  }
  std::string out = L10n::pick("连接正常", "Connected");
  // A latency of 0 is left out like a missing one.
  if (r.latencyMs && *r.latencyMs >= 1) out += " · " + std::to_string(*r.latencyMs) + "ms";
  if (r.model) out += " · " + withoutBidiControls(*r.model);
  return out;
}

std::optional<CtlRequest> ProviderEditModel::saveRequest() const {
  auto unlessEmpty = [](const std::string& s) { return s.empty() ? std::nullopt : std::optional<std::string>(s); };
  CtlProviderSpec values;
  // The label goes out as typed: "  " is sent, and only a truly empty one is omitted. Address and
  // key are trimmed first, so blanks alone omit them.
  values.label = unlessEmpty(label);
  values.baseUrl = unlessEmpty(trimmed(baseUrl));
  values.model = unlessEmpty(model);
  values.apiKey = unlessEmpty(trimmed(apiKey));
  values.direct = direct;
  // An update carries neither preset nor header, whatever `authEnv` holds.
  if (const AIProviderInfo* e = edited()) {
    CtlRequest r = CtlRequest::make("updateProvider");
    r.providerId = e->id;
    r.provider = std::move(values);
    return r;
  }
  const auto p = preset();
  if (!p) return std::nullopt;
  CtlRequest r = CtlRequest::make("addProvider");
  values.preset = p->id;
  values.authEnv = unlessEmpty(authEnv);
  // Set again without the empty check, so an add request always has a key field. canSave() is what
  // keeps a blank key from getting this far through save().
  values.apiKey = trimmed(apiKey);
  r.provider = std::move(values);
  r.locale = L10n::isChinese() ? "zh-Hans" : "en";
  return r;
}

bool ProviderEditModel::save() {
  if (!canSave()) return false;
  // The request is built before beginChange(), so a form without a preset returns without leaving
  // the store busy.
  auto request = saveRequest();
  if (!request) return false;
  cfg_.beginChange();
  std::weak_ptr<bool> alive = alive_;
  AIConfigStore& cfg = cfg_;
  // The store outlives its own callbacks; the form may not.
  cfg_.call(*request, AIConfigStore::kChangeTimeout, [this, alive, &cfg](CtlFrames frames) {
    // Runs before the check on the form and through the captured store, not through `this`: if the
    // sheet is already closed, the store must still take the reply and stop being busy.
    cfg.endChange(std::move(frames));
    auto a = alive.lock();
    if (!a || !*a) return;
    if (!cfg.error() && dismiss) dismiss();
  });
  return true;
}

// The callback gets no outcome, so it cannot tell success from refusal and dismisses in both
// cases. The confirmation is reset first, even when there is no platform to remove.
void ProviderEditModel::remove() {
  confirmDelete = false;
  const AIProviderInfo* e = edited();
  if (!e) return;
  std::weak_ptr<bool> alive = alive_;
  cfg_.removeProvider(e->id, [this, alive] {
    auto a = alive.lock();
    if (a && *a && dismiss) dismiss();
  });
}

}  // namespace orvane
