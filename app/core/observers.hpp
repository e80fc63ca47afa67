// The list of change callbacks a published state keeps: observe gives an id, unobserve
// forgets it, notify calls every one.
#pragma once

#include <functional>
#include <map>
#include <utility>

namespace orvane {

template <typename... Args>
class Observers {
 public:
  int add(std::function<void(Args...)> fn) {
    const int id = next_++;
    list_[id] = std::move(fn);
    return id;
  }

  void remove(int id) { list_.erase(id); }

  // Over a copy: an observer may unobserve itself.
  void notify(Args... args) const {
    auto list = list_;
    for (auto& [id, fn] : list) fn(args...);
  }

 private:
  int next_ = 1;
  std::map<int, std::function<void(Args...)>> list_;
};

}  // namespace orvane
