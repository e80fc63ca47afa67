// The lead's tools for the user's ordinary conversations: list, create, send, read, stop and
// update, each through the same Manager operations a client uses.
#include <filesystem>
#include <thread>

#include "base/strings.hpp"
#include "fmt/format.h"
#include "server/group/group.hpp"
#include "server/providers/runtime/state.hpp"
#include "server/window/core/engine.hpp"
#include "server/window/files/files.hpp"
#include "server/window/lead/app.hpp"
#include "server/window/lead/app_text.hpp"
#include "server/window/lifecycle/create.hpp"
#include "server/window/lifecycle/engineswitch.hpp"
#include "server/window/lifecycle/models.hpp"
#include "server/window/lifecycle/options.hpp"
#include "server/window/lifecycle/quickdir.hpp"
#include "server/window/lifecycle/replace.hpp"
#include "server/window/record/events.hpp"
#include "server/window/record/sessions.hpp"
#include "server/window/turn/binding.hpp"
#include "server/window/turn/intake.hpp"
#include "server/window/turn/stophold.hpp"
#include "server/window/turn/turnstate.hpp"

namespace zvt::window {

namespace {

// Lets a group lead work with the user's ordinary conversations by calling the Manager operations
// and turning their effects into English text. Each tool decodes its arguments first, then looks
// up or creates the window, runs the operation and builds its answer. Where an operation replies
// through frames, an AppCapture stands in for the client and its first error frame becomes the
// refusal. Tools that change something also leave a translated note through appNote. Values are
// checked before an operation runs, so a refused argument changes nothing.
constexpr size_t kSendMax = 200000;
constexpr size_t kEntryClip = 2000;
// Counted in characters after clipping, so about twenty entries of full length fit, which is also
// the default limit.
constexpr size_t kReadBudget = 40000;
// With the 20 ms pause below, a stop waits about two seconds at most for a turn to become
// cancellable.
constexpr int kStopPolls = 100;
constexpr auto kStopPollEvery = std::chrono::milliseconds(20);

std::string orDefault(const std::string& v) { return v.empty() ? "default" : v; }
// An empty mode is a real setting, the one that asks at each step, so its meaning is spelled out
// for the lead.
std::string permText(const std::string& v) { return v.empty() ? "default (ask every step)" : v; }

int64_t nowMsOf(Manager& m) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(m.now().time_since_epoch()).count();
}

// The callbacks refer to m, and multi is a bare pointer into m.exec, so neither may be used once
// the manager is gone. The Files object is shared with its callback and lives as long as it does.
// The enabled check stays null unless the executor is a Multi.
CreateDeps createDeps(Manager& m) {
  auto files = std::make_shared<Files>(m.browseRoot);
  CreateDeps deps{
      [files](const std::string& dir) { return files->validateDir(dir); },
      [&m](const std::string& engine) { return cachedModels(m, engine); },
      [&m]() { return quickWindowDir(m, m.now()); },
      nullptr,
  };
  if (auto* multi = dynamic_cast<Multi*>(m.exec.get()))
    deps.enabled = [multi](const std::string& engine) { return multi->Enabled(engine); };
  return deps;
}

// A relative folder is taken from the lead's own; only "." and ".." are resolved.
base::Result<std::string> createDir(const LeadCall& c, std::string_view given) {
  // An empty or absolute folder passes through as given. Neither is normalised here; checking it
  // is left to the creation.
  std::string d(appTrim(given));
  if (d.empty() || d.starts_with('/')) return d;
  auto lead = c.m->get(c.windowID);
  if (!lead || lead->Dir.empty()) return base::Fail(base::Error("dir must be an absolute path"));
  // With the lead in /a/b, "../c" gives /a/c, and "." gives /a/b/ whose slash is then dropped. The
  // path is resolved as text, without looking at the disk or following links.
  std::string joined = (std::filesystem::path(lead->Dir) / d).lexically_normal().string();
  while (joined.size() > 1 && joined.ends_with('/')) joined.pop_back();
  return joined;
}

// Output lines of one event: steps and their fenced output become step names.
void outputEntries(const std::string& text, std::vector<AppEntry>& out) {
  // The state is local to one event, so a fence left open hides the rest of this event but not the
  // next one. A bullet line "Bash", a fenced block and then "Done" become a steps entry "Bash" and
  // an assistant entry "Done"; the block itself is dropped.
  bool inFence = false, afterStep = false;
  std::string pending;
  // Text joins the last entry when that is also the assistant's, even if it came from an earlier
  // event. A step, note or user message in between starts a new entry.
  auto flush = [&] {
    std::string t(appTrim(pending));
    pending.clear();
    if (t.empty()) return;
    if (!out.empty() && out.back().role == "assistant")
      out.back().text += "\n" + t;
    else
      out.push_back({"assistant", t});
  };
  static const std::string_view kBullet = "\u25CF ";
  for (auto line : base::split(text, '\n')) {
    std::string_view trimmed = appTrim(line);
    if (inFence) {
      if (trimmed == "```") inFence = false;
      continue;
    }
    // Only a fence that directly follows a step, blank lines aside, is taken as its output. A
    // fence in running text has afterStep false and is kept, code included.
    if (afterStep && trimmed.starts_with("```")) {
      inFence = true;
      afterStep = false;
      continue;
    }
    // The raw line is tested, not the trimmed one, so an indented bullet counts as ordinary text.
    // The flush must come before the step is added, or the text before it would land after it.
    if (line.starts_with(kBullet)) {
      flush();
      std::string name(appTrim(line.substr(kBullet.size())));
      if (!name.empty()) {
        if (!out.empty() && out.back().role == "steps")
          out.back().text += "; " + name;
        else
          out.push_back({"steps", name});
      }
      afterStep = true;
      continue;
    }
    if (afterStep && trimmed.empty()) continue;
    pending.append(line);
    pending += '\n';
    afterStep = false;
  }
  flush();
}

}  // namespace

