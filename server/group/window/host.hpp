// The window side of group chats: the group manager's Host over the window Manager, where
// groups.json lives, group pins, and putting windows and groups back in step after a restart.
#pragma once

#include <memory>
#include <string>

#include "server/executor/executor.hpp"
#include "server/group/group.hpp"
#include "server/window/core/manager.hpp"
#include "server/window/lifecycle/create.hpp"

namespace zvt::window {

// groups.json beside windows.json; empty for an empty store path (groups in memory only).
std::string groupsPath(const std::string& storePath);

// The group manager, kept in a Manager slot; null until StartGroups.
group::Manager* groupManager(const Manager& m);

// Builds the group manager over `m` and installs the window side's hooks; once, at start-up,
// before any client connects. A window whose group does not list it leaves the group (or is
// closed, see groupsResume) here already. `deps` checks and makes the member windows' folders.
void StartGroups(Manager& m, CreateDeps deps);
// The same with the server's own folder checks: the browse root and quick folders.
void StartGroups(Manager& m);
// At shutdown: sends what is pending and waits (bounded) for the last save.
void StopGroups(Manager& m);

// Pins: a group id goes to the group manager, a window id to the window's own pin.
void SetPinned(Manager& m, const std::optional<bool>& pinned, const std::string& windowId,
               const std::string& groupId);
// Adopts a client's own pins: its windows, and its groups where nobody has decided yet.
void AdoptPins(Manager& m, const ReplyFn& reply, const std::vector<std::string>& windowIds,
               const std::vector<std::string>& groupIds, const std::string& reqId);

// Lets a window go whose group no longer lists it, then resumes the groups' work.
void groupsResume(Manager& m);

// The end of a member's turn, reported to the group: done with its reply, stopped or failed.
// `dispatch` is the job id of the message that started the turn (empty: a user's own turn).
void groupTurnEnded(Manager& m, Window& w, const std::string& dispatch, bool ok, bool failed,
                    const std::string& message, const executor::Result& res);
// The newest non-blank output of the window's last turn.
std::string lastReplyText(Window& w);

// Whether the lead tools reach a window; installed by the lead tools at start-up.
void SetLeadToolsReachable(Manager& m, std::function<bool(const std::string& windowId)> fn);

// The group manager's Host: every window operation it needs.
class groupHost : public group::Host, public group::LeadToolsHost {
 public:
  groupHost(Manager& m, CreateDeps deps) : m(&m), deps_(std::move(deps)) {}

  std::pair<std::string, std::optional<protocol::Outbound>> AdoptWindow(const std::string& windowId,
                                                                        const group::AdoptSpec& plan) override;
  void Broadcast(const protocol::Outbound& f) override;
  void CloseWindow(const std::string& windowId) override;
  std::pair<std::string, std::optional<protocol::Outbound>> CreateMemberWindow(const group::WindowSpec& plan) override;
  std::pair<bool, bool> Dispatch(const std::string& windowId, const std::string& display, const std::string& prompt,
                                 const std::string& jobId) override;
  std::vector<std::string> DropDispatched(const std::string& windowId) override;
  bool HasDispatch(const std::string& windowId, const std::string& jobId) override;
  bool HasWindow(const std::string& windowId) override;
  void ReleaseWindow(const std::string& windowId, const std::string& memberName) override;
  Resolved ResolveDir(const std::string& dir) override;
  void SetPersona(const std::string& windowId, const std::string& persona) override;
  std::optional<protocol::Outbound> SetWindowEngine(const std::string& windowId, const std::string& engine,
                                                    const std::string& consent) override;
  void SetWindowOpts(const std::string& windowId, const group::Opt& model, const group::Opt& effort,
                     const group::Opt& permMode) override;
  void SetWindowTitle(const std::string& windowId, const std::string& title) override;
  void Stop(const std::string& windowId) override;
  std::string WindowLocale(const std::string& windowId) override;
  std::string WindowPermMode(const std::string& windowId) override;
  // The lead tools' answer; no without it.
  bool LeadToolsReachable(const std::string& windowId) override;

  Manager* const m;

 private:
  CreateDeps deps_;
};

}  // namespace zvt::window
