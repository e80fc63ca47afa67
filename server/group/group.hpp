// Group chats: groups of ordinary agent windows, their members, chat record and work lists,
// kept in groups.json. The group manager reaches windows only through its Host.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "base/error.hpp"
#include "server/i18n/args.hpp"
#include "server/protocol/codec.hpp"
#include "server/protocol/inbound.hpp"
#include "server/protocol/outbound.hpp"

namespace zvt::group {

using protocol::Inbound;
using protocol::Outbound;
using Reply = std::function<void(const Outbound&)>;
using Opt = std::optional<std::string>;

inline constexpr int kMaxTitle = 60;
inline constexpr int kMaxNotice = 4000;
inline constexpr int kMaxName = 24;
inline constexpr int kMaxRole = 4000;
inline constexpr int kMaxColor = 32;
inline constexpr int kMaxMembers = 20;
inline constexpr size_t kMaxMsgs = 2000;
inline constexpr size_t kHistoryPage = 50;
inline constexpr size_t kPreviewRunes = 80;

struct msgRec {
  std::string ID;
  int64_t At = 0;
  std::string From;
  std::string Kind;
  std::string Text;
  std::vector<std::string> Mentions;
  std::string WindowID;
  std::string Code;
  int64_t Seq = 0;

  // A wire copy with its own mentions list.
  protocol::GroupMsg copyMsg() const;

  bool operator==(const msgRec&) const = default;
  static constexpr std::string_view kName = "msgRec";
  static constexpr auto fields() {
    using protocol::Rule;
    using protocol::field;
    return std::tuple{field("id", &msgRec::ID, Rule::kKeep),           field("at", &msgRec::At, Rule::kKeep),
                      field("from", &msgRec::From, Rule::kKeep),       field("kind", &msgRec::Kind, Rule::kKeep),
                      field("text", &msgRec::Text, Rule::kKeep),       field("mentions", &msgRec::Mentions, Rule::kArray),
                      field("windowId", &msgRec::WindowID, Rule::kOmit), field("code", &msgRec::Code, Rule::kOmit),
                      field("seq", &msgRec::Seq, Rule::kKeep)};
  }
};

struct memberRec {
  std::string ID;
  std::string WindowID;
  std::string Name;
  std::string Color;
  std::string Role;
  bool Lead = false;
  std::string Dir;
  int64_t SeenSeq = 0;
  bool Paused = false;
  bool Adopted = false;
  bool ByLead = false;

  bool operator==(const memberRec&) const = default;
  static constexpr std::string_view kName = "memberRec";
  static constexpr auto fields() {
    using protocol::Rule;
    using protocol::field;
    return std::tuple{field("id", &memberRec::ID, Rule::kKeep),          field("windowId", &memberRec::WindowID, Rule::kKeep),
                      field("name", &memberRec::Name, Rule::kKeep),      field("color", &memberRec::Color, Rule::kOmit),
                      field("role", &memberRec::Role, Rule::kOmit),      field("lead", &memberRec::Lead, Rule::kOmit),
                      field("dir", &memberRec::Dir, Rule::kKeep),        field("seenSeq", &memberRec::SeenSeq, Rule::kOmit),
                      field("paused", &memberRec::Paused, Rule::kOmit),  field("adopted", &memberRec::Adopted, Rule::kOmit),
                      field("byLead", &memberRec::ByLead, Rule::kOmit)};
  }
};

struct job {
  std::string ID;
  std::string MemberID;
  msgRec Trigger;
  bool Chain = false;
  bool ViaLead = false;
  bool Forward = false;
  bool Shared = false;
  int64_t Gen = 0;
  bool Announced = false;
  bool Started = false;