// Commands become user entries and status events become notes; kinds without a role here are left
// out. Output events "Hi" and "there" in a row give one entry, so the count of entries can be
// lower than that of events.
std::vector<AppEntry> appEntries(const std::vector<protocol::Event>& events) {
  std::vector<AppEntry> out;
  for (const auto& e : events) {
    if (e.kind == "output") {
      outputEntries(e.text, out);
      continue;
    }
    const char* role = e.kind == "command" ? "user" : e.kind == "status" ? "note" : e.kind == "error" ? "error" : nullptr;
    if (!role) continue;
    std::string t(appTrim(e.text));
    if (!t.empty()) out.push_back({role, t});
  }
  return out;
}

AppResult appConversationsList(const LeadCall& c, const std::string& args) {
  if (auto s = appArgs(args, {}); !s) return base::Fail(s.error());
  Manager& m = *c.m;
  const int64_t now = nowMsOf(m);
  std::string blocks;
  int n = 0;
  for (const auto& w : appWindows(m)) {
    // Windows that belong to a group are not ordinary conversations and are left out.
    if (!w->groupOf().first.empty()) continue;
    const protocol::WindowInfo info = w->info();
    blocks += fmt::format(
        "- id: {}\n  title: {}\n  folder: {}\n  account: {}\n  model: {}, effort: {}, permission mode: {}\n  state: "
        "{}\n  last activity: {}\n",
        info.id, info.title, info.dir, appEngineText(m, info.engine), orDefault(info.model), orDefault(info.effort),
        permText(info.permMode), appStateText(now, info), appWhen(appLastActiveMs(*w)));
    ++n;
  }
  if (n == 0) return std::string("There are no ordinary conversations. Create one with conversation_create.");
  return fmt::format("{} ordinary conversation(s), in the app's list order:\n{}", n, blocks);
}

