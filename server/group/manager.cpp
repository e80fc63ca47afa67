// The group manager's records, lookups and the small steps every group operation uses.
#include <unicode/uchar.h>

#include <algorithm>

#include "base/random.hpp"
#include "base/safe_path.hpp"
#include "base/strings.hpp"
#include "server/group/group.hpp"
#include "server/i18n/translate.hpp"

namespace zvt::group {

// Builds the form sent to clients. The sequence number Seq stays in the record; clients get the
// id, which contains it.
protocol::GroupMsg msgRec::copyMsg() const {
  protocol::GroupMsg g;
  g.id = ID;
  g.at = At;
  g.from = From;
  g.kind = Kind;
  g.text = Text;
  g.mentions = Mentions;
  g.windowId = WindowID;
  g.code = Code;
  return g;
}

// The pointer leads into the Members vector, so it must not be kept across adding or removing a
// member.
memberRec* groupRec::member(const std::string& id) {
  for (auto& mb : Members)
    if (mb.ID == id) return &mb;
  return nullptr;
}

const memberRec* groupRec::lead() const {
  for (const auto& mb : Members)
    if (mb.Lead) return &mb;
  return nullptr;
}

// Compares case-folded names, so "dee" clashes with "Dee". For a rename, `except` is the member's
// own id, which lets it change just the case of its name; when empty, no member is skipped.
bool groupRec::nameTaken(const std::string& name, const std::string& except) const {
  std::string want = foldCase(name);
  for (const auto& mb : Members) {
    if (!except.empty() && mb.ID == except) continue;
    if (foldCase(mb.Name) == want) return true;
  }
  return false;
}

// A job counts when it was given through the lead, is a forward, or is aimed at the lead and not
// shared. Both sent and still queued jobs are looked at, and a group without a lead has no such
// work.
bool groupRec::leadWorkPending() const {
  const memberRec* l = lead();
  if (!l) return false;
  auto pending = [&](const job& j) { return j.ViaLead || j.Forward || (j.MemberID == l->ID && !j.Shared); };
  return std::any_of(Out.begin(), Out.end(), pending) || std::any_of(Queue.begin(), Queue.end(), pending);
}

protocol::GroupInfo groupRec::info() const {
  protocol::GroupInfo gi;
  gi.id = ID;
  gi.title = Title;
  gi.dir = Dir;
  gi.notice = Notice;
  gi.created = Created;
  gi.lastActive = LastActive;
  gi.maxBusy = MaxBusy;
  gi.chainLimit = ChainLimit;
  gi.chainUsed = ChainUsed;
  std::vector<protocol::MemberInfo> ms;
  for (const auto& mb : Members) {
    // Filled by position, so the order here must follow the order of the fields in MemberInfo.
    ms.push_back({mb.ID, mb.WindowID, mb.Name, mb.Color, mb.Role, mb.Lead, mb.Dir, mb.Adopted, mb.ByLead});
  }
  gi.members = std::move(ms);
  if (!Msgs.empty()) {
    // Works on a copy, so cutting the preview leaves the stored text whole.
    auto last = Msgs.back().copyMsg();
    last.text = std::string(base::truncate_runes(last.text, kPreviewRunes));
    gi.lastMsg = std::move(last);
  }
  gi.queued = static_cast<int64_t>(Queue.size());
  gi.leading = leadWorkPending();
  gi.isolated = !Open;
  gi.pinned = Pinned.value_or(false);
  gi.leadTools = !NoLeadTools;
  return gi;
}

std::unique_ptr<Manager> Manager::New(std::string path, std::shared_ptr<Host> host) {
  std::unique_ptr<Manager> m(new Manager(std::move(path), std::move(host)));
  m->load();
  return m;
}

Manager::Manager(std::string path, std::shared_ptr<Host> host)
    : path_(std::move(path)),
      host_(std::move(host)),
      now_([] { return std::chrono::system_clock::now(); }),
      pace_(std::make_shared<ListPace>()) {
  // The pacing state is shared and may outlive the manager, so it holds a plain back pointer that
  // the destructor clears under the state's own mutex.
  pace_->m = this;
}

Manager::~Manager() {
  {
    // A paced list still waiting is dropped; one being sent finishes first.
    std::lock_guard p(pace_->mu);
    pace_->m = nullptr;
  }
  // The save task uses this manager: it finishes before the manager goes.
  std::unique_lock s(saveMu_);
  // The pacing mutex is already released here. Waiting while still holding it could block a list
  // task for as long as the save takes.
  saveCond_.wait(s, [this] { return !saving_; });
}

// Goes through now_ instead of the system clock directly, so message times follow whatever clock
// function is set there.
int64_t Manager::nowMs() const {
  return std::chrono::duration_cast<std::chrono::milliseconds>(now_().time_since_epoch()).count();
}

Outbound Manager::Frame(const std::string& reqId) {
  std::lock_guard l(mu_);
  return frameLocked(reqId);
}

// As with the other methods ending in Locked, the caller must already hold mu_. Frame is the
// variant that takes the lock itself.
Outbound Manager::frameLocked(const std::string& reqId) const {
  Outbound f;
  f.type = "groups";
  f.reqId = reqId;
  std::vector<protocol::GroupInfo> list;
  for (const auto& g : groups_) list.push_back(g->info());
  f.groups = std::move(list);
  return f;
}

// Adds the jobs still waiting in the groups' queues to the running count busy_.
int Manager::Busy() {
  std::lock_guard l(mu_);
  int n = busy_;
  for (const auto& g : groups_) n += static_cast<int>(g->Queue.size());
  return n;
}

bool Manager::HasGroup(const std::string& groupId) {
  std::lock_guard l(mu_);
  return findLocked(groupId) != nullptr;
}

// The three ids must belong together. Once WindowReplaced has moved a member to a new window, the
// old window id no longer passes.
bool Manager::IsMember(const std::string& groupId, const std::string& memberId, const std::string& windowId) {
  std::lock_guard l(mu_);
  auto* g = findLocked(groupId);
  if (!g) return false;
  auto* mb = g->member(memberId);
  return mb && mb->WindowID == windowId;
}

// Returns the group and member id for a window only if that member is the group's lead and the
// tools are on. Comparing pointers is enough, since both lead into the same Members vector.
std::tuple<std::string, std::string, bool> Manager::LeadToolsOn(const std::string& windowId) {
  std::lock_guard l(mu_);
  auto [g, mb] = memberByWindowLocked(windowId);
  if (!g || !mb || g->NoLeadTools || g->lead() != mb) return {"", "", false};
  return {g->ID, mb->ID, true};
}

void Manager::LeadNote(const std::string& groupId, const std::string& memberId, const std::string& key,
                       i18n::Args args) {
  {
    std::lock_guard l(mu_);
    auto* g = findLocked(groupId);
    if (!g) return;
    auto* mb = g->member(memberId);
    if (!mb) return;
    // Built in place: a temporary Arg moved in trips g++ 12's -Wmaybe-uninitialized at -O2.
    i18n::Args all;
    all.reserve(args.size() + 1);
    // The member's name becomes the first argument and the caller's follow, so message texts for
    // these keys must expect the name in first place.
    all.emplace_back(mb->Name);
    for (auto& a : args) all.push_back(std::move(a));
    statusLocked(*g, i18n::T(g->Locale, key, all));
    touchLocked();
  }
  flush();
}

void Manager::WindowReplaced(const std::string& oldId, const std::string& newId) {
  {
    std::lock_guard l(mu_);
    auto [g, mb] = memberByWindowLocked(oldId);
    // An empty new id leaves the member on its old window instead of cutting the link.
    if (g != nullptr && mb != nullptr && !newId.empty()) {
      mb->WindowID = newId;
      touchLocked();
    }
  }
  // Runs after the inner block has released mu_, as in LeadNote. Moving it inside would call flush
  // with the lock held.
  flush();
}

// The pointer survives growth of the group list, because the list holds owning pointers and not
// the records themselves.
groupRec* Manager::findLocked(const std::string& id) {
  if (id.empty()) return nullptr;
  for (auto& g : groups_)
    if (g->ID == id) return g.get();
  return nullptr;
}

std::pair<groupRec*, memberRec*> Manager::memberByWindowLocked(const std::string& windowId) {
  // Without this, an empty id would match the first member that has no window.
  if (windowId.empty()) return {nullptr, nullptr};
  for (auto& g : groups_)
    for (auto& mb : g->Members)
      if (mb.WindowID == windowId) return {g.get(), &mb};
  return {nullptr, nullptr};
}

msgRec& Manager::appendMsgLocked(groupRec& g, std::string from, std::string kind, std::string text,
                                 std::vector<std::string> mentions, std::string windowId) {
  int64_t at = nowMs();
  msgRec m;
  // The id is the group id plus the running number: group "x" at NextSeq 7 gives "x-7". The number
  // goes up by one per message and isn't reset by the trimming below, so ids aren't reused.
  m.ID = g.ID + "-" + std::to_string(g.NextSeq);
  m.At = at;
  m.From = std::move(from);
  m.Kind = std::move(kind);
  m.Text = std::move(text);
  m.Mentions = std::move(mentions);
  m.WindowID = std::move(windowId);
  m.Seq = g.NextSeq;
  g.NextSeq++;
  g.Msgs.push_back(std::move(m));
  // Keeps the newest kMaxMsgs messages by moving them into a new vector. References to messages
  // taken earlier are invalid after this, and the returned one lasts until the next append.
  if (g.Msgs.size() > kMaxMsgs) {
    std::vector<msgRec> keep(std::make_move_iterator(g.Msgs.end() - kMaxMsgs), std::make_move_iterator(g.Msgs.end()));
    g.Msgs = std::move(keep);
  }
  g.LastActive = at;
  touchLocked();
  return g.Msgs.back();
}

void Manager::statusLocked(groupRec& g, std::string text) { statusCodeLocked(g, std::move(text), ""); }

void Manager::statusCodeLocked(groupRec& g, std::string text, std::string code) {
  auto& m = appendMsgLocked(g, "system", "status", std::move(text), {}, "");
  // The code is set through the returned reference, which is valid because nothing is appended in
  // between, and the caller still holds the lock.
  m.Code = std::move(code);
}

// Just marks the state as changed and raises the version. The public methods call flush
// afterwards, once the lock is released.
void Manager::touchLocked() {
  dirty_ = true;
  unsaved_ = true;
  ver_++;
}

void Manager::removeMemberLocked(groupRec& g, const std::string& memberId, std::string text) {
  // The name must be read before the record is erased. It is kept in Gone so that older messages
  // can still show who was meant, and the member's queued and sent jobs go with it.
  std::string name;
  for (const auto& mb : g.Members)
    if (mb.ID == memberId) name = mb.Name;
  std::erase_if(g.Members, [&](const memberRec& mb) { return mb.ID == memberId; });
  auto mine = [&](const job& j) { return j.MemberID == memberId; };
  std::erase_if(g.Queue, mine);
  std::erase_if(g.Out, mine);
  g.Gone[memberId] = name;
  statusLocked(g, std::move(text));
}

// --- Shared steps ---

std::string trimmed(std::string_view s) {
  // Unicode white space at both ends: ASCII blanks, NBSP, U+2000–U+200A, U+3000 and the like.
  auto isSpace = [](char32_t r) {
    return r == ' ' || (r >= 0x09 && r <= 0x0D) || r == 0x85 || r == 0xA0 || r == 0x1680 ||
           (r >= 0x2000 && r <= 0x200A) || r == 0x2028 || r == 0x2029 || r == 0x202F || r == 0x205F || r == 0x3000;
  };
  size_t b = 0, e = s.size();
  while (b < e) {
    auto r = base::decode_rune(s, b);
    if (!isSpace(r.r)) break;
    b += r.size;
  }
  while (e > b) {
    // Steps back over UTF-8 continuation bytes to the first byte of the last character. U+3000 is
    // the bytes E3 80 80, so st moves back two places before decoding.
    size_t st = e - 1;
    while (st > b && (static_cast<unsigned char>(s[st]) & 0xC0) == 0x80) st--;
    auto r = base::decode_rune(s, st);
    if (!isSpace(r.r)) break;
    e = st;
  }
  return std::string(s.substr(b, e - b));
}

// A "\r\n" pair becomes one blank, not two: "a\r\nb" gives "a b". Text made up of just breaks and
// blanks comes out empty.
std::string oneLine(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); i++) {
    if (s[i] == '\r') {
      if (i + 1 < s.size() && s[i + 1] == '\n') i++;
      out += ' ';
    } else if (s[i] == '\n') {
      out += ' ';
    } else {
      out += s[i];
    }
  }
  return trimmed(out);
}

