// Creating a window from a newWindow request.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "server/window/core/manager.hpp"

namespace zvt::window {

// What a replacement carries over to the new window.
struct Replacing {
  bool exists = false;                   // the replaced window still exists
  std::function<void(Window&)> apply;    // called before the window is published
};

struct NewWindowRequest {
  NewWindowRequest() = default;
  NewWindowRequest(std::string id, std::string dir_, std::string title_, std::string session_,
                   std::string engine_, bool fork_, std::string consent_ = "")
      : windowId(std::move(id)), dir(std::move(dir_)), title(std::move(title_)), session(std::move(session_)),
        engine(std::move(engine_)), fork(fork_), consent(std::move(consent_)) {}

  std::string windowId, dir, title, session, engine;
  bool fork = false;
  std::string consent;
  std::optional<Replacing> replacing;
  // The title stays as given, even when another window has it.
  bool keepTitle = false;
  // Runs on the new window after its defaults are set, before it is registered.
  std::function<void(Window&)> setup;
};

// What creation takes from other parts of the server.
struct CreateDeps {
  // Checks a folder against the browse root; returns the path to use.
  std::function<base::Result<std::string>(const std::string& dir)> validateDir;
  // The model list of an engine instance; may be empty.
  std::function<std::vector<protocol::ModelChoice>(const std::string& engine)> modelsFor;
  // Makes a quick folder for a request without one.
  std::function<base::Result<std::string>()> quickFolder;
  // Whether the engine is enabled on this computer; absent: every engine is.
  std::function<bool(const std::string& engine)> enabled;
};

// The first model whose "id name", lower-cased, does not mention "mythos".
std::string defaultModel(const std::vector<protocol::ModelChoice>& models);

// A session just imported into an engine's folder: the first window that opens it within
// 10 minutes starts with its last turn counted as done.
void markImported(Manager& m, const std::string& sessionId);
bool takeImportedLocked(Manager& m, const std::string& sessionId) REQUIRES(m.mu);

// Sends one error frame through reply and creates nothing on failure.
bool newWindowWith(Manager& m, const CreateDeps& deps, const ReplyFn& reply, const NewWindowRequest& req);

}  // namespace zvt::window
