/*
 * Keeps each window's recent events in memory, bounded in bytes, and lets them be added to,
 * replaced or merged with the engine's transcript. New events and streamed chunks go in at the
 * end, after which the oldest are dropped to fit the cap. The buffer, its byte count and the
 * tailSealed flag change together under w.mu; helpers named Locked expect the caller to hold it.
 * Pins are stored beside the buffer as well, so that they can be put back whenever seeding
 * replaces its contents.
 */
#include "server/window/record/events.hpp"

#include <algorithm>
#include <map>
#include <set>
#include <unordered_map>

#include "base/strings.hpp"
#include "server/window/record/chatlog.hpp"
#include "server/window/record/sessions.hpp"

namespace zvt::window {

namespace {

using Lock = base::MutexLock;
using protocol::Event;

// Adding and removing must measure an event the same way, or eventBytes drifts from what the
// buffer holds.
int64_t sizeOf(const Event& e) { return EventRing::footprint(e); }

// A streamed answer longer than this keeps only its end in memory; the cut leaves room to
// grow before the next, so a long answer is copied about once per quarter of the cap.
constexpr int64_t kOpenMax = kEventBufferCap * 3 / 4;
constexpr size_t kOpenKeep = kEventBufferCap / 4;

// tailSealed speaks of the last event and matters only while that is an output event.
bool openOutputLocked(const Window& w) REQUIRES(w.mu) {
  return !w.events.empty() && w.events.back().kind == "output" && !w.tailSealed;
}

// Changes event i in place, keeping the byte count right.
template <class F>
void changeLocked(Window& w, size_t i, F&& f) REQUIRES(w.mu) {
  // Measured before f runs; the difference may be negative, as when a long answer is cut.
  int64_t before = sizeOf(w.events[i]);
  Event& e = w.events.mut(i);
  f(e);
  w.eventBytes += sizeOf(e) - before;
}

void trimOpenLocked(Window& w) REQUIRES(w.mu) {
  if (!openOutputLocked(w) || sizeOf(w.events.back()) <= kOpenMax) return;
  changeLocked(w, w.events.size() - 1, [](Event& e) {
    // Counted in bytes from the end. The loop below then steps over UTF-8 continuation bytes, so
    // the kept text does not begin inside a character.
    size_t cut = e.text.size() > kOpenKeep ? e.text.size() - kOpenKeep : 0;
    while (cut < e.text.size() && (static_cast<unsigned char>(e.text[cut]) & 0xC0) == 0x80) ++cut;
    std::string kept;
    // Twice the kept size, so that the chunks that follow can be appended without a new allocation
    // at once.
    kept.reserve(2 * kOpenKeep);
    kept.append(e.text, cut);
    e.text = std::move(kept);
  });
}

// The open answer is shortened first, so that its length does not push out older events
// needlessly. The last event stays even when it alone is over the cap.
void trimEventsLocked(Window& w) REQUIRES(w.mu) {
  trimOpenLocked(w);
  while (w.eventBytes > kEventBufferCap && w.events.size() > 1) {
    w.eventBytes -= sizeOf(w.events.front());
    w.events.pop_front();
  }
}

void recountLocked(Window& w) REQUIRES(w.mu) {
  w.eventBytes = 0;
  for (const auto& e : w.events) w.eventBytes += sizeOf(e);
}

void addEventLocked(Window& w, Event ev, int64_t now) REQUIRES(w.mu) {
  // A time set by the caller is kept; zero means now.
  if (ev.ts == 0) ev.ts = now;
  // An output event that did not come from the stream (a pinned plan, say) is complete:
  // the next chunk opens an event of its own instead of overwriting it.
  if (ev.kind == "output") w.tailSealed = true;
  w.events.push_back(std::move(ev));
  w.eventBytes += sizeOf(w.events.back());
  trimEventsLocked(w);
}

}  // namespace

void addEventWith(Window& w, Event ev) {
  // Read before the lock is taken, so with two threads adding, neighbouring events may be slightly
  // out of time order.
  int64_t now = nowMs();
  Lock l(w.mu);
  addEventLocked(w, std::move(ev), now);
}

void addEvent(Window& w, std::string kind, std::string text) {
  Event ev;
  ev.kind = std::move(kind);
  ev.text = std::move(text);
  addEventWith(w, std::move(ev));
}

void addCommandEvent(Window& w, const std::string& display, const std::string& prompt, const std::string& uid) {
  addEvent(w, "command", display);
  auto keys = cmdClaimKeys(display, prompt);
  Lock l(w.mu);
  if (!uid.empty() && !w.events.empty()) {
    // addEvent has released the lock, so another event may have come in since. The uid is bound
    // only if the last event is still this command.
    const auto& last = w.events.back();
    if (last.kind == "command" && last.text == display && last.uid.empty())
      changeLocked(w, w.events.size() - 1, [&](Event& e) { e.uid = uid; });
  }
  if (w.unclaimedCmd.size() > kUnclaimedMax) w.unclaimedCmd.clear();
  // Counts, because the same command may be sent twice. mergeTailFromDisk uses up one count when
  // the transcript shows the command under one of these keys.
  for (const auto& k : keys) ++w.unclaimedCmd[k];
}

void addOutput(Window& w, std::string_view chunk) {
  int64_t now = nowMs();
  Lock l(w.mu);
  if (openOutputLocked(w)) {
    // The event keeps the time of its first chunk.
    changeLocked(w, w.events.size() - 1, [&](Event& e) { e.text.append(chunk); });
  } else {
    // The old seal belonged to the event before; left set, it would make every chunk an event of
    // its own.
    w.tailSealed = false;
    Event ev;
    ev.kind = "output";
    ev.text.assign(chunk);
    ev.ts = now;
    w.events.push_back(std::move(ev));
    w.eventBytes += sizeOf(w.events.back());
  }
  trimEventsLocked(w);
}

void sealOutput(Window& w, const std::string& uid) {
  Lock l(w.mu);
  // Only a last event that is output can be sealed; with an empty uid it stays open for more
  // chunks.
  if (uid.empty() || w.events.empty() || w.events.back().kind != "output") return;
  changeLocked(w, w.events.size() - 1, [&](Event& e) { e.uid = uid; });
  w.tailSealed = true;
}

std::vector<Event> history(Window& w) {
  std::vector<EventRing::Ptr> snap;
  {
    Lock l(w.mu);
    // Only the pointers are taken under the lock; the texts are copied after it is released, so a
    // long history does not hold up the stream.
    snap = w.events.share();
  }
  return EventRing::copyOf(snap);
}

std::string lastErrorText(Window& w) {
  Lock l(w.mu);
  for (auto it = w.events.rbegin(); it != w.events.rend(); ++it) {
    if (it->kind != "error") continue;
    std::string t(base::trim_space(it->text));
    if (base::rune_count(t) > 300) t = std::string(base::truncate_runes(t, 300)) + "…";
    return t;
  }
  return {};
}

bool seedEvents(Window& w, std::vector<Event> list) {
  Lock l(w.mu);
  // During a live turn the buffer holds output that the list may lack, so it is not replaced.
  if (w.state == "running" && !w.mirroring) return false;
  // The list is not cut to the cap here; the next add does that.
  w.events = applyPinsLocked(w, std::move(list));
  recountLocked(w);
  // A seeded output event is a finished record; the next chunk must not replace it.
  if (!w.events.empty() && w.events.back().kind == "output") w.tailSealed = true;
  return true;
}

// Holds no time, so equal events share a key.
std::string pinKey(const Event& ev) { return ev.kind + "|" + std::string(base::truncate_runes(ev.text, 160)); }

std::string bindAnchor(const std::vector<Event>& list, const pinnedEvent& pin) {
  if (list.empty()) return {};
  if (pin.tag == kTurnEndTag || pin.ev.ts == 0) return pinKey(list.back());
  // The newest event not later than the pin: with times 10, 20 and 40, a pin of time 30 goes
  // behind 20. Untimed events match too, and an empty result means before the first event.
  for (auto it = list.rbegin(); it != list.rend(); ++it)
    if (it->ts == 0 || it->ts <= pin.ev.ts) return pinKey(*it);
  return {};
}

std::vector<Event> applyPinsLocked(Window& w, std::vector<Event> list) {
  if (w.pins.empty()) return list;
  for (auto& p : w.pins) {
    // A pin is bound once and keeps its anchor when later lists are loaded.
    if (p.bound) continue;
    if (p.after >= 0) {
      p.bound = true;
      p.anchor.clear();
    } else if (!list.empty()) {
      p.anchor = bindAnchor(list, p);
      p.bound = true;
    }
  }
  // Place: -1 before the first event, i behind event i, list.size() behind the last.
  std::unordered_map<std::string, size_t> lastByKey;
  // Of several events with the same key the last one wins.
  for (size_t i = 0; i < list.size(); ++i) lastByKey[pinKey(list[i])] = i;
  std::vector<std::vector<const pinnedEvent*>> before(list.size() + 1);
  std::vector<const pinnedEvent*> atEnd;
  for (const auto& p : w.pins) {
    // Still unbound here means that the list was empty, so the pins are all there is.
    if (!p.bound) {
      atEnd.push_back(&p);
      continue;
    }
    if (p.anchor.empty()) {
      before[0].push_back(&p);
      continue;
    }
    auto it = lastByKey.find(p.anchor);
    // The anchor is not in this list, so the pin goes to the front.
    if (it == lastByKey.end()) {
      before[0].push_back(&p);
    } else {
      before[it->second + 1].push_back(&p);
    }
  }
  std::vector<Event> out;
  out.reserve(list.size() + w.pins.size());
  for (size_t i = 0; i <= list.size(); ++i) {
    for (const auto* p : before[i]) out.push_back(p->ev);
    // List events are moved, while pins are copied because w.pins keeps them for the next list.
    if (i < list.size()) out.push_back(std::move(list[i]));
  }
  for (const auto* p : atEnd) out.push_back(p->ev);
  return out;
}

// Nothing is inserted until the whole list has been matched, so the positions gathered on the way
// stay valid. Returns true only if events were added; binding uids alone gives false.
bool mergeTailFromDisk(Window& w, const std::vector<Event>& list) {
  Lock l(w.mu);
  std::unordered_map<std::string, int64_t> byUid;
  std::unordered_map<std::string, int64_t> byContent;
  for (size_t i = 0; i < w.events.size(); ++i) {
    const auto& e = w.events[i];
    if (!e.uid.empty()) {
      byUid[e.uid] = static_cast<int64_t>(i);
    } else {
      byContent[e.kind + std::string(1, '\0') + e.text] = static_cast<int64_t>(i);
    }
  }
  std::set<std::string> transcriptIds;
  for (const auto& e : list) {
    if (!e.uid.empty()) transcriptIds.insert(e.uid);
    if (!e.altUid.empty()) transcriptIds.insert(e.altUid);
  }
  bool anchored = false;
  int64_t firstAnchor = -1, lastAnchor = -1;
  std::vector<Event> lead;
  std::map<int64_t, std::vector<Event>> behind;
  int added = 0;
  auto anchorAt = [&](int64_t p) {
    if (!anchored) firstAnchor = p;
    lastAnchor = p;
    anchored = true;
  };
  const int64_t n = static_cast<int64_t>(w.events.size());
  for (const auto& e : list) {
    if (e.uid.empty()) continue;
    if (auto it = byUid.find(e.uid); it != byUid.end()) {
      // -1 marks an event already accepted from this list, which has no place in the buffer yet.
      if (it->second >= 0) anchorAt(it->second);
      continue;
    }
    if (!e.altUid.empty()) {
      if (auto it = byUid.find(e.altUid); it != byUid.end()) {
        int64_t p = it->second;
        if (p >= 0 && w.events[static_cast<size_t>(p)].altUid.empty())
          w.events.mut(static_cast<size_t>(p)).altUid = e.uid;
        byUid[e.uid] = p;
        if (p >= 0) anchorAt(p);
        continue;
      }
    }
    std::string ck = e.kind + std::string(1, '\0') + e.text;
    if (auto it = byContent.find(ck); it != byContent.end()) {
      int64_t p = it->second;
      Event& at = w.events.mut(static_cast<size_t>(p));
      at.uid = e.uid;
      at.altUid = e.altUid;
      // Each buffered event is claimed once, so a second equal event in the list counts as new.
      byContent.erase(it);
      byUid[e.uid] = p;
      anchorAt(p);
      continue;
    }
    if (e.kind == "command") {
      // Catches a command that the buffer shows in other words than the transcript does.
      auto it = w.unclaimedCmd.find(e.text);
      if (it != w.unclaimedCmd.end() && it->second > 0) {
        --it->second;
        continue;
      }
    }
    byUid[e.uid] = -1;
    if (anchored) {
      // Moves past buffered events that are neither in the transcript nor later. With the anchor
      // at 2, event 3 at time 50 and event 4 at 90, a new event of time 70 goes behind 3.
      int64_t pos = lastAnchor;
      while (pos + 1 < n) {
        const auto& next = w.events[static_cast<size_t>(pos + 1)];
        if (!next.uid.empty() && transcriptIds.contains(next.uid)) break;
        if (e.ts != 0 && next.ts > e.ts) break;
        ++pos;
      }
      behind[pos].push_back(e);
    } else {
      lead.push_back(e);
    }
    ++added;
  }
  if (added == 0) {
    recountLocked(w);  // uids may have been bound
    return false;
  }
  const int64_t u = n - 1;
  if (!lead.empty()) {
    if (anchored) {
      // Events found before the first anchor go right ahead of it; for anchor 0 the key is -1, the
      // place before the whole buffer.
      auto& q = behind[firstAnchor - 1];
      q.insert(q.begin(), lead.begin(), lead.end());
    } else {
      auto& q = behind[u];
      q.insert(q.end(), lead.begin(), lead.end());
    }
  }
  bool afterLast = behind.contains(u) && !behind[u].empty();
  std::vector<Event> out;
  out.reserve(w.events.size() + static_cast<size_t>(added));
  if (auto it = behind.find(-1); it != behind.end())
    for (auto& e : it->second) out.push_back(std::move(e));
  auto had = w.events.take();
  for (int64_t i = 0; i < n; ++i) {
    out.push_back(std::move(had[static_cast<size_t>(i)]));
    if (auto it = behind.find(i); it != behind.end())
      for (auto& e : it->second) out.push_back(std::move(e));
  }
  w.events = std::move(out);
  // The last event now comes from the transcript and is finished, so the next chunk must not join
  // it.
  if (afterLast) w.tailSealed = true;
  // Must come before trimming, which relies on the count; the uids above were bound without
  // updating it.
  recountLocked(w);
  trimEventsLocked(w);
  return true;
}

void addTaggedPinEvent(Window& w, const std::string& tag, Event ev) {
  ev.ts = nowMs();
  pinnedEvent pin;
  pin.after = -1;
  pin.tag = tag;
  pin.ev = ev;
  // Takes the lock itself, so it runs before the lock below, and it puts the event in the buffer
  // before the pin is noted.
  addEventWith(w, std::move(ev));
  Lock l(w.mu);
  noteChatPinLocked(w, pin.ev);
  // A new pin replaces the one with its tag; the old event stays in the buffer. Untagged pins add
  // up until the oldest go beyond kMaxPins.
  if (!tag.empty()) std::erase_if(w.pins, [&](const pinnedEvent& p) { return p.tag == tag; });
  w.pins.push_back(std::move(pin));
  if (w.pins.size() > kMaxPins) w.pins.erase(w.pins.begin(), w.pins.end() - kMaxPins);
}

void addTaggedPin(Window& w, std::string kind, std::string text, const std::string& tag) {
  Event ev;
  ev.kind = std::move(kind);
  ev.text = std::move(text);
  addTaggedPinEvent(w, tag, std::move(ev));
}

void addPinnedEvent(Window& w, std::string kind, std::string text) {
  addTaggedPin(w, std::move(kind), std::move(text), "");
}

void recordAgent(Window& w, const protocol::AgentUpdate& u) {
  Lock l(w.mu);
  for (auto& a : w.agentPanel) {
    if (a.id != u.id) continue;
    // An update without a description keeps the one already known.
    std::string desc = u.description.empty() ? a.description : u.description;
    a = u;
    a.description = std::move(desc);
    return;
  }
  w.agentPanel.push_back(u);
  if (w.agentPanel.size() > kAgentPanelMax) {
    // Drops the oldest agent that is not running. If all are running, the panel stays over its
    // limit.
    auto it = std::find_if(w.agentPanel.begin(), w.agentPanel.end(),
                           [](const protocol::AgentUpdate& a) { return a.status != "running"; });
    if (it != w.agentPanel.end()) w.agentPanel.erase(it);
  }
}

std::vector<protocol::AgentUpdate> agentSnapshot(const Window& w) {
  Lock l(w.mu);
  return w.agentPanel;
}

void pruneAgentPanel(Window& w) {
  Lock l(w.mu);
  // Only running entries whose id begins with "wf:" survive.
  std::erase_if(w.agentPanel,
                [](const protocol::AgentUpdate& a) { return !(a.status == "running" && a.id.rfind("wf:", 0) == 0); });
}

// Returns the new value, so curOutSeq gives the last number handed out.
int64_t nextOutSeq(Window& w) { return w.outSeq.fetch_add(1) + 1; }
int64_t curOutSeq(const Window& w) { return w.outSeq.load(); }

std::vector<std::string> cmdClaimKeys(const std::string& display, const std::string& prompt) {
  const std::string& base = prompt.empty() ? display : prompt;
  std::vector<std::string> keys{base};
  auto add = [&](std::string k) {
    // addCommandEvent adds one per key, so a repeated key would count a single command twice.
    if (std::find(keys.begin(), keys.end(), k) == keys.end()) keys.push_back(std::move(k));
  };
  if (std::string t = truncateRunes(base, kEventTextRunes); t != base) keys.push_back(std::move(t));
  std::string clean = cleanTitle(base);
  if (!clean.empty() && clean != base) {
    add(clean);
    add(truncateRunes(clean, kEventTextRunes));
  }
  return keys;
}

int64_t eventBytesOf(const Window& w) {
  Lock l(w.mu);
  return w.eventBytes;
}

}  // namespace zvt::window
