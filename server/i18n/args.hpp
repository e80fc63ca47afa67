// Arguments of a message key: texts, integers, floating numbers and flags, applied to the
// key's placeholders by position.
#pragma once

#include <concepts>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace zvt::i18n {

class Arg {
 public:
  using Value = std::variant<std::string, int64_t, uint64_t, double, bool>;

  Arg() : v_(std::string()) {}
  Arg(std::string s) : v_(std::move(s)) {}
  Arg(std::string_view s) : v_(std::string(s)) {}
  Arg(const char* s) : v_(std::string(s ? s : "")) {}
  template <std::signed_integral I>
    requires(!std::same_as<I, bool>)
  Arg(I i) : v_(static_cast<int64_t>(i)) {}
  template <std::unsigned_integral I>
    requires(!std::same_as<I, bool>)
  Arg(I i) : v_(static_cast<uint64_t>(i)) {}
  Arg(double d) : v_(d) {}
  Arg(float d) : v_(static_cast<double>(d)) {}
  template <class B>
    requires std::same_as<B, bool>
  Arg(B b) : v_(b) {}

  const Value& value() const { return v_; }
  bool operator==(const Arg&) const = default;

 private:
  Value v_;
};

using Args = std::vector<Arg>;

}  // namespace zvt::i18n
