// Errors as values: a message chain with an optional identity for named errors.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace zvt::base {

// Identity of a named error (ErrRefused, ErrUnreachable, ...). Compared by address.
struct ErrorId {
  const char* name;
};

class Error {
 public:
  Error() = default;
  explicit Error(std::string message) : message_(std::move(message)) {}
  Error(const ErrorId& id, std::string message) : message_(std::move(message)) { ids_.push_back(&id); }

  const std::string& message() const { return message_; }
  // True when this error or one it wraps carries `id`.
  bool is(const ErrorId& id) const;
  // "context: cause", keeping the cause's identities.
  Error wrap(std::string_view context) const&;
  Error wrap(std::string_view context) &&;
  // Adds an identity while keeping the message (a named error wrapping a cause).
  Error with_id(const ErrorId& id) const;

 private:
  std::string message_;
  std::vector<const ErrorId*> ids_;
};

// A value or the error that prevented it. Never dropped unread: a caller that has nothing
// to do with a failure says so with (void).
template <class T = void>
class [[nodiscard]] Result : public std::expected<T, Error> {
  using Base = std::expected<T, Error>;

 public:
  using Base::Base;
  Result() = default;
  Result(const Base& b) : Base(b) {}
  Result(Base&& b) : Base(std::move(b)) {}
};
using Status = Result<void>;

inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }

template <class... Args>
std::unexpected<Error> Failf(fmt::format_string<Args...> f, Args&&... args) {
  return std::unexpected<Error>(Error(fmt::format(f, std::forward<Args>(args)...)));
}

inline std::unexpected<Error> Fail(const ErrorId& id, std::string message) {
  return std::unexpected<Error>(Error(id, std::move(message)));
}

inline Status Ok() { return {}; }

// Errors from the operating system, worded "context: strerror".
Error ErrnoError(std::string_view context, int err);

// Named errors shared across packages.
inline constexpr ErrorId ErrCanceled{"context canceled"};
inline constexpr ErrorId ErrDeadlineExceeded{"context deadline exceeded"};
inline constexpr ErrorId ErrNotExist{"file does not exist"};
// ENOSPC, carried by ErrnoError so callers can tell a full disk from other failures.
inline constexpr ErrorId ErrNoSpace{"no space left on device"};

}  // namespace zvt::base

// Propagates a failed Result out of the enclosing function, else yields its value.
#define ZVT_TRY(expr)                                                        \
  ({                                                                         \
    auto&& zvt_try_r_ = (expr);                                              \
    if (!zvt_try_r_) return std::unexpected(std::move(zvt_try_r_).error()); \
    std::move(zvt_try_r_).value();                                           \
  })

// As ZVT_TRY for Result<void>.
#define ZVT_TRYV(expr)                                                       \
  do {                                                                       \
    auto&& zvt_try_r_ = (expr);                                              \
    if (!zvt_try_r_) return std::unexpected(std::move(zvt_try_r_).error()); \
  } while (0)

// As ZVT_TRY, wrapping the error with a context first.
#define ZVT_TRY_WRAP(expr, context)                                                        \
  ({                                                                                       \
    auto&& zvt_try_r_ = (expr);                                                            \
    if (!zvt_try_r_) return std::unexpected(std::move(zvt_try_r_).error().wrap(context)); \
    std::move(zvt_try_r_).value();                                                         \
  })