  bool operator==(const job&) const = default;
  static constexpr std::string_view kName = "job";
  static constexpr auto fields() {
    using protocol::Rule;
    using protocol::field;
    return std::tuple{field("id", &job::ID, Rule::kKeep),           field("memberId", &job::MemberID, Rule::kKeep),
                      field("trigger", &job::Trigger, Rule::kKeep), field("chain", &job::Chain, Rule::kOmit),
                      field("viaLead", &job::ViaLead, Rule::kOmit), field("forward", &job::Forward, Rule::kOmit),
                      field("shared", &job::Shared, Rule::kOmit),   field("gen", &job::Gen, Rule::kKeep),
                      field("announced", &job::Announced, Rule::kOmit), field("started", &job::Started, Rule::kOmit)};
  }
};

struct groupRec {
  std::string ID;
  std::string Title;
  std::string Dir;
  std::string Notice;
  int64_t Created = 0;
  int64_t LastActive = 0;
  int64_t MaxBusy = 0;
  int64_t ChainLimit = 0;
  int64_t ChainUsed = 0;
  std::string Locale;
  std::vector<memberRec> Members;
  std::vector<msgRec> Msgs;
  int64_t NextSeq = 0;
  std::vector<job> Queue;
  std::vector<job> Out;
  int64_t StopGen = 0;
  bool ChainPaused = false;
  std::vector<std::string> Unknown;
  std::map<std::string, std::string> Gone;
  bool Open = false;
  std::optional<bool> Pinned;
  bool NoLeadTools = false;
  int64_t sent = 0;  // not stored: newest sequence number already broadcast

  memberRec* member(const std::string& id);
  const memberRec* lead() const;
  // Whether a member other than `except` carries the name, ignoring letter case.
  bool nameTaken(const std::string& name, const std::string& except) const;
  bool leadWorkPending() const;
  protocol::GroupInfo info() const;
  // Who sent a message, as a reader sees it: user, system, a member or a member that left.
  std::string senderName(const std::string& from, bool zh) const;
  // The group-chat context of a job for its member; read with the manager's lock held.
  std::string contextLocked(const memberRec& mb, const job& j, bool leadTools) const;
  // Lead operations' look-ups, read with the manager's lock held.
  memberRec* findMember(std::string_view ref);
  base::Error noMemberErr(std::string_view ref) const;
  std::string autoColor() const;
  bool leadStale(const std::string& callerId) const;
  std::string jobState(const std::string& jobId) const;

  bool operator==(const groupRec&) const = default;
  static constexpr std::string_view kName = "groupRec";
  static constexpr auto fields() {
    using protocol::Rule;
    using protocol::field;
    using G = groupRec;
    return std::tuple{field("id", &G::ID, Rule::kKeep),
                      field("title", &G::Title, Rule::kKeep),
                      field("dir", &G::Dir, Rule::kKeep),
                      field("notice", &G::Notice, Rule::kOmit),
                      field("created", &G::Created, Rule::kKeep),
                      field("lastActive", &G::LastActive, Rule::kKeep),
                      field("maxBusy", &G::MaxBusy, Rule::kKeep),
                      field("chainLimit", &G::ChainLimit, Rule::kKeep),
                      field("chainUsed", &G::ChainUsed, Rule::kOmit),
                      field("locale", &G::Locale, Rule::kOmit),
                      field("members", &G::Members, Rule::kArray),
                      field("msgs", &G::Msgs, Rule::kOmit),
                      field("nextSeq", &G::NextSeq, Rule::kKeep),
                      field("queue", &G::Queue, Rule::kOmit),
                      field("out", &G::Out, Rule::kOmit),
                      field("stopGen", &G::StopGen, Rule::kOmit),
                      field("chainPaused", &G::ChainPaused, Rule::kOmit),
                      field("unknown", &G::Unknown, Rule::kOmit),
                      field("gone", &G::Gone, Rule::kOmit),
                      field("open", &G::Open, Rule::kOmit),
                      field("pinned", &G::Pinned, Rule::kOmit),
                      field("noLeadTools", &G::NoLeadTools, Rule::kOmit)};
  }
};

struct stateFile {
  int64_t Version = 1;
  std::vector<groupRec> Groups;

