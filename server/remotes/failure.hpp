// What a remote operation can fail with: a user message (Err), a pinned fingerprint that no
// longer matches (HostKeyError), or the library's or system's own error.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <variant>

#include "base/error.hpp"
#include "server/remotes/err.hpp"

namespace zvt::remotes {

struct HostKeyError {
  std::string Want;  // the pinned fingerprint
  std::string Got;   // the one the server showed
  std::string text() const { return "host key changed: was " + Want + ", now " + Got; }
};

using Failure = std::variant<base::Error, Err, HostKeyError>;
template <class T = void>
using Res = std::expected<T, Failure>;

inline std::unexpected<Failure> Fail(Failure f) { return std::unexpected<Failure>(std::move(f)); }
inline std::unexpected<Failure> FailErr(std::string key, i18n::Args args = {}) {
  return Fail(errf(std::move(key), std::move(args)));
}

// Named errors of the network and the file systems, for the classifiers below.
inline constexpr base::ErrorId ErrPermission{"permission denied"};
inline constexpr base::ErrorId ErrExist{"file already exists"};
inline constexpr base::ErrorId ErrEOF{"EOF"};
inline constexpr base::ErrorId ErrConnLost{"connection lost"};
inline constexpr base::ErrorId ErrTimeout{"i/o timeout"};

// The plain error a link without a live connection gives.
base::Error connectionLost();

// The untranslated text of any failure.
std::string failureText(const Failure& f);
// A short reason for a failed network operation: a message key, or the error's last phrase.
std::string dialReason(const base::Error& e);
// The message key for a failed file operation.
std::string fsReason(const Failure& f);
// True for a plain error (not an Err) that means the connection is gone.
bool lost(const Failure& f);
// The failure's text for the user in `locale`: an Err with its text arguments translated, a
// changed host key as its message, anything else as its file-operation reason.
std::string Localize(std::string_view locale, const Failure& f);

}  // namespace zvt::remotes
