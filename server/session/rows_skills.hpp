#pragma once

#include "server/window/core/manager.hpp"

namespace zvt::session {

// Registers the skill rows over `m`, which must outlive every session: listSkills,
// importSkill, importSkillContent, installSkillArchive and removeSkill on tasks of their
// own, skillPlayground inline.
void registerSkillRows(window::Manager* m);

}  // namespace zvt::session