  static constexpr std::string_view kName = "stateFile";
  static constexpr auto fields() {
    using protocol::Rule;
    using protocol::field;
    return std::tuple{field("version", &stateFile::Version, Rule::kKeep),
                      field("groups", &stateFile::Groups, Rule::kArray)};
  }
};

// What the locked part of scheduling hands to the part that talks to windows.
struct releaseItem {
  std::string jobID, windowID, display, prompt, persona;
};

// A persona to store in a window once the lock is released.
struct personaSet {
  std::string windowID, persona;
};

struct WindowSpec {
  std::string Dir, Title, Engine, Consent;
  Opt Model, Effort, PermMode;
  std::string Locale, GroupID, MemberID, Persona;
};

struct AdoptSpec {
  std::string Title;
  Opt Model, Effort, PermMode;
  std::string GroupID, MemberID, Persona;
};

// What a lead operation changed; the caller renders it.
struct LeadChange {
  std::string Field, Value;
  bool operator==(const LeadChange&) const = default;
};

// A lead's member change: an absent field leaves that setting as it is.
struct LeadMemberEdit {
  Opt Name, Role, Color, Engine, Model, Effort, PermMode;
  std::string Consent;
  std::string EngineLabel;  // how the status note names the new engine (a provider's display name)
};

// A member the lead creates.
struct LeadNewMember {
  Opt Name, Role, Color, Engine, Model, Effort, PermMode, Dir;
  std::string Consent;
};

struct LeadAssignResult {
  std::string MsgID;
  std::vector<std::string> Started, Queued, OverCap, Undelivered;
};

struct LeadMember {
  std::string ID, WindowID, Name, Role, Color, Dir;
  bool Lead = false, ByLead = false, Adopted = false, Paused = false;
  int64_t Queued = 0, Out = 0;
};

struct LeadGroupView {
  std::string ID, Title, Dir, Notice;
  int64_t MaxBusy = 0, ChainLimit = 0, ChainUsed = 0;
  bool Isolated = false;
  int64_t Queued = 0;
  std::vector<LeadMember> Members;
};

struct LeadMsg {
  std::string ID;
  int64_t At = 0;
  std::string FromID, From, Kind, Text;
  std::vector<std::string> To;
};

struct LeadHistoryPage {
  std::vector<LeadMsg> Msgs;
  bool More = false;
};

// Every lead operation refuses with this one identity (compare with Error::is) when the
// group is gone, has lead tools off, or the caller is not its lead.
inline constexpr base::ErrorId errLeadToolsOff{"lead tools are not available for this conversation"};

// A member colour: a palette name or a #rgb / #rrggbb value, lowered; empty gives empty.
base::Result<std::string> leadColor(std::string_view text);
// The status-note rendering of a lead's changes, in `locale`.
std::string changesText(const std::string& locale, const std::vector<LeadChange>& changes);
std::string permLabel(const std::string& locale, std::string_view mode);
// The assignment text with the targets' names in front unless it already addresses one.
std::string withAssignMentions(const std::string& text, const std::vector<std::string>& targets,
                               const std::vector<std::string>& names);
bool markdownLead(std::string_view line);
// Rank of a permission mode, least to most permissive; unknown and empty count as "default".
int permRank(std::string_view mode);

// The window operations the group manager needs. Error results are ready error frames.
class Host {
 public:
  virtual ~Host() = default;
  virtual std::pair<std::string, std::optional<Outbound>> AdoptWindow(const std::string& windowId,
                                                                      const AdoptSpec& plan) = 0;
  virtual void Broadcast(const Outbound& f) = 0;
  virtual void CloseWindow(const std::string& windowId) = 0;
  virtual std::pair<std::string, std::optional<Outbound>> CreateMemberWindow(const WindowSpec& plan) = 0;
  // (queued, ok): ok false when the window does not exist.
  virtual std::pair<bool, bool> Dispatch(const std::string& windowId, const std::string& display,
                                         const std::string& prompt, const std::string& jobId) = 0;
  virtual std::vector<std::string> DropDispatched(const std::string& windowId) = 0;
  virtual bool HasDispatch(const std::string& windowId, const std::string& jobId) = 0;
  virtual bool HasWindow(const std::string& windowId) = 0;
  virtual void ReleaseWindow(const std::string& windowId, const std::string& memberName) = 0;
  struct Resolved {
    std::string dir;
    bool made = false;
    std::optional<Outbound> err;
  };
  virtual Resolved ResolveDir(const std::string& dir) = 0;
  virtual void SetPersona(const std::string& windowId, const std::string& persona) = 0;
  virtual std::optional<Outbound> SetWindowEngine(const std::string& windowId, const std::string& engine,
                                                  const std::string& consent) = 0;
  virtual void SetWindowOpts(const std::string& windowId, const Opt& model, const Opt& effort,
                             const Opt& permMode) = 0;
  virtual void SetWindowTitle(const std::string& windowId, const std::string& title) = 0;
  virtual void Stop(const std::string& windowId) = 0;
  virtual std::string WindowLocale(const std::string& windowId) = 0;
  // The window's permission mode ("" when it uses the default).
  virtual std::string WindowPermMode(const std::string& /*windowId*/) { return ""; }
};

// The optional extension: whether the lead tools can reach the window's engine now.
class LeadToolsHost {
 public:
  virtual ~LeadToolsHost() = default;
  virtual bool LeadToolsReachable(const std::string& windowId) = 0;
};

class Manager {
 public:
  // Reads groups.json (path empty: groups live in memory only).
  static std::unique_ptr<Manager> New(std::string path, std::shared_ptr<Host> host);

  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // Serves a client's group or member request; other types are ignored.
  void Handle(const Reply& reply, const std::string& locale, const Inbound& in);
  Outbound Frame(const std::string& reqId);
  int Busy();
  bool IsMember(const std::string& groupId, const std::string& memberId, const std::string& windowId);
  bool HasGroup(const std::string& groupId);
  // (group id, member id, ok) for the lead of a group with lead tools on.
  std::tuple<std::string, std::string, bool> LeadToolsOn(const std::string& windowId);
  void LeadNote(const std::string& groupId, const std::string& memberId, const std::string& key, i18n::Args args);
  void SetPinned(const std::vector<std::string>& ids, bool pinned, bool onlyWhereUnset);
  // Lead operations: the group and caller ids come from the lead tool's grant.
  base::Result<std::pair<std::string, std::string>> LeadCreateMember(const std::string& groupId,
                                                                     const std::string& callerId,
                                                                     const std::string& locale,
                                                                     const LeadNewMember& asked);
  base::Result<std::pair<std::string, std::vector<LeadChange>>> LeadUpdateMember(const std::string& groupId,
                                                                                 const std::string& callerId,
                                                                                 const std::string& locale,
                                                                                 const std::string& ref,
                                                                                 const LeadMemberEdit& edit);
  base::Result<std::vector<LeadChange>> LeadUpdateGroup(const std::string& groupId, const std::string& callerId,
                                                        const std::string& locale, const Opt& title,
                                                        const Opt& notice, std::optional<int64_t> maxBusy,
                                                        std::optional<int64_t> chainLimit);
  base::Result<std::string> LeadStop(const std::string& groupId, const std::string& callerId, const std::string& ref);
  base::Result<LeadAssignResult> LeadAssign(const std::string& groupId, const std::string& callerId,
                                            const std::string& locale, const std::string& text,
                                            const std::vector<std::string>& to);
  base::Result<std::string> LeadPost(const std::string& groupId, const std::string& callerId,
                                     const std::string& locale, const std::string& text);
  base::Result<LeadGroupView> LeadView(const std::string& groupId, const std::string& callerId);
  base::Result<group::LeadMember> LeadMember(const std::string& groupId, const std::string& callerId,
                                             const std::string& ref);
  base::Result<LeadHistoryPage> LeadHistory(const std::string& groupId, const std::string& callerId,
                                            const std::string& before, int limit);

