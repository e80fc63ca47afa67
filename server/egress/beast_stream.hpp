// Our blocking streams as Beast's synchronous streams, so that Beast's HTTP parser and
// serializer work over a dialled connection. Errors of the stream are kept for the caller,
// Beast sees a generic code.
#pragma once

#include <optional>

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/system/error_code.hpp>

#include "base/error.hpp"

namespace zvt::egress {

// R has read(char*, size_t) -> Result<size_t>, and write(std::string_view) -> Status when
// writes are used. Reads are capped at `max_read` bytes.
template <class R>
class SyncStream {
 public:
  explicit SyncStream(R& r, size_t max_read = 65536) : r_(r), max_read_(max_read) {}

  template <class Buffers>
  size_t read_some(const Buffers& bufs, boost::system::error_code& ec) {
    ec = {};
    for (auto it = boost::asio::buffer_sequence_begin(bufs); it != boost::asio::buffer_sequence_end(bufs); ++it) {
      boost::asio::mutable_buffer b = *it;
      if (b.size() == 0) continue;
      auto n = r_.read(static_cast<char*>(b.data()), std::min(b.size(), max_read_));
      if (!n) {
        err_ = n.error();
        ec = boost::asio::error::connection_aborted;
        return 0;
      }
      if (*n == 0) ec = boost::asio::error::eof;
      return *n;
    }
    return 0;
  }
  template <class Buffers>
  size_t read_some(const Buffers& bufs) {
    boost::system::error_code ec;
    size_t n = read_some(bufs, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }
  template <class Buffers>
  size_t write_some(const Buffers& bufs, boost::system::error_code& ec) {
    ec = {};
    size_t total = 0;
    for (auto it = boost::asio::buffer_sequence_begin(bufs); it != boost::asio::buffer_sequence_end(bufs); ++it) {
      boost::asio::const_buffer b = *it;
      auto w = r_.write(std::string_view(static_cast<const char*>(b.data()), b.size()));
      if (!w) {
        err_ = w.error();
        ec = boost::asio::error::connection_aborted;
        return total;
      }
      total += b.size();
    }
    return total;
  }
  template <class Buffers>
  size_t write_some(const Buffers& bufs) {
    boost::system::error_code ec;
    size_t n = write_some(bufs, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

  const std::optional<base::Error>& last_error() const { return err_; }

 private:
  R& r_;
  size_t max_read_;
  std::optional<base::Error> err_;
};

}  // namespace zvt::egress
