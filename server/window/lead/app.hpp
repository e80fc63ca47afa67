// The app tools of a group lead: what the lead may do in the app for the user (ordinary
// conversations, usage, accounts, catalogues, the built-in VM), and the pieces they share.
// Results and refusals are English; only errors that other parts send as message keys,
// the quota window names and the group notes are translated.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "base/mutex.hpp"
#include "server/protocol/records.hpp"
#include "server/vm/manager.hpp"
#include "server/window/core/manager.hpp"
#include "server/window/mcp/mcp.hpp"

namespace zvt::window {

// ---- argument decoding ----

// One member of a tool's argument record.
struct AppArgField {
  enum Kind { kText, kOptText, kOptInt };
  std::string_view name;
  Kind kind;
  void* dst;  // std::string, std::optional<std::string> or std::optional<int64_t>
};
// Strict decoding: empty or null is {}, a member the record lacks is refused, names match
// exactly or else ignoring letter case, and only the first JSON value is read.
base::Status appArgs(std::string_view raw, const std::vector<AppArgField>& fields);

struct AppCreateArgs {
  std::string dir;
  std::optional<std::string> title;
  std::string engine;
  std::optional<std::string> model, effort, permMode;
  std::vector<AppArgField> fields();
};
struct AppSendArgs {
  std::string id, text;
  std::vector<AppArgField> fields();
};
struct AppReadArgs {
  std::string id;
  std::optional<int64_t> limit;
  std::vector<AppArgField> fields();
};
struct AppIdArgs {
  std::string id;
  std::vector<AppArgField> fields();
};
struct AppUpdateArgs {
  std::string id;
  std::optional<std::string> title, model, effort, permMode;
  std::vector<AppArgField> fields();
};
struct AppKindArgs {
  std::string kind;
  std::vector<AppArgField> fields();
};
struct AppActionArgs {
  std::string action;
  std::vector<AppArgField> fields();
};
struct AppRegionArgs {
  std::optional<std::string> country, timezone, route;
  std::vector<AppArgField> fields();
};

// ---- frame capture ----

// Collects the frames a Manager operation sends to its caller. The send function may
// outlive the capture and be called from any task; what arrives after frames() is dropped.
class AppCapture {
 public:
  AppCapture();
  ~AppCapture();
  AppCapture(const AppCapture&) = delete;
  AppCapture& operator=(const AppCapture&) = delete;
  ReplyFn send() const;
  // The frames so far; later sends are dropped.
  std::vector<protocol::Outbound> frames();
  // The first error frame as an error, translated into the locale; reads the frames.
  std::optional<base::Error> err(const std::string& locale);