  // Reports of the member windows. The job is found by its id; the window id is not used
  // by TurnEnded, DispatchStarted and DispatchLost. Outcome: 0 done, 1 stopped, else failed.
  void TurnEnded(const std::string& windowId, const std::string& jobId, int outcome, const std::string& text,
                 const std::vector<std::string>& texts);
  void DispatchStarted(const std::string& windowId, const std::string& jobId);
  void QueuePaused(const std::string& windowId);
  void DispatchLost(const std::string& windowId, const std::string& jobId);
  void WindowClosed(const std::string& windowId);
  // The member whose window was `oldId` follows its replacement `newId` (a forget or an edit).
  void WindowReplaced(const std::string& oldId, const std::string& newId);
  // After a restart: drops members without windows and jobs their windows lost, then goes on.
  void Resume();
  // Waits until the save task has written every change, at most `limit`; true when caught up.
  bool WaitSaved(std::chrono::milliseconds limit);
  // Sends what is pending and asks for a save (used at shutdown before WaitSaved).
  void flush();
  // The same, with `answer` sent once the save has returned and before the broadcasts.
  void flushAnswering(const std::function<void()>& answer);

  // For tests: the clock and the number of completed file writes.
  void setClock(std::function<std::chrono::system_clock::time_point()> now) { now_ = std::move(now); }
  int64_t writesForTest();