AppResult appConversationCreate(const LeadCall& c, const std::string& args) {
  Manager& m = *c.m;
  AppCreateArgs a;
  if (auto s = appArgs(args, a.fields()); !s) return base::Fail(s.error());
  std::optional<std::string> title, model, effort, perm;
  if (a.title) title = ZVT_TRY(appTitleValue(*a.title));
  const std::string engine(appTrim(a.engine));
  const ProviderCheck provider = checkProvider(m, engine);
  if (a.model) model = ZVT_TRY(appModelValue(*a.model));
  if (a.effort) {
    effort = ZVT_TRY(appOptValue("effort", *a.effort, kAppEfforts));
    // An empty effort asks for the default and is accepted for a provider too; only a named level
    // is refused.
    if (!effort->empty() && provider.isProvider)
      return base::Fail(base::Error("third-party AI platforms have no effort levels; leave effort out"));
  }
  if (a.permMode) {
    perm = ZVT_TRY(appOptValue("permMode", *a.permMode, kAppPermModes));
    if (auto e = appPermAbove(c, *perm)) return base::Fail(*e);
  }
  const std::string dir = ZVT_TRY(createDir(c, a.dir));
  // The lead cannot give consent for the user. Where the engine needs it, creation goes on only if
  // the user's consent is already recorded, and the same key is then passed with the request.
  const ConsentGate gate = consentGateOf(m, engine);
  std::string consent;
  if (gate.needs) {
    if (!gate.exists)
      return base::Failf("the AI platform {} does not exist (it may have been removed); see accounts_list", appQ(engine));
    if (!appConsented(m, gate.key))
      return base::Failf(
          "the user has not agreed in the Orvane app to send conversations to {} yet; ask the user to start a "
          "conversation with it in the app first (that is where the consent is given), then try again",
          gate.name);
    consent = gate.key;
  }
  // A lead below the app's default for new chats hands its own mode on rather than the default.
  const std::string own = appLeadPermMode(c);
  // For a lead in acceptEdits, which ranks below bypassPermissions, the new conversation starts in
  // acceptEdits. Without this, leaving out permMode would give it more than the lead may have.
  const bool capped = group::permRank(own) < group::permRank("bypassPermissions");

  // The id is chosen here so that the window can be looked up once it is created.
  const std::string id = newSessionID();
  AppCapture cap;
  NewWindowRequest req(id, dir, title.value_or(""), "", engine, false, consent);
  // This captures locals by reference, so it must run before newWindowWith returns.
  req.setup = [&](Window& w) {
    base::MutexLock l(w.mu);
    if (model) w.model = *model;
    if (effort) w.effort = *effort;
    if (capped) w.permMode = own;
    // The asked mode goes on top of the capped one, and plan remembers what it replaces. A lead in
    // acceptEdits asking for plan sets acceptEdits first, then saves it in prePlanMode and
    // switches to plan, so leaving plan does not go above the lead's mode.
    if (perm) {
      if (*perm == "plan" && w.permMode != "plan") w.prePlanMode = w.permMode;
      w.permMode = *perm;
    }
    if (!c.locale.empty()) w.locale = c.locale;
  };
  if (!newWindowWith(m, createDeps(m), cap.send(), req)) {
    if (auto e = cap.err(c.locale)) return base::Fail(*e);
    return base::Fail(base::Error("the conversation could not be created"));
  }
  // The window can already be gone again, so success is reported only after it is found by id.
  auto w = m.get(id);
  if (!w) return base::Fail(base::Error("the conversation was created but closed right away"));
  // The answer is built from the window itself, so it shows the title, folder and options it
  // really got rather than those asked for.
  const protocol::WindowInfo info = w->info();
  appNote(c, "%s 新建了对话「%s」", {info.title});
  return fmt::format(
      "Created conversation {}, titled {}, in folder {}. Account: {}; model: {}, effort: {}, permission mode: {}. Give it "
      "work with conversation_send.",
      info.id, appQ(info.title), info.dir, appEngineText(m, info.engine), orDefault(info.model),
      orDefault(info.effort), permText(info.permMode));
}

AppResult appConversationSend(const LeadCall& c, const std::string& args) {
  Manager& m = *c.m;
  AppSendArgs a;
  if (auto s = appArgs(args, a.fields()); !s) return base::Fail(s.error());
  auto w = ZVT_TRY(appConversation(c, a.id));
  const std::string text(appTrim(a.text));
  if (text.empty()) return base::Fail(base::Error("missing \"text\" (the message to send)"));
  if (base::rune_count(text) > kSendMax)
    return base::Fail(base::Error(
        "the message is too long (at most 200000 characters); put long material in a file and point to it"));
  // The consent stored on the window is sent along only when its engine needs one.
  const std::string consent = consentGateOf(m, w->engineOf()).needs ? providerConsentOf(*w) : "";
  // This must be read before the send, because the message itself may set the conversation
  // running. It only chooses the wording of the answer.
  const bool busy = getState(*w) == "running" && !isMirroring(*w);
  AppCapture cap;
  CommandRequest req;
  req.windowId = w->ID;
  req.text = text;
  req.cmdID = "lead-" + newSessionID();
  req.consent = consent;
  CommandOpts(m, cap.send(), req);
  // This sees errors sent before CommandOpts returned. Whatever arrives later is dropped by the
  // capture, so a failure during the turn has to be read from the conversation.
  if (auto e = cap.err(c.locale)) return base::Fail(*e);
  const std::string title = w->titleOf();
  appNote(c, "%s 给对话「%s」发了一句", {title});
  if (busy)
    return fmt::format(
        "Sent to {}. It was busy, so the message is queued and will run after its current turn. Read the reply later "
        "with conversation_read.",
        appQ(title));
  return fmt::format("Sent to {}; it is working on it now. Read the reply later with conversation_read.", appQ(title));
}

