// One window of each kind: the registry keyed by window id, the kinds the app shows, and
// the frames of resizable windows kept across runs in $XDG_STATE_HOME/orvane/windows.json
// under "Orvane.<id>".
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include "base/error.hpp"

namespace orvane {

struct Size {
  int width = 0;
  int height = 0;
  bool operator==(const Size&) const = default;
};

struct Frame {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  bool operator==(const Frame&) const = default;
};

struct WindowKind {
  std::string id;
  std::string title;
  bool resizable = true;
  std::optional<Size> contentSize;
  // Resizable windows keep their frame under autosaveName().
  bool autosaved() const { return resizable; }
  std::string autosaveName() const { return "Orvane." + id; }
};

// "main", "chat" and "fileAccess" with their titles in the given language.
WindowKind mainWindowKind(bool chinese);
WindowKind chatWindowKind();
WindowKind fileAccessWindowKind(bool chinese);

// The frames file.
class WindowFrames {
 public:
  // $XDG_STATE_HOME/orvane/windows.json ($HOME/.local/state when unset or not absolute).
  static std::string defaultPath();
  explicit WindowFrames(std::string path = defaultPath()) : path_(std::move(path)) {}

  // The frame saved under `name`; nothing when none or the file is unreadable.
  std::optional<Frame> load(const std::string& name) const;
  // Saves under `name`, keeping the others (written atomically, 0600).
  zvt::base::Status save(const std::string& name, const Frame& frame) const;

 private:
  std::string path_;
};

// A window of `content` size centred on `screen`.
Frame centred(Size content, Size screen);
// Where a new window of `kind` goes: centred on the screen at its content size (or
// `fallback` without one), then a saved frame of a resizable kind replaces that.
Frame initialFrame(const WindowKind& kind, Size screen, const WindowFrames& frames, Size fallback = {});
// `f` no larger than `area` (the monitor's work area, in the toolkit's units), and centred on it
// when it had to shrink; an unknown (empty) area leaves it as it is. A default or saved size
// larger than the screen (a scaled display, a smaller monitor) would open off its edges.
Frame fitted(Frame f, Size area);

// The open windows by id. W is the toolkit's window handle (held by value).
template <class W>
class WindowRegistry {
 public:
  // An open window of this id is handed to `raise` (un-minimise, bring to front) and
  // nothing is built; else `build` makes one, which is stored. The open window either way.
  W& show(const WindowKind& kind, const std::function<W(const WindowKind&)>& build,
          const std::function<void(W&)>& raise) {
    auto it = windows_.find(kind.id);
    if (it != windows_.end()) {
      raise(it->second);
      return it->second;
    }
    return windows_.emplace(kind.id, build(kind)).first->second;
  }
  // A window closed (by the user or by code): the next show builds a new one.
  void closed(const std::string& id) { windows_.erase(id); }
  W* find(const std::string& id) {
    auto it = windows_.find(id);
    return it == windows_.end() ? nullptr : &it->second;
  }
  size_t size() const { return windows_.size(); }

 private:
  std::map<std::string, W> windows_;
};

}  // namespace orvane
