#include "server/protocol/shared_frame.hpp"

#include "server/protocol/frames.hpp"

namespace zvt::protocol {

namespace {

bool needsTranslation(const Outbound& f) { return !f.MsgKey.empty() || (f.sup && !f.sup->StopKey.empty()); }

}  // namespace

SharedFrame::SharedFrame(Outbound&& f) : f_(std::move(f)), localized_(needsTranslation(f_)) {}

SharedFrame::Text SharedFrame::text(std::string_view locale) const {
  // One text serves every locale when there is nothing to translate.
  if (!localized_) locale = {};
  std::lock_guard lk(mu_);
  for (const auto& l : made_)
    if (l.locale == locale) return {l.frame ? *l.frame : f_, l.json};
  Local& l = made_.emplace_back();
  l.locale = std::string(locale);
  if (localized_) {
    l.frame = std::make_unique<Outbound>(f_);
    translate_frame(*l.frame, locale);
    l.json = encode_frame(*l.frame);
    return {*l.frame, l.json};
  }
  l.json = encode_frame(f_);
  return {f_, l.json};
}

}  // namespace zvt::protocol