AppResult appConversationRead(const LeadCall& c, const std::string& args) {
  Manager& m = *c.m;
  AppReadArgs a;
  if (auto s = appArgs(args, a.fields()); !s) return base::Fail(s.error());
  auto w = ZVT_TRY(appConversation(c, a.id));
  const int64_t limit = a.limit.value_or(20);
  if (limit < 1 || limit > 100) return base::Fail(base::Error("limit must be between 1 and 100"));
  AppCapture cap;
  // The window is opened as a client would open it, with the frames captured. Its history frame is
  // compared with the window's own record, and the one with more events is used.
  OpenWindowWith(m, cap.send(), w->ID, {});
  std::vector<protocol::Event> events = history(*w);
  for (auto& f : cap.frames())
    if (f.type == "history") {
      if (f.events.size() > events.size()) events = std::move(f.events);
      break;
    }
  const std::vector<AppEntry> all = appEntries(events);
  const size_t total = all.size();
  const size_t keep = std::min(static_cast<size_t>(limit), total);
  std::vector<AppEntry> kept;  // newest first
  size_t sum = 0;
  // Goes from the newest entry backwards: with 30 entries and a limit of 20, from index 29 down to
  // 10. The budget can end the walk sooner, but i > 0 keeps the newest entry whatever its length.
  for (size_t i = 0; i < keep; ++i) {
    AppEntry e = all[total - 1 - i];
    e.text = appClip(e.text, kEntryClip);
    sum += base::rune_count(e.text);
    if (i > 0 && sum > kReadBudget) break;
    kept.push_back(std::move(e));
  }
  const protocol::WindowInfo info = w->info();
  std::string out = fmt::format("Conversation {}, titled {} — {}.\n", info.id, appQ(info.title),
                                appStateText(nowMsOf(m), info));
  if (kept.empty()) return out + "(no messages yet)";
  out += fmt::format("Last {} of {} entries (oldest first):\n", kept.size(), total);
  // The entries were gathered newest first and are printed in reverse, so the lead reads them in
  // order.
  for (auto it = kept.rbegin(); it != kept.rend(); ++it) out += fmt::format("[{}] {}\n", it->role, it->text);
  while (out.ends_with('\n')) out.pop_back();
  return out;
}

AppResult appConversationStop(const LeadCall& c, const std::string& args) {
  Manager& m = *c.m;
  AppIdArgs a;
  if (auto s = appArgs(args, a.fields()); !s) return base::Fail(s.error());
  auto w = ZVT_TRY(appConversation(c, a.id));
  const std::string title = w->titleOf();
  // Such a turn counts as something to stop even when the state is not "running". It also passes
  // the terminal check and skips the wait below.
  const bool selfStarted = engineIdleTurn(m, *w);
  if (getState(*w) != "running" && !selfStarted)
    return fmt::format("{} is not running; there is nothing to stop.", appQ(title));
  if (isMirroring(*w) && !selfStarted)
    return base::Failf("{} is being driven from a terminal on the computer; it cannot be stopped from here", appQ(title));
  // A turn that has just begun may not have its cancel yet; the stop would miss it.
  for (int i = 0; !selfStarted && i < kStopPolls; ++i) {
    // The wait ends when a cancel exists or the turn has finished by itself. Until then it blocks
    // the calling thread.
    if (peekCancel(*w).first || getState(*w) != "running") break;
    std::this_thread::sleep_for(kStopPollEvery);
  }
  // Reached however the wait ended. Nothing here waits for the turn to finish, so the answer says
  // "Stopping" and not "Stopped".
  Cancel(m, w->ID);
  appNote(c, "%s 停下了对话「%s」", {title});
  return fmt::format("Stopping {} (messages queued behind this turn are kept).", appQ(title));
}

