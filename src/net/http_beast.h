#pragma once
// Beast's synchronous stream concepts over a net::Stream (internal to the HTTP client). Beast
// sees only error codes; the Stream's own error is kept here so the caller can report it.

#include <boost/asio/buffer.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/system/system_error.hpp>

#include <optional>

#include "net/stream.h"

namespace kavo::net {

class BeastStream {
 public:
  explicit BeastStream(Stream& s) : s_(s) {}

  template <class Buffers>
  size_t read_some(const Buffers& buffers, boost::beast::error_code& ec) {
    for (auto it = boost::asio::buffer_sequence_begin(buffers);
         it != boost::asio::buffer_sequence_end(buffers); ++it) {
      boost::asio::mutable_buffer b = *it;
      if (b.size() == 0) continue;
      auto n = s_.read({static_cast<uint8_t*>(b.data()), b.size()});
      if (n) {
        ec = {};
        return *n;
      }
      if (errorIs(n.error(), errEof())) {
        ec = boost::asio::error::eof;
      } else {
        error_ = n.error();
        ec = boost::asio::error::operation_aborted;
      }
      return 0;
    }
    ec = {};
    return 0;
  }

  template <class Buffers>
  size_t write_some(const Buffers& buffers, boost::beast::error_code& ec) {
    size_t total = 0;
    for (auto it = boost::asio::buffer_sequence_begin(buffers);
         it != boost::asio::buffer_sequence_end(buffers); ++it) {
      boost::asio::const_buffer b = *it;
      if (b.size() == 0) continue;
      if (auto w = s_.write({static_cast<const uint8_t*>(b.data()), b.size()}); !w) {
        error_ = w.error();
        ec = boost::asio::error::operation_aborted;
        return total;
      }
      total += b.size();
    }
    ec = {};
    return total;
  }

  // The throwing forms complete the concepts; the client only calls the error_code forms.
  template <class Buffers>
  size_t read_some(const Buffers& buffers) {
    boost::beast::error_code ec;
    size_t n = read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }
  template <class Buffers>
  size_t write_some(const Buffers& buffers) {
    boost::beast::error_code ec;
    size_t n = write_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

  // The stream's error behind the last failed call, if the stream (not the parser) failed.
  const std::optional<Error>& streamError() const { return error_; }

 private:
  Stream& s_;
  std::optional<Error> error_;
};

}  // namespace kavo::net