size_t runes(std::string_view s) { return base::rune_count(s); }

// Folds one code point to one code point, so "ß" does not equal "ss". The result is meant for
// comparing, not for display.
std::string foldCase(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size();) {
    auto r = base::decode_rune(s, i);
    base::append_utf8(out, static_cast<char32_t>(u_foldCase(static_cast<UChar32>(r.r), U_FOLD_CASE_DEFAULT)));
    i += r.size;
  }
  return out;
}

namespace {

// The real path of the longest existing head of `p`, with the rest appended; `p` itself
// when nothing on the way resolves.
std::string realOrLexical(const std::string& p) {
  std::string r = base::nearest_real_path(p);
  return r.empty() ? p : r;
}

// Lexically cleaned absolute path: no ".", "..", or doubled slashes.
std::string clean(const std::string& p) {
  std::vector<std::string> parts;
  for (auto seg : base::split(p, '/')) {
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      // A ".." at the top is dropped, as in a file system: "/a/../../b" gives "/b". The result
      // starts with a slash even for relative input, so within refuses relative paths beforehand.
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.emplace_back(seg);
  }
  return "/" + base::join(parts, "/");
}

}  // namespace

bool within(const std::string& path, const std::string& root) {
  if (path.empty() || root.empty() || path[0] != '/' || root[0] != '/') return false;
  // Links are followed, so a link inside the root that points out of it is outside.
  std::string p = clean(realOrLexical(clean(path)));
  std::string r = clean(realOrLexical(clean(root)));
  if (p == r) return true;
  // The root folder needs its own case: the slash test below would look at the second character of
  // the path, which isn't a slash.
  if (r == "/") return true;
  // The slash after the prefix keeps siblings apart: "/a/grp2" begins with "/a/grp" but is not
  // inside it.
  return p.size() > r.size() && p.compare(0, r.size(), r) == 0 && p[r.size()] == '/';
}

