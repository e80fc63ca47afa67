// A fresh quick folder for a client, and the working folders of earlier Claude projects
// for its folder picker.
#pragma once

#include <string>

#include "server/window/core/manager.hpp"

namespace zvt::window {

// Answers "quickDir" with a new quick folder, or an error carrying the failure's text.
void QuickDir(const Manager& m, const ReplyFn& reply, const std::string& reqId);

// Answers "projectList": one entry per working folder recorded in ~/.claude/projects under
// `home` ("" for the user's home folder), newest project first.
void ListProjects(const ReplyFn& reply, const std::string& reqId, const std::string& home = {});

// The working folder recorded in a project folder's transcripts, or "".
std::string projectCWD(const std::string& folder);
// The first "cwd" among the first 50 lines of a transcript, or "".
std::string cwdFromJSONL(const std::string& file);

}  // namespace zvt::window
