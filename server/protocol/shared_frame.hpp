// One frame on its way to many clients: the record is shared read-only, and its JSON text
// is made once per locale (once in all when nothing in it is translated), by whichever
// client's writer needs it first.
#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "server/protocol/outbound.hpp"

namespace zvt::protocol {

class SharedFrame {
 public:
  explicit SharedFrame(Outbound&& f);
  // A frame whose text is already made (only for a frame with nothing to translate).
  SharedFrame(Outbound&& f, std::string json);
  // Its texts may be large: their memory is counted towards handing it back to the system.
  ~SharedFrame();
  SharedFrame(const SharedFrame&) = delete;
  SharedFrame& operator=(const SharedFrame&) = delete;

  // The frame as it was made, before translation.
  const Outbound& frame() const { return f_; }
  // Whether its texts differ by locale.
  bool localized() const { return localized_; }

  // The frame as a client of this locale sees it, and its JSON text. Both stay valid as
  // long as this frame does.
  struct Text {
    const Outbound& frame;
    const std::string& json;
  };
  Text text(std::string_view locale) const;

 private:
  struct Local {
    std::string locale;
    std::unique_ptr<Outbound> frame;  // the translated copy; none when the frame is not localized
    std::string json;
  };
  Text made(const Local& l) const { return {l.frame ? *l.frame : f_, l.json}; }
  // Fills l for the locale. With mu_ held.
  Text make(Local& l, std::string_view locale) const;

  const Outbound f_;
  const bool localized_;
  mutable std::mutex mu_;
  // The first locale's text is kept inline (most frames have one); a deque for the others,
  // so the texts handed out stay where they are as locales are added. Guarded by mu_.
  mutable bool hasFirst_ = false;
  mutable Local first_;
  mutable std::deque<Local> more_;
};

using FramePtr = std::shared_ptr<const SharedFrame>;

// A frame is moved, not copied, into its share: the record is large.
inline FramePtr share(Outbound&& f) { return std::make_shared<const SharedFrame>(std::move(f)); }
inline FramePtr share(const Outbound& f) { return share(Outbound(f)); }
inline FramePtr share(Outbound&& f, std::string json) {
  return std::make_shared<const SharedFrame>(std::move(f), std::move(json));
}

}  // namespace zvt::protocol
