// A window's events as a ring of shared, immutable-once-shared events: dropping the oldest is
// O(1), and a reader takes a snapshot of pointers under the window lock and copies the events
// after it let go. An event that a snapshot still holds is copied before it is changed.
#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <vector>

#include "server/protocol/outbound.hpp"

namespace zvt::window {

class EventRing {
 public:
  using Ptr = std::shared_ptr<const protocol::Event>;

  class const_iterator {
   public:
    using inner = std::deque<Ptr>::const_iterator;
    using iterator_category = std::random_access_iterator_tag;
    using value_type = protocol::Event;
    using difference_type = std::ptrdiff_t;
    using pointer = const protocol::Event*;
    using reference = const protocol::Event&;
    const_iterator() = default;
    explicit const_iterator(inner i) : i_(i) {}
    reference operator*() const { return **i_; }
    pointer operator->() const { return i_->get(); }
    const_iterator& operator++() { ++i_; return *this; }
    const_iterator operator++(int) { auto t = *this; ++i_; return t; }
    const_iterator& operator--() { --i_; return *this; }
    const_iterator operator--(int) { auto t = *this; --i_; return t; }
    const_iterator& operator+=(difference_type n) { i_ += n; return *this; }
    const_iterator& operator-=(difference_type n) { i_ -= n; return *this; }
    const_iterator operator+(difference_type n) const { return const_iterator(i_ + n); }
    friend const_iterator operator+(difference_type n, const const_iterator& it) { return it + n; }
    const_iterator operator-(difference_type n) const { return const_iterator(i_ - n); }
    difference_type operator-(const const_iterator& o) const { return i_ - o.i_; }
    reference operator[](difference_type n) const { return *i_[n]; }
    auto operator<=>(const const_iterator&) const = default;
    bool operator==(const const_iterator&) const = default;

   private:
    inner i_;
  };
  using const_reverse_iterator = std::reverse_iterator<const_iterator>;

  EventRing() = default;
  EventRing(const std::vector<protocol::Event>& list) { assign(list); }  // NOLINT: tests build rings from lists

  size_t size() const { return d_.size(); }
  bool empty() const { return d_.empty(); }
  const protocol::Event& operator[](size_t i) const { return *d_[i]; }
  const protocol::Event& front() const { return *d_.front(); }
  const protocol::Event& back() const { return *d_.back(); }
  const_iterator begin() const { return const_iterator(d_.begin()); }
  const_iterator end() const { return const_iterator(d_.end()); }
  const_reverse_iterator rbegin() const { return const_reverse_iterator(end()); }
  const_reverse_iterator rend() const { return const_reverse_iterator(begin()); }

  // The event to change in place; a copy of it first when a snapshot shares it.
  protocol::Event& mut(size_t i) { return own(d_[i]); }
  protocol::Event& mutBack() { return own(d_.back()); }

  void push_back(protocol::Event e) { d_.push_back(std::make_shared<protocol::Event>(std::move(e))); }
  void pop_front() { d_.pop_front(); }
  void clear() { d_.clear(); }
  void assign(std::vector<protocol::Event> list) {
    d_.clear();
    for (auto& e : list) push_back(std::move(e));
  }
  EventRing& operator=(std::vector<protocol::Event> list) {
    assign(std::move(list));
    return *this;
  }
  // Moves every event out (copying the ones a snapshot shares) and leaves the ring empty.
  std::vector<protocol::Event> take() {
    std::vector<protocol::Event> out;
    out.reserve(d_.size());
    for (auto& p : d_) out.push_back(std::move(own(p)));
    d_.clear();
    return out;
  }
  // Pointers to the events as they stand: cheap under the lock, copied after it.
  std::vector<Ptr> share() const { return {d_.begin(), d_.end()}; }
  static std::vector<protocol::Event> copyOf(const std::vector<Ptr>& snap) {
    std::vector<protocol::Event> out;
    out.reserve(snap.size());
    for (const auto& p : snap) out.push_back(*p);
    return out;
  }
  std::vector<protocol::Event> copy() const { return copyOf(share()); }

  // Bytes an event holds in the ring: the event, its share block, the ring's slot and every
  // string kept on the heap.
  static int64_t footprint(const protocol::Event& e);

 private:
  // Every event was made as a mutable Event by make_shared, so casting constness away is
  // sound; a pointer only this ring holds cannot gain another owner without the window lock.
  static protocol::Event& own(Ptr& p) {
    if (p.use_count() != 1) p = std::make_shared<protocol::Event>(*p);
    return const_cast<protocol::Event&>(*p);
  }
  std::deque<Ptr> d_;
};

inline int64_t heapOf(const std::string& s) {
  // A string short enough for its inline buffer takes no heap.
  return s.capacity() > std::string().capacity() ? static_cast<int64_t>(s.capacity() + 1) : 0;
}

inline int64_t EventRing::footprint(const protocol::Event& e) {
  constexpr int64_t kShared = 16;  // the share block's counts beside the event
  int64_t n = static_cast<int64_t>(sizeof(protocol::Event) + sizeof(Ptr)) + kShared;
  for (const auto* s : {&e.kind, &e.text, &e.uid, &e.parent, &e.altUid}) n += heapOf(*s);
  return n;
}

}  // namespace zvt::window
