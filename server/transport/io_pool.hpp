// The small shared pool of threads that runs every network operation of the transports.
// Code above the transports never touches it: it sees blocking calls that take a Context.
#pragma once

namespace boost::asio {
class io_context;
}

namespace zvt::transport {

// One of the pool's loops, each run by one thread, taken in turn: a new socket, acceptor or
// timer takes the next, and everything of one connection stays on the loop it was made on.
// Lives for the whole process; started on first use.
boost::asio::io_context& ioPool();

}  // namespace zvt::transport
