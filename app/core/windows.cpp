/*
 * Describes the app's windows, keeps their frames in one JSON file and works out where a window
 * opens. load and save both read that file afresh, so no frame is cached between calls.
 * initialFrame starts from a centred frame and lets a saved one replace it; shrinking to an area
 * is a separate call, fitted.
 */
#include "app/core/windows.hpp"

#include <algorithm>

#include <boost/json.hpp>

#include "app/core/xdg.hpp"
#include "base/file.hpp"
#include "base/json.hpp"

namespace orvane {

namespace base = zvt::base;

WindowKind mainWindowKind(bool chinese) {
  return {"main", chinese ? "电脑端管理" : "Orvane Service", true, Size{860, 600}};
}

WindowKind chatWindowKind() { return {"chat", "Orvane", true, Size{1280, 820}}; }

WindowKind fileAccessWindowKind(bool chinese) { return {"fileAccess", chinese ? "文件访问" : "File Access", false, {}}; }

std::string WindowFrames::defaultPath() { return xdgDir("XDG_STATE_HOME", ".local/state") + "/orvane/windows.json"; }

namespace {

// A missing file, bad JSON and a top level that isn't an object all give an empty object, so
// callers need no error path.
boost::json::object readFrames(const std::string& path) {
  auto text = base::read_placed(path, base::kStateFileMax);
  if (!text) return {};
  boost::system::error_code ec;
  auto v = boost::json::parse(*text, ec);
  if (ec || !v.is_object()) return {};
  return std::move(v.as_object());
}

std::optional<int> intMember(const boost::json::object& o, const char* key) {
  auto* v = o.if_contains(key);
  if (!v || !v->is_int64()) return std::nullopt;
  int64_t n = v->as_int64();
  // Keeps the cast to int lossless. Negative values pass, as x and y may be below zero; 5000000
  // counts as missing, and so does 860.0, which parses as a double.
  if (n < -1000000 || n > 1000000) return std::nullopt;
  return static_cast<int>(n);
}

}  // namespace

std::optional<Frame> WindowFrames::load(const std::string& name) const {
  auto all = readFrames(path_);
  auto* v = all.if_contains(name);
  if (!v || !v->is_object()) return std::nullopt;
  const auto& o = v->as_object();
  auto x = intMember(o, "x"), y = intMember(o, "y"), w = intMember(o, "width"), h = intMember(o, "height");
  // All or nothing: one bad member drops the whole frame, so the caller keeps its own default.
  if (!x || !y || !w || !h || *w <= 0 || *h <= 0) return std::nullopt;
  return Frame{*x, *y, *w, *h};
}

base::Status WindowFrames::save(const std::string& name, const Frame& frame) const {
  auto all = readFrames(path_);
  all[name] = boost::json::object{{"x", frame.x}, {"y", frame.y}, {"width", frame.width}, {"height", frame.height}};
  // Written in key order so the file reads the same whatever order the windows closed in.
  std::vector<std::string> keys;
  for (const auto& [k, v] : all) keys.emplace_back(k);
  std::sort(keys.begin(), keys.end());
  std::string out;
  base::JsonWriter w(out, "  ");
  w.begin_object();
  for (const auto& k : keys) {
    w.key(k);
    // Other windows' entries are written back as parsed, without the checks load makes.
    w.raw(boost::json::serialize(all.at(k)));
  }
  w.end_object();
  out += "\n";
  ZVT_TRYV(base::make_dirs(base::dir_name(path_), 0700));
  return base::write_file_atomic(path_, out, 0600);
}

Frame centred(Size content, Size screen) {
  // 860x600 on 1920x1080 lands at x 530, y 240. Content larger than the screen gives a negative
  // origin.
  return Frame{(screen.width - content.width) / 2, (screen.height - content.height) / 2, content.width, content.height};
}

Frame initialFrame(const WindowKind& kind, Size screen, const WindowFrames& frames, Size fallback) {
  Frame f = centred(kind.contentSize.value_or(fallback), screen);
  if (kind.autosaved()) {
    if (auto saved = frames.load(kind.autosaveName())) f = *saved;
  }
  return f;
}

Frame fitted(Frame f, Size area) {
  if (area.width <= 0 || area.height <= 0) return f;
  // Only the size is compared; x and y stay as given. 1280x600 in a 1024x768 area becomes 1024x600
  // at 0, 84.
  if (f.width <= area.width && f.height <= area.height) return f;
  return centred(Size{std::min(f.width, area.width), std::min(f.height, area.height)}, area);
}

}  // namespace orvane
