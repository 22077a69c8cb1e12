// The read buffer of a server connection: no memory before bytes arrive, a head read into a
// buffer no larger than it needs, a body read in large pieces, and the memory given back between
// requests unless a pipelined request is in it.
#include "base/http/conn_buffer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <cstring>
#include <string>

namespace vamu::base::http::internal {
namespace {

namespace bhttp = boost::beast::http;

// A stream that hands out its bytes as the reader asks, and notes the largest read asked for.
class ScriptedStream {
 public:
  explicit ScriptedStream(std::string data) : data_(std::move(data)) {}
  template <class Buffers>
  size_t read_some(const Buffers& buffers, boost::system::error_code& ec) {
    ec = {};
    boost::asio::mutable_buffer b = *boost::asio::buffer_sequence_begin(buffers);
    largestAsk = std::max(largestAsk, b.size());
    if (at_ == data_.size()) {
      ec = boost::asio::error::eof;
      return 0;
    }
    size_t n = std::min(b.size(), data_.size() - at_);
    std::memcpy(b.data(), data_.data() + at_, n);
    at_ += n;
    return n;
  }
  template <class Buffers>
  size_t read_some(const Buffers& buffers) {
    boost::system::error_code ec;
    size_t n = read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }
  size_t largestAsk = 0;

 private:
  std::string data_;
  size_t at_ = 0;
};

TEST(ConnBufferTest, HoldsMemoryOnlyForWhatArrives) {
  const std::string head = "POST /report HTTP/1.1\r\nHost: x\r\nContent-Length: 200000\r\n\r\n";
  const std::string next = "GET /progress HTTP/1.1\r\nHost: x\r\n\r\n";
  ScriptedStream stream(head + std::string(200000, 'b') + next);
  boost::beast::flat_buffer buf;
  EXPECT_EQ(buf.capacity(), 0u);  // a connection that has sent nothing holds nothing

  bhttp::request_parser<bhttp::buffer_body> p;
  p.body_limit(1 << 20);
  boost::system::error_code ec;
  bhttp::read_header(stream, buf, p, ec);
  ASSERT_FALSE(ec) << ec.message();
  EXPECT_LE(buf.capacity(), 1024u);  // the head takes what it needs, not a body's buffer
  EXPECT_LE(stream.largestAsk, 1024u);

  ReserveForBody(buf);
  EXPECT_GE(buf.capacity(), kBodyReadBuffer);
  std::string body(256 * 1024, 0);
  size_t got = 0;
  p.eager(true);
  while (!p.is_done()) {
    p.get().body().data = body.data() + got;
    p.get().body().size = body.size() - got;
    bhttp::read_some(stream, buf, p, ec);
    if (ec == bhttp::error::need_buffer) ec = {};
    ASSERT_FALSE(ec) << ec.message();
    got = body.size() - p.get().body().size;
  }
  EXPECT_EQ(got, 200000u);
  EXPECT_GE(stream.largestAsk, kBodyReadBuffer / 2);  // a body comes in large reads

  // The next request came with the body: it stays, and so does the memory holding it.
  ASSERT_GT(buf.size(), 0u);
  ReleaseIfEmpty(buf);
  EXPECT_EQ(std::string(static_cast<const char*>(buf.data().data()), buf.size()), next.substr(0, buf.size()));
  buf.consume(buf.size());
  ReleaseIfEmpty(buf);
  EXPECT_EQ(buf.capacity(), 0u);  // a kept connection waiting for its next request holds nothing
}

}  // namespace
}  // namespace vamu::base::http::internal
