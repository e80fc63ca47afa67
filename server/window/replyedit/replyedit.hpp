// Reading one assistant reply of a window's Claude session exactly as stored, and replacing
// it with the user's own wording: the edited conversation goes to a new session file under
// a new session id and a new window takes the old one's place, through the session
// replacement that forgetting uses too.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/error.hpp"
#include "server/window/core/manager.hpp"
#include "server/window/record/rewrite.hpp"

namespace zvt::window {

inline constexpr size_t kEditReplyMaxBytes = 262144;

// Why a reply lookup found nothing usable; callers tell them apart.
enum class replyMiss { kNotFound, kNotText, kCompacted, kBadRecord };

// The text of an assistant reply's raw `content`; none when it has no text.
std::optional<std::string> replyTextOf(std::string_view content);
// A main-chain assistant record whose content is a string or holds a text block.
bool isAssistantText(const forgetLine& l);
std::variant<size_t, replyMiss> findReply(const std::vector<rawSessionLine>& lines, const std::vector<std::string>& uids,
                                          const UidResolver& resolve);
struct uuidLine {
  std::string_view line;  // without its line feed
  size_t after = 0;       // offset just past its line feed
};
// The last line whose record has the uuid.
std::optional<uuidLine> lineWithUUID(std::string_view data, const std::string& uuid);
bool compactedAfterBytes(std::string_view data);
// The reply's text (not yet trimmed), or why there is none.
std::variant<std::string, replyMiss> replyTextIn(std::string_view data, const std::vector<std::string>& uids,
                                                 const UidResolver& resolve);

// The record with its reply text replaced, keys sorted, a line feed at the end. A record
// without a text block fails with notText set.
base::Result<std::string> setReplyText(std::string_view record, std::string_view text, bool* notText = nullptr);
// The human prompt that opens the turn of the record at `index`; 0 when none.
size_t turnStart(const std::vector<rawSessionLine>& lines, size_t index);
// "output|" and the first 160 code points of what the history shows for the record.
std::string replyPinKey(std::string_view record);

struct replyEdit {
  std::string out;
  int64_t remaining = 0;
  int64_t thinkingGone = 0;
  std::string oldKey, newKey;
  std::function<bool()> laterSame;
};
std::optional<replyMiss> editReplyInSession(std::string_view data, const std::vector<std::string>& uids,
                                            const UidResolver& resolve, const std::string& text, replyEdit& e);
std::vector<pinnedEvent> movePinAnchors(const std::vector<pinnedEvent>& pins, const replyEdit& e);

// The trimmed reply text, or an error frame without request or window id.
std::variant<std::string, protocol::Outbound> replyOriginal(Manager& m, const std::string& windowId,
                                                            const std::vector<std::string>& uids);
void ReplyText(Manager& m, const ReplyFn& reply, const std::string& reqId, const std::string& windowId,
               const std::vector<std::string>& uids);
void EditReply(Manager& m, const ReplyFn& reply, const std::string& reqId, const std::string& windowId,
               const std::vector<std::string>& uids, const std::string& text, const std::string& newWindowId);

}  // namespace zvt::window
