// Feature state kept on a Manager or Window by the feature that owns it, so the owner's
// header does not grow a field for every feature built on top of it.
//
// A slot is made on first use and destroyed with its owner. The table's lock guards only
// the table: the state inside follows its feature's own locking rules. A slot type is
// made from the owner (T(Owner&)) when it has such a constructor, else by default; that
// constructor runs under the table's lock, so it must take no lock of its own.
#pragma once

#include <memory>
#include <mutex>
#include <type_traits>
#include <utility>
#include <vector>

namespace zvt::window {

template <class Owner>
class Slots {
 public:
  Slots() = default;
  Slots(const Slots&) = delete;
  Slots& operator=(const Slots&) = delete;

  template <class T>
  T& get(Owner& owner) {
    std::lock_guard l(mu_);
    for (auto& [key, state] : slots_)
      if (key == &keyOf<T>) return *static_cast<T*>(state.get());
    std::shared_ptr<void> made;
    if constexpr (std::is_constructible_v<T, Owner&>)
      made = std::make_shared<T>(owner);
    else
      made = std::make_shared<T>();
    slots_.emplace_back(&keyOf<T>, made);
    return *static_cast<T*>(made.get());
  }

 private:
  template <class T>
  static inline const char keyOf = 0;

  std::mutex mu_;
  // Few slots per owner: a scan beats a map.
  std::vector<std::pair<const void*, std::shared_ptr<void>>> slots_;
};

}  // namespace zvt::window
