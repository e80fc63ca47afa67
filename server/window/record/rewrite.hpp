// Rewriting a Claude Code session file: reading it into records, telling the user's own
// prompts from everything else, cutting whole turns, dropping compaction records that no
// longer hold, re-linking what stays, and writing the result atomically. Bytes in, bytes
// out; nothing here touches a window or the registry. Forgetting and reply editing both
// change what the engine remembers through these.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"

namespace zvt::window {

// The fields of one transcript record that the rewrite reads; all empty when the line does
// not parse as an object.
struct forgetLine {
  std::string type, subtype, uuid, parentUuid, logicalParentUuid, timestamp;
  bool isMeta = false, isSidechain = false, isCompactSummary = false;
  bool hasMessage = false;
  std::string message;     // raw JSON of `message`, empty when absent or null
  std::string content;     // raw JSON of `message.content`, empty when absent
  std::string origin;      // raw JSON of `origin`
  std::string attachment;  // raw JSON of `attachment`

  // A prompt the user typed.
  bool isHumanPrompt() const;
  // A queued command Claude Code folded into a running turn: its source uuid.
  std::optional<std::string> foldedPrompt() const;
};

struct rawSessionLine {
  std::string raw;  // the line's bytes, its line break included
  forgetLine l;
};

bool taskNotificationText(std::string_view text);
forgetLine parseForgetLine(std::string_view line);
std::vector<rawSessionLine> parseSession(std::string_view data);
std::set<std::string> sessionUUIDs(std::string_view data);
int64_t sessionEntries(std::string_view data);
// The uuid of the first prompt whose time is at or after ms; empty when none.
std::string firstPromptSince(std::string_view data, int64_t ms);

// The failures of a cut that callers turn into their own texts.
inline constexpr std::string_view kNotOwnPrompt = "只能从你自己发的消息处删除";
inline constexpr std::string_view kPromptNotFound = "会话记录里找不到这条消息";

struct RewriteResult {
  std::string data;
  int64_t kept = 0;         // records with a uuid written
  int64_t thinkingGone = 0;  // records whose thinking was removed (or that went for it)
};

using UidResolver = std::function<std::string(const std::string&)>;

// Cuts the turns (each given by alternative ids of its prompt, resolved in order); with
// `onward` everything from the first cut turn to the end goes. Fails with an error whose
// message is kNotOwnPrompt or kPromptNotFound, or a re-encoding failure.
base::Result<RewriteResult> rewriteSessionCounted(std::string_view data, const std::vector<std::vector<std::string>>& turns,
                                                  const UidResolver& resolve, bool onward);

// Writes the kept lines: compaction boundaries from `firstDropped` on go with their
// summaries, and a kept record whose parent went is re-linked to its nearest kept ancestor.
// `firstDropped` < 0: nothing was dropped by the caller.
base::Result<RewriteResult> finishRewrite(const std::vector<rawSessionLine>& lines, std::vector<bool> drop,
                                          int64_t firstDropped, const std::map<size_t, std::string>& replace);

// The record with `parentUuid` set (null for an empty parent), keys sorted, compact, no
// HTML escaping, one line break at the end.
base::Result<std::string> setParentUUID(std::string_view record, const std::string& parent);

// Removes the thinking blocks of the kept main-chain assistant records from `start` on; a
// record left with nothing gets its progress note or is dropped. The changed or dropped count.
base::Result<int64_t> stripThinking(const std::vector<rawSessionLine>& lines, int64_t start, std::vector<bool>& drop,
                                    std::map<size_t, std::string>& replace);
struct WithoutThinking {
  std::optional<std::string> bytes;  // the changed record; none: unchanged
  bool drop = false;
};
base::Result<WithoutThinking> withoutThinking(std::string_view record);

// Raw JSON helpers for re-encoding records without touching the values kept.
// The members of one JSON object, keys decoded, values as their compact raw text; none
// when the text is not one JSON object.
std::optional<std::vector<std::pair<std::string, std::string>>> rawMembers(std::string_view obj);
// The members as one compact object, keys in ascending byte order (the last of equal keys
// wins), "<", ">" and "&" left literal.
std::string encodeSorted(const std::vector<std::pair<std::string, std::string>>& members);
// The raw texts of one JSON array's elements; none when the text is not one JSON array.
std::optional<std::vector<std::string_view>> rawElements(std::string_view arr);
// The raw value of the last member named k; empty when there is none.
std::string memberOr(const std::vector<std::pair<std::string, std::string>>& ms, std::string_view k);
// Replaces (or adds) the member k with the raw value v.
void setMember(std::vector<std::pair<std::string, std::string>>& ms, const std::string& k, std::string v);
// One JSON value with insignificant white space removed.
std::string compactJSON(std::string_view v);
// Every occurrence of `from` replaced by `to` (session ids, folder literals).
std::string replaceText(std::string_view s, std::string_view from, std::string_view to);
// A string as a JSON literal without HTML escaping.
std::string jsonLiteral(std::string_view s);

// Creates ".forget-<random>.tmp" exclusively (0600) beside `path`, writes, syncs, sets
// `mode` and renames it over `path`; the temporary file never stays behind.
base::Status writeFileAtomic(const std::string& path, std::string_view data, mode_t mode);

}  // namespace zvt::window
