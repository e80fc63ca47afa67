#include "server/protocol/shared_frame.hpp"

#include "base/memory.hpp"
#include "server/protocol/frames.hpp"

namespace zvt::protocol {

namespace {

bool needsTranslation(const Outbound& f) { return !f.MsgKey.empty() || (f.sup && !f.sup->StopKey.empty()); }

}  // namespace

SharedFrame::SharedFrame(Outbound&& f) : f_(std::move(f)), localized_(needsTranslation(f_)) {}

SharedFrame::SharedFrame(Outbound&& f, std::string json) : SharedFrame(std::move(f)) {
  if (localized_) return;  // translated per locale as any other frame
  hasFirst_ = true;
  first_.json = std::move(json);
}

SharedFrame::~SharedFrame() {
  // The last owner: no lock. Only large frames count: the allocator reuses small blocks
  // well, while the blocks of a large answer are left for the trim to return.
  constexpr size_t kLarge = 16 << 10;
  size_t n = first_.json.size();
  for (const auto& l : more_) n += l.json.size();
  if (n >= kLarge) base::note_freed(2 * n);  // the record's texts go too, about its JSON's size
}

SharedFrame::Text SharedFrame::text(std::string_view locale) const {
  // One text serves every locale when there is nothing to translate.
  if (!localized_) locale = {};
  std::lock_guard lk(mu_);
  if (!hasFirst_) {
    hasFirst_ = true;
    return make(first_, locale);
  }
  if (first_.locale == locale) return made(first_);
  for (const auto& l : more_)
    if (l.locale == locale) return made(l);
  return make(more_.emplace_back(), locale);
}

SharedFrame::Text SharedFrame::make(Local& l, std::string_view locale) const {
  l.locale = std::string(locale);
  if (localized_) {
    l.frame = std::make_unique<Outbound>(f_);
    translate_frame(*l.frame, locale);
  }
  l.json = encode_frame(made(l).frame);
  return made(l);
}

}  // namespace zvt::protocol
