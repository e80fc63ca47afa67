// The small shared pool of threads that runs every network operation of the transports.
// Code above the transports never touches it: it sees blocking calls that take a Context.
#pragma once

namespace boost::asio {
class io_context;
}

namespace zvt::transport {

// Lives for the whole process; started on first use.
boost::asio::io_context& ioPool();

}  // namespace zvt::transport