AppResult appConversationUpdate(const LeadCall& c, const std::string& args) {
  Manager& m = *c.m;
  AppUpdateArgs a;
  if (auto s = appArgs(args, a.fields()); !s) return base::Fail(s.error());
  auto w = ZVT_TRY(appConversation(c, a.id));
  // An empty text counts as given, since it is how a model or effort goes back to the default.
  if (!a.title && !a.model && !a.effort && !a.permMode)
    return base::Fail(base::Error("nothing to change: give at least one of title, model, effort, permMode"));
  // The values are all checked before the first change, so a bad effort cannot leave a
  // conversation renamed but otherwise untouched.
  std::optional<std::string> title, model, effort, perm;
  if (a.title) title = ZVT_TRY(appTitleValue(*a.title));
  if (a.model) model = ZVT_TRY(appModelValue(*a.model));
  if (a.effort) {
    effort = ZVT_TRY(appOptValue("effort", *a.effort, kAppEfforts));
    if (!effort->empty() && checkProvider(m, w->engineOf()).isProvider)
      return base::Fail(base::Error("this conversation uses a third-party AI platform, which has no effort levels"));
  }
  if (a.permMode) {
    perm = ZVT_TRY(appOptValue("permMode", *a.permMode, kAppPermModes));
    if (auto e = appPermAbove(c, *perm)) return base::Fail(*e);
  }
  std::vector<std::string> changes;
  if (title) {
    const std::string old = w->titleOf();
    if (*title != old) {
      AppCapture cap;
      RenameWindow(m, cap.send(), w->ID, *title);
      // A failed rename ends the call here, before the other options are set.
      if (auto e = cap.err(c.locale)) return base::Fail(*e);
      appNote(c, "%s 把对话「%s」改名为「%s」", {old, *title});
      changes.push_back("title → " + appQ(*title));
    }
  }
  // Read after the rename, so the notes and the answer below use the new title.
  const std::string name = w->titleOf();
  const Window::Opts cur = w->opts();
  // What was not given keeps its current value, because SetWindowOpts takes the full set at once.
  // Verbosity, which the lead cannot change, is passed back as it was.
  const std::string newModel = model.value_or(cur.model), newEffort = effort.value_or(cur.effort),
                    newPerm = perm.value_or(cur.permMode);
  if (newModel != cur.model || newEffort != cur.effort || newPerm != cur.permMode) {
    SetWindowOpts(m, w->ID, newModel, newEffort, cur.verbosity, newPerm);
    if (newModel != cur.model) {
      if (newModel.empty())
        appNote(c, "%s 把对话「%s」的模型换回了默认", {name});
      else
        appNote(c, "%s 改了对话「%s」的模型 → %s", {name, newModel});
      changes.push_back("model → " + orDefault(newModel));
    }
    if (newEffort != cur.effort) {
      if (newEffort.empty())
        appNote(c, "%s 把对话「%s」的力度换回了默认", {name});
      else
        appNote(c, "%s 改了对话「%s」的力度 → %s", {name, newEffort});
      changes.push_back("effort → " + orDefault(newEffort));
    }
    if (newPerm != cur.permMode) {
      // The last branch also takes the empty mode, which asks at each step.
      const char* key = newPerm == "plan"                ? "%s 把对话「%s」的权限档位改成了「计划模式」"
                        : newPerm == "acceptEdits"       ? "%s 把对话「%s」的权限档位改成了「改文件不用问」"
                        : newPerm == "bypassPermissions" ? "%s 把对话「%s」的权限档位改成了「全部允许」"
                                                         : "%s 把对话「%s」的权限档位改成了「每步都问」";
      appNote(c, key, {name});
      changes.push_back("permission mode → " + permText(newPerm));
    }
  }
  // Values equal to the current ones add no change and no note, so repeating an update is harmless
  // and gets this answer.
  if (changes.empty()) return fmt::format("{} already has those settings; nothing changed.", appQ(name));
  return fmt::format("Updated {}: {}. Model / effort / permission changes apply from its next turn.", appQ(name),
                     base::join(changes, ", "));
}

}  // namespace zvt::window
