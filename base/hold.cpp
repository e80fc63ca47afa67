#include "base/hold.hpp"

#include <vector>

namespace zvt::base {

namespace {

struct Holds {
  int depth = 0;
  std::vector<std::shared_ptr<Held>> held;
};

thread_local Holds t_holds;

}  // namespace

SendHold::SendHold() { ++t_holds.depth; }

SendHold::~SendHold() {
  Holds& h = t_holds;
  if (h.depth > 1) {
    --h.depth;
    return;
  }
  // What a release sends may be held again by nobody: the depth drops first.
  h.depth = 0;
  std::vector<std::shared_ptr<Held>> held;
  held.swap(h.held);
  for (auto& x : held) x->release();
  held.clear();
  // The vector's room is kept for the next burst.
  if (h.held.empty()) h.held.swap(held);
}

bool SendHold::active() { return t_holds.depth > 0; }

void SendHold::defer(std::shared_ptr<Held> h) { t_holds.held.push_back(std::move(h)); }

}  // namespace zvt::base
