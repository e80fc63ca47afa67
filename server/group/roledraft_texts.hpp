// The texts of a member role draft: the prompt an engine gets, the language it writes in,
// how long the role may be, and how its answer is cleaned into a plain role.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "server/protocol/outbound.hpp"
#include "server/protocol/records.hpp"

namespace zvt::group {

// (prompt, error frame): exactly one is set.
std::pair<std::string, std::optional<protocol::Outbound>> RoleDraftPrompt(
    const std::optional<protocol::MemberRoleDraft>& draft, const std::string& locale);
// The most characters the cleaned role may have.
size_t RoleDraftLimit(const std::optional<protocol::MemberRoleDraft>& draft);
// The engine's answer as a plain role text, possibly empty.
std::string CleanRoleText(std::string_view text, std::string_view name, long limit);

// (language text, whether the refine prompt is the English one).
std::pair<std::string, bool> refineLanguage(std::string_view role, std::string_view lang, std::string_view locale);
// The language a tag names, for the prompt; empty for a text that is no language tag.
std::string langName(std::string_view tag);

}  // namespace zvt::group
