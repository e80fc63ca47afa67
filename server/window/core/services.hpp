// What the window registry uses of its neighbouring subsystems, each in the narrowest
// form its callers here rely on. Each neighbour replaces its piece when it is built.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "server/window/accounts/state/accountstate.hpp"
#include "server/window/quota/book/quotabook.hpp"
#include "server/window/core/records.hpp"

namespace zvt::window {

// --- State files of the neighbours, next to windows.json (all empty for an empty path) ---

std::string ownTrashDir(const std::string& storePath);     // "trash"
std::string sshHostsPath(const std::string& storePath);    // "sshhosts.json"
std::string transferDirOf(const std::string& storePath);   // "transfers"
std::string stateFileBeside(const std::string& storePath, const std::string& name);

// Removes the entries of the server's own trash whose name starts with a local time stamp
// "YYYYMMDD-HHMMSS-" older than maxAge; entries without one stay.
void cleanOwnTrash(const std::string& trash, std::chrono::system_clock::time_point now,
                   std::chrono::system_clock::duration maxAge);

// --- Window creation: the dev-server command detected in a folder (none yet) ---

std::string detectRunCommand(const std::string& dir);

// --- Network routes: the legacy global proxy mirrored in config.json ---

struct LegacyProxy {
  std::string url;
  bool enabled = false;
  int64_t rev = 0;
};

class Manager;
struct LoadedConfig;
// Reads the proxy book for a new Manager right after config.json; installed by the route
// book before Managers are made.
std::function<void(Manager&, const LoadedConfig&)>& proxyBookLoader();
// Runs once the settings are applied, unless config.json could not be read: the book's
// single proxy mirrored into config.json.
std::function<void(Manager&)>& proxyMirrorAtStart();

// --- Engine drivers: process-wide switches ---

void setAskToolsOff(bool off);
bool askToolsOff();

}  // namespace zvt::window
