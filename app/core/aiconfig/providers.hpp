// The AI platforms of the AI pane as plain logic over the store: the rows' texts, the one
// platform sheet value, the preset picker and the platform form (its fields, rules, requests
// and texts). The desktop side only draws them. The API key lives only in the form's field
// and the one request it goes out in.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/core/aiconfig/records.hpp"
#include "app/core/aiconfig/store.hpp"

namespace orvane {

struct AIConfigUI;

// Which platform sheet is open: the form for a new platform from a preset, the form of a
// configured platform, or the add flow (picker, then form). The payload is a copy taken when
// the value is made.
class ProviderSheet {
 public:
  enum class Kind { add, edit, pick };
  static ProviderSheet add(AIPreset preset);
  static ProviderSheet edit(AIProviderInfo provider);
  static ProviderSheet pick();

  Kind kind() const { return kind_; }
  // The payload of `add` / `edit`; null for the other cases.
  const AIPreset* preset() const { return preset_ ? &*preset_ : nullptr; }
  const AIProviderInfo* provider() const { return provider_ ? &*provider_ : nullptr; }
  // "add-<preset id>", "edit-<platform id>" or "pick": a new id replaces the sheet.
  std::string id() const;
  bool operator==(const ProviderSheet&) const = default;

 private:
  Kind kind_ = Kind::pick;
  std::optional<AIPreset> preset_;
  std::optional<AIProviderInfo> provider_;
};

// The second line of a platform row: model · company · usage · windows.
std::string providerLine(const AIProviderInfo& p);
// The row's title: its label, else the interface language's name, else its id.
std::string providerTitle(const AIProviderInfo& p);

struct AIProvidersSectionModel {
  static std::string header();
  static std::string footer();
  static std::string emptyText();
  static std::string addText();
  static bool showsEmpty(const AIConfigStore& cfg) { return cfg.providers().empty(); }
  static bool canAdd(const AIConfigStore& cfg) { return !cfg.busy(); }
  // "Key " and the hint, when the row has one.
  static std::optional<std::string> keyText(const AIProviderInfo& p);
  static void openEdit(AIConfigUI& ui, const AIProviderInfo& p);
  static void openPick(AIConfigUI& ui);
};

// Whether a link from a preset may be opened: http or https with a host, nothing odd in it.
bool linkOK(std::string_view url);
// Trimmed of Unicode white space and newlines at both ends: the app's one rule for what a
// person typed or pasted (an input method's U+3000, a copied U+00A0 count as blank).
std::string trimmed(std::string_view s);
// The pieces of `s` between runs of that same white space.
std::vector<std::string> spaceSeparated(std::string_view s);

struct PresetGroup {
  std::string title;
  std::vector<AIPreset> presets;
};

// The first step of adding: the server's presets by region.
class PresetPickerModel {
 public:
  static std::string title();
  static std::string cancelText();
  static std::string loadingText();
  // China, International, Custom, in the presets' order; empty groups left out.
  static std::vector<PresetGroup> groups(const std::vector<AIPreset>& presets);
  // The interface language's name, else the id (never the other language's name).
  static std::string name(const AIPreset& p);
  // The company line, when there is one.
  static std::optional<std::string> company(const AIPreset& p);
  static bool loading(const AIConfigStore& cfg) { return cfg.presets().empty(); }

  // Called whenever the picker is drawn: each time the loading state comes on screen it
  // starts one reload; nothing is retried while it stays.
  void shown(AIConfigStore& cfg);

 private:
  bool loadingShown_ = false;
};

// Every fixed text of the platform form in the interface language.
struct ProviderFormTexts {
  std::string cancel, intro, company, getKey, privacy, nameHeader, namePlaceholder, keyHeader, keyPlaceholder,
      savedKey, endpointHeader, endpointPlaceholder, authHeader, urlHint, modelHeader, modelFooter, modelPicker,
      modelPlaceholder, direct, directFooter, test, connecting, save, working, remove, confirmTitle, confirmMessage,
      confirmRemove, confirmCancel;
  static ProviderFormTexts make(bool editing);
};

// The form that adds a platform from a preset or edits a configured one.
class ProviderEditModel {
 public:
  static constexpr const char* kAuthToken = "ANTHROPIC_AUTH_TOKEN";
  static constexpr const char* kApiKey = "ANTHROPIC_API_KEY";

  ProviderEditModel(AIConfigStore& cfg, ProviderSheet sheet);
  ~ProviderEditModel();
  ProviderEditModel(const ProviderEditModel&) = delete;
  ProviderEditModel& operator=(const ProviderEditModel&) = delete;

  // The form's fields, as entered.
  std::string label, apiKey, model, baseUrl, authEnv = kAuthToken;
  bool direct = true;
  bool testing = false;
  std::optional<AITestResult> testResult;
  bool confirmDelete = false;

  // Told when a test's reply changes `testing` / `testResult`.
  std::function<void()> onChange;
  // Closes the sheet; never called once the form is gone.
  std::function<void()> dismiss;

  const ProviderSheet& sheet() const { return sheet_; }
  // The configured platform being edited; null when adding.
  const AIProviderInfo* edited() const { return sheet_.provider(); }
  std::optional<AIPreset> preset() const;
  bool custom() const;
  std::vector<AIModelChoice> modelList() const;
  std::string title() const;
  ProviderFormTexts texts() const { return ProviderFormTexts::make(edited() != nullptr); }

  // Fills the fields from the platform or the preset (each time the form comes into view).
  void load();
  // Leaving the form forgets the typed key.
  void leave() { apiKey.clear(); }

  bool urlOK() const;
  // The endpoint's hint, shown while a typed address is refused.
  bool showsUrlHint() const;
  bool canSave() const;
  bool canTest() const;

  struct IntroRows {
    std::optional<std::string> company, note, keyUrl, privacyUrl;
  };
  // Nothing when the intro section is not shown.
  std::optional<IntroRows> intro() const;
  bool showsEndpoint() const { return custom(); }
  // A configured platform's row carries no header and an update never sends one, so the
  // picker is offered only when adding.
  bool showsAuthPicker() const { return custom() && !edited(); }
  // The saved key's hint, while the key field is blank.
  std::optional<std::string> savedKey() const;
  // The text of a model choice.
  static std::string choiceText(const AIModelChoice& c);

  // What a test press sends: the edited platform's id and the settings to try.
  std::pair<std::optional<std::string>, std::optional<CtlProviderSpec>> testRequest() const;
  void runTest();
  static std::string testLine(const AITestResult& r);

  // The add or update request as the fields stand; nothing when adding without a preset.
  std::optional<CtlRequest> saveRequest() const;
  // Sends it (busy from the press, so a second press sends nothing); whether it went out.
  // On a reply without error the sheet is dismissed.
  bool save();
  // The confirmed removal: the sheet is dismissed whatever the outcome.
  void remove();

 private:
  AIConfigStore& cfg_;
  ProviderSheet sheet_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace orvane
