#include "base/error.hpp"

#include <cstring>

namespace zvt::base {

bool Error::is(const ErrorId& id) const {
  for (const ErrorId* p : ids_) {
    if (p == &id) return true;
  }
  return false;
}

Error Error::wrap(std::string_view context) const& {
  Error e = *this;
  return std::move(e).wrap(context);
}

Error Error::wrap(std::string_view context) && {
  std::string m;
  m.reserve(context.size() + 2 + message_.size());
  m.append(context).append(": ").append(message_);
  message_ = std::move(m);
  return std::move(*this);
}

Error Error::with_id(const ErrorId& id) const {
  Error e = *this;
  e.ids_.push_back(&id);
  return e;
}

Error ErrnoError(std::string_view context, int err) {
  char buf[256];
  const char* text = strerror_r(err, buf, sizeof buf);
  Error e(fmt::format("{}: {}", context, text));
  if (err == ENOENT) return e.with_id(ErrNotExist);
  if (err == ENOSPC) return e.with_id(ErrNoSpace);
  return e;
}

}  // namespace zvt::base