 private:
  Manager(std::string path, std::shared_ptr<Host> host);

  // Records and shared steps.
  int64_t nowMs() const;
  Outbound frameLocked(const std::string& reqId) const;
  groupRec* findLocked(const std::string& id);
  std::pair<groupRec*, memberRec*> memberByWindowLocked(const std::string& windowId);
  msgRec& appendMsgLocked(groupRec& g, std::string from, std::string kind, std::string text,
                          std::vector<std::string> mentions, std::string windowId);
  void statusLocked(groupRec& g, std::string text);
  void statusCodeLocked(groupRec& g, std::string text, std::string code);
  void touchLocked();
  void removeMemberLocked(groupRec& g, const std::string& memberId, std::string text);

  // Scheduling. Every change of jobs goes: under mu_ change, pumpLocked, announceQueuedLocked,
  // touchLocked; release mu_; release(items); flush().
  void sendMsg(const Reply& reply, const std::string& locale, const Inbound& in);
  void stopAll(const Reply& reply, const std::string& locale, const Inbound& in);
  job& enqueueLocked(groupRec& g, const memberRec& mb, const msgRec& trigger, bool chain);
  bool chainSlotLocked(groupRec& g);
  std::vector<releaseItem> pumpLocked(groupRec& g);
  void announceQueuedLocked(groupRec& g);
  void release(std::vector<releaseItem> items);
  releaseItem composeLocked(groupRec& g, memberRec& mb, const job& j);
  void reportLocked(groupRec& g, const memberRec& mb, const job& j, const std::string& text);
  // The group and the job with that id in any group's Out.
  std::pair<groupRec*, job*> outJobLocked(const std::string& jobId);
  bool leadToolsReachable(const std::string& windowId);
  // Under mu_, `change` finds what it acts on (null: nothing, and nothing happens) and
  // changes it; the group's queue then goes out, busy_ raised until it is handed over.
  void handOver(const std::function<groupRec*()>& change);
  // Keeps busy_ raised while a hand-over is in progress; lowers it on every way out.
  struct busyHold {
    explicit busyHold(Manager& m);
    ~busyHold();
    busyHold(const busyHold&) = delete;
    busyHold& operator=(const busyHold&) = delete;
    Manager& m;
  };

  // The group and caller when the caller is the lead of a group with lead tools on.
  std::pair<groupRec*, memberRec*> leadLocked(const std::string& groupId, const std::string& callerId);