// An empty locale counts as Chinese, as does one that begins with "zh" in either case, such as
// "zh-CN".
bool zhLocale(std::string_view locale) {
  return locale.empty() || (locale.size() >= 2 && (locale[0] == 'z' || locale[0] == 'Z') &&
                            (locale[1] == 'h' || locale[1] == 'H'));
}

// The two languages say the same thing, so a change in one belongs in the other. An empty role
// leaves out its whole paragraph.
std::string personaText(const std::string& groupLocale, const std::string& groupTitle, const std::string& name,
                        const std::string& role) {
  std::string s;
  if (zhLocale(groupLocale)) {
    s = "你是群聊「" + groupTitle + "」里的成员「" + name + "」。";
    if (!role.empty()) s += "\n你的职责:\n" + role;
    s += "\n带 <group-chat-context> 块的消息是群里派给你的活(块里是群里的上下文);其余的是用户在单聊里直接跟你说的。";
  } else {
    s = "You are the member " + base::quote(name) + " of the group chat " + base::quote(groupTitle) + ".";
    if (!role.empty()) s += "\nYour role:\n" + role;
    s += "\nMessages with a <group-chat-context> block are work assigned to you in the group (the block holds the "
         "group's context); everything else is the user talking to you directly.";
  }
  return s;
}

std::string newID(std::string_view prefix) { return std::string(prefix) + "-" + base::random_hex(8); }

}  // namespace zvt::group