 private:
  struct State {
    base::Mutex mu;
    bool closed GUARDED_BY(mu) = false;
    std::vector<protocol::Outbound> frames GUARDED_BY(mu);
  };
  std::shared_ptr<State> s_;
};

// ---- shared operations ----

std::vector<std::shared_ptr<Window>> appWindows(Manager& m);
base::Result<std::shared_ptr<Window>> appConversation(const LeadCall& c, std::string_view id);
bool appConsented(Manager& m, const std::string& key);
std::string appEngineText(Manager& m, const std::string& engine);

base::Result<std::string> appOptValue(std::string_view name, std::string_view value,
                                      const std::vector<std::string_view>& allowed);
base::Result<std::string> appModelValue(std::string_view value);
base::Result<std::string> appTitleValue(std::string_view value);
extern const std::vector<std::string_view> kAppEfforts, kAppPermModes;

std::string appClip(std::string_view text, size_t n);
std::string appOneLine(std::string_view text, size_t n);
std::string appDur(std::chrono::milliseconds d);
std::string appWhen(int64_t ms);
int64_t appLastActiveMs(const Window& w);
std::string appStateText(int64_t nowMs, const protocol::WindowInfo& info);
void appNote(const LeadCall& c, const std::string& key, i18n::Args args = {});

// The permission mode a lead works under: its own, or the one it returns to from plan.
std::string appLeadPermMode(const LeadCall& c);
// A refusal when mode gives more than the lead's own mode allows.
std::optional<base::Error> appPermAbove(const LeadCall& c, const std::string& mode);

// ---- conversation entries ----

struct AppEntry {
  std::string role, text;
  bool operator==(const AppEntry&) const = default;
};
std::vector<AppEntry> appEntries(const std::vector<protocol::Event>& events);

// ---- the proxy view ----

struct AppProxy {
  std::string id, name, kind;
};
// The proxy page's entries (only the route book knows them); empty until one is installed.
using AppProxySource = std::function<std::vector<protocol::ProxyEntry>()>;
void setAppProxySource(Manager& m, AppProxySource fn);
std::vector<AppProxy> appProxies(Manager& m);

// ---- the built-in virtual machine ----

// What the VM tools ask of the VM manager. Refusals come back as problems (message keys).
class AppVM {
 public:
  virtual ~AppVM() = default;
  virtual bool supported() = 0;
  // The tools always ask without the machine's access address and key.
  virtual std::pair<protocol::VMState, std::optional<vm::Problem>> snapshot(bool withKey) = 0;
  virtual vm::OpResult start() = 0;
  // A plain stop: the machine is no longer wanted running.
  virtual vm::OpResult stop() = 0;
  virtual vm::OpResult restart() = 0;
  virtual vm::OpResult setRegion(const std::string& country, const std::string& timezone,
                                 const std::optional<protocol::ProxyRoute>& route) = 0;
};
// The VM manager of m as the tools see it (the one set here, else m's own); none without one.
std::shared_ptr<AppVM> appVM(Manager& m);
void setAppVM(Manager& m, std::shared_ptr<AppVM> vm);

// A problem in the lead's locale; any other error as it is.
base::Error appVMErr(const LeadCall& c, const vm::OpResult& r);
// The display name of a proxy route's proxy (empty when it is gone), and whether it is one.
std::pair<std::string, bool> appRouteProxy(const LeadCall& c, const std::optional<protocol::ProxyRoute>& route);
std::string appRouteText(const LeadCall& c, const std::optional<protocol::ProxyRoute>& route);
// "direct" in any case, or a proxy's display name (exact first, then ignoring case).
base::Result<protocol::ProxyRoute> appVMRoute(const LeadCall& c, std::string_view text);
std::string appVMStatusText(const LeadCall& c, const protocol::VMState& s, const std::optional<vm::Problem>& problem);

// ---- renderers of the read-only tools ----

std::string appUsageText(const std::string& locale, int64_t nowSec, const protocol::UsageInfo& usage,
                         const std::vector<protocol::ProviderInfo>& providers);
std::string appAccountsText(const std::string& current, const std::vector<protocol::AiAccount>& accounts,
                            const std::vector<protocol::ProviderInfo>& providers,
                            const std::map<std::string, std::vector<protocol::ModelChoice>>& models,
                            const std::function<bool(const std::string&)>& consented);
std::string appMCPText(const std::vector<protocol::MCPServerInfo>& list);
std::string appSkillsText(const std::vector<protocol::SkillInfo>& list);
std::string appMemoriesText(const std::vector<protocol::MemoryEntry>& list);
std::string appProxiesText(const std::vector<AppProxy>& list);

// ---- the tools ----

using AppResult = base::Result<std::string>;
AppResult appConversationsList(const LeadCall& c, const std::string& args);
AppResult appConversationCreate(const LeadCall& c, const std::string& args);
AppResult appConversationSend(const LeadCall& c, const std::string& args);
AppResult appConversationRead(const LeadCall& c, const std::string& args);
AppResult appConversationStop(const LeadCall& c, const std::string& args);
AppResult appConversationUpdate(const LeadCall& c, const std::string& args);
AppResult appUsageGet(const LeadCall& c, const std::string& args);
AppResult appAccountsList(const LeadCall& c, const std::string& args);
AppResult appCatalogList(const LeadCall& c, const std::string& args);
AppResult appVMStatus(const LeadCall& c, const std::string& args);
AppResult appVMControl(const LeadCall& c, const std::string& args);
AppResult appVMRegion(const LeadCall& c, const std::string& args);

// The twelve rows, in the order of the tool list.
std::vector<LeadToolRow> appToolRows();

}  // namespace zvt::window