  // Store.
  void load();
  void setAside(const std::string& reason, const std::string& err);
  std::optional<std::string> snapshotLocked();
  void requestSave(int64_t v);
  void saveLoop();

  // Group operations.
  void create(const Reply& reply, const std::string& locale, const Inbound& in);
  void update(const Reply& reply, const std::string& locale, const Inbound& in);
  void deleteGroup(const Reply& reply, const Inbound& in);
  void history(const Reply& reply, const Inbound& in);
  void part(const memberRec& mb, const std::vector<std::string>& jobIds, bool keepChat);

  // Member operations.
  void memberAdd(const Reply& reply, const std::string& locale, const Inbound& in);
  void adopt(const Reply& reply, const Inbound& in, const std::string& windowId, memberRec rec,
             const std::string& groupId, const std::string& groupTitle, const std::string& groupLocale);
  void memberUpdate(const Reply& reply, const std::string& locale, const Inbound& in);
  void memberRemove(const Reply& reply, const std::string& locale, const Inbound& in);
  std::pair<std::string, bool> memberDir(const Reply& reply, const std::string& reqId, const std::string& dir,
                                         const std::string& groupDir);
  void join(const Reply& reply, const std::string& reqId, const std::string& groupId, memberRec rec,
            const std::function<void()>& undo, const std::vector<std::function<void(groupRec&)>>& extra);

  std::string path_;
  std::shared_ptr<Host> host_;
  std::function<std::chrono::system_clock::time_point()> now_;
  std::mutex mu_;
  std::vector<std::shared_ptr<groupRec>> groups_;
  int busy_ = 0;
  bool dirty_ = false;
  bool unsaved_ = false;
  int64_t ver_ = 0;
  bool loadFailed_ = false;
  std::mutex dispatchMu_;
  std::mutex flushMu_;
  std::atomic<int> flushWaiting_{0};  // flushes queued behind the one running
  std::mutex saveMu_;
  std::condition_variable saveCond_;
  bool saving_ = false;
  int64_t reqVer_ = 0;
  int64_t doneVer_ = 0;
  int64_t writes_ = 0;  // guarded by saveMu_

  // The group list goes to every client whole, so a long list sent once per change would cost
  // a watcher the square of the changes: a list broadcast without a request id waits until
  // the previous one is a time proportional to that one's size old, and only the newest
  // waiting list is then sent.
  struct ListPace {
    std::mutex mu;
    Manager* m = nullptr;  // cleared by the destructor
    std::chrono::steady_clock::time_point next{};
    bool armed = false;
  };
  std::shared_ptr<ListPace> pace_;
  void broadcastList(const Outbound& f, size_t entries);
  size_t listEntriesLocked() const;
};

// --- Shared steps and texts ---

// Line breaks become spaces, then the text is trimmed.
std::string oneLine(std::string_view s);
std::string trimmed(std::string_view s);
// Characters (code points) of a text.
size_t runes(std::string_view s);
// Simple case folding for name comparisons.
std::string foldCase(std::string_view s);
// Whether `path` lies inside `root` (or is it), comparing real paths where they exist.
bool within(const std::string& path, const std::string& root);
// The role text of a member for its window's engine.
std::string personaText(const std::string& groupLocale, const std::string& groupTitle, const std::string& name,
                        const std::string& role);
bool zhLocale(std::string_view locale);
// The member name and role rules; a failure is answered through `reply`.
bool checkName(const Reply& reply, const std::string& reqId, const std::string& name);
bool checkRole(const Reply& reply, const std::string& reqId, const std::string& role);
// A fresh id: prefix, "-", 16 lower-case hex digits from the secure random source.
std::string newID(std::string_view prefix);

// Moving a damaged file aside; replaceable in tests.
extern std::function<int(const char* from, const char* to)> renameFile;

// Encoding and decoding of groups.json.
std::string encodeState(const stateFile& s);
base::Result<stateFile> decodeState(std::string_view text);

}  // namespace zvt::group
