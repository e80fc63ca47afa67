// Sends held back on one thread for the length of a burst of work: what the burst writes to a
// connection leaves in one system call when the burst ends, instead of one per frame. A reader
// that turns one engine line into several frames for several clients pays one send per client.
#pragma once

#include <memory>

namespace zvt::base {

// Something held during a burst, let go when the outermost hold of its thread ends.
class Held {
 public:
  virtual ~Held() = default;
  virtual void release() = 0;
};

// A burst on this thread; holds nest, and the outermost one's end lets go of what was held,
// in the order it was first held. Nothing is held on a thread without one.
class SendHold {
 public:
  SendHold();
  ~SendHold();
  SendHold(const SendHold&) = delete;
  SendHold& operator=(const SendHold&) = delete;

  // Whether this thread is inside a hold.
  static bool active();
  // Lets go of `h` when the outermost hold ends; only inside one.
  static void defer(std::shared_ptr<Held> h);
};

}  // namespace zvt::base
