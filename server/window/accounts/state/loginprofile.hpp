// The throw-away browser profiles of the isolated login windows: one "w-*" folder each in
// login-browser beside windows.json, swept aside at every start.
#pragma once

#include <functional>
#include <string>

#include "base/error.hpp"

namespace zvt::window {

// login-browser in the folder of the store file; "" for an empty store path.
std::string loginProfileRoot(const std::string& storePath);
// A new "w-*" profile in root (made 0700) with its preferences written.
base::Result<std::string> newLoginProfile(const std::string& root);
// Deletes a profile, but only a "w-*" folder directly inside a "login-browser" folder;
// retried a few times while the browser lets go of its files.
void dropLoginProfile(const std::string& folder);
// Moves a left-over login-browser aside and deletes every aside copy in the background
// (through `background` when given, else a thread of its own).
void sweepLoginProfiles(const std::string& storePath,
                        const std::function<void(std::function<void()>)>& background = {});
// Default/Preferences of the profile: WebRTC kept to the proxy, no DNS prefetching; the
// file's other keys stay.
base::Status writeLoginPrefs(const std::string& profile);

}  // namespace zvt::window
