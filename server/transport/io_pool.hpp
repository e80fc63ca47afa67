// The small shared pool of threads that runs every network operation of the transports.
// Code above the transports never touches it: it sees blocking calls that take a Context.
#pragma once

#include <memory>
#include <vector>

namespace boost::asio {
class io_context;
}

namespace zvt::transport {

// One of the pool's loops, each run by one thread, taken in turn: a new socket, acceptor or
// timer takes the next, and everything of one connection stays on the loop it was made on.
// Lives for the whole process; started on first use.
boost::asio::io_context& ioPool();

// The loop an accepted connection is served on, and its place in that loop's count of
// connections, given back when `hold` is let go of (keep it as long as the socket).
struct ConnLoop {
  boost::asio::io_context& ioc;
  std::shared_ptr<void> hold;
};
// For a connection about to be accepted on `accepting` (one of the pool's loops): that loop
// while it carries no more than the least loaded loop plus `kConnSlack`, else the least
// loaded. Serving a connection where it was accepted spares the wake of another thread for
// it, and connections still spread over the loops as they add up; the slack lets a
// connection that is ending still count without sending the next one elsewhere.
constexpr int kConnSlack = 2;
ConnLoop connLoop(boost::asio::io_context& accepting);

// The pool's loops and the connections each carries (for tests and diagnostics).
std::vector<boost::asio::io_context*> ioLoops();
int connsOn(const boost::asio::io_context& loop);

}  // namespace zvt::transport
