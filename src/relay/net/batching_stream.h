// The layer under a connection's WebSocket stream that lets a run of messages leave in one send
// call. Every WebSocket message used to cost a system call, and on loopback the kernel does the
// receiver's TCP work inside that call too: a replay of thousands of events, or a live event for
// hundreds of subscribers, was mostly that.
//
// Before it writes a message that more follow at once, the connection marks that message's
// text (holdNext()). A held write only copies the frame aside and completes without touching the
// socket; the next write that is not held sends everything held before it and itself in one go.
// Frames the WebSocket stream writes on its own (pongs, pings, the close frame) are never held, so
// nothing held waits behind them, and the close frame goes out after every message before it. A
// write is held only while less than kHoldBytes waits, so a connection holds at most that plus one
// message here; what the client has not read stays counted in the connection's own queue.
//
// Every socket operation runs inside an operation that the WebSocket stream started, so the
// layer starts no work of its own and nothing of it outlives the connection.
#pragma once

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket/teardown.hpp>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace pairloom {

class BatchingStream {
 public:
  using next_layer_type = boost::beast::tcp_stream;
  using executor_type = next_layer_type::executor_type;

  static constexpr std::size_t kHoldBytes = 64 * 1024;

  explicit BatchingStream(boost::asio::ip::tcp::socket&& socket) : next_(std::move(socket)) {}

  next_layer_type& next_layer() { return next_; }
  const next_layer_type& next_layer() const { return next_; }
  executor_type get_executor() { return next_.get_executor(); }

  // The write of the message whose text starts at `payload` may wait for a later one; ignored
  // once kHoldBytes are waiting. Only that message's frame is held: the mark is compared with
  // the frame's buffers, so a frame the stream writes in between (or a write it ends before
  // reaching this layer) never takes it.
  void holdNext(const void* payload) {
    holdPayload_ = held_.size() < kHoldBytes ? payload : nullptr;
  }
  std::size_t heldBytes() const { return held_.size(); }

  // Holds `text` as a whole text frame, framed here rather than by the WebSocket stream, so that
  // a run of queued messages leaves with the next write without one trip through the executor
  // per message (a connection with a long queue would otherwise send one message per round of
  // every connection's work, and fall behind the busier the relay gets). Only for a stream that
  // sends unmasked frames without compression or fragmentation, the relay's side as configured.
  // False, and nothing held, while a send is under way (it reads what is held) or once
  // kHoldBytes are waiting.
  bool holdTextFrame(std::string_view text) {
    if (sending_ || held_.size() >= kHoldBytes) return false;
    unsigned char header[10];
    std::size_t length = 0;
    header[length++] = 0x81;  // the final frame of a text message
    const std::uint64_t size = text.size();
    if (size < 126) {
      header[length++] = static_cast<unsigned char>(size);
    } else if (size <= 0xffff) {
      header[length++] = 126;
      for (int shift = 8; shift >= 0; shift -= 8) {
        header[length++] = static_cast<unsigned char>(size >> shift);
      }
    } else {
      header[length++] = 127;
      for (int shift = 56; shift >= 0; shift -= 8) {
        header[length++] = static_cast<unsigned char>(size >> shift);
      }
    }
    held_.append(reinterpret_cast<const char*>(header), length);
    held_.append(text);
    return true;
  }

  template <class MutableBufferSequence, class ReadHandler>
  auto async_read_some(const MutableBufferSequence& buffers, ReadHandler&& handler) {
    return next_.async_read_some(buffers, std::forward<ReadHandler>(handler));
  }

  template <class ConstBufferSequence, class WriteHandler>
  auto async_write_some(const ConstBufferSequence& buffers, WriteHandler&& handler) {
    bool hold = false;
    if (holdPayload_) {
      for (const auto& buffer : boost::beast::buffers_range_ref(buffers)) {
        if (buffer.size() > 0 && buffer.data() == holdPayload_) hold = true;
      }
      if (hold) holdPayload_ = nullptr;
    }
    return boost::asio::async_compose<WriteHandler, void(boost::beast::error_code, std::size_t)>(
        WriteOp<ConstBufferSequence>{*this, buffers, hold}, handler, next_);
  }

 private:
  template <class ConstBufferSequence>
  struct WriteOp {
    BatchingStream& stream;
    ConstBufferSequence buffers;
    bool hold;
    bool started = false;

    template <class Self>
    void operator()(Self& self, boost::beast::error_code ec = {}, std::size_t = 0) {
      namespace net = boost::asio;
      const std::size_t size = net::buffer_size(buffers);
      if (!started) {
        started = true;
        if (hold) {
          const std::size_t at = stream.held_.size();
          stream.held_.resize(at + size);
          net::buffer_copy(net::buffer(stream.held_.data() + at, size), buffers);
          // Completed from the executor, never from inside the call that started it.
          return net::post(stream.next_.get_executor(), std::move(self));
        }
        stream.sending_ = true;
        return net::async_write(stream.next_,
                                boost::beast::buffers_cat(net::buffer(stream.held_), buffers),
                                std::move(self));
      }
      if (!hold) {
        stream.sending_ = false;
        stream.released();
      }
      self.complete(ec, ec ? 0 : size);
    }
  };

  // What was held has been sent (or the connection failed); a large buffer is not kept for a
  // connection that may now stay quiet for hours.
  void released() {
    if (held_.capacity() > 16 * 1024) {
      std::string().swap(held_);
    } else {
      held_.clear();
    }
  }

  next_layer_type next_;
  std::string held_;
  const void* holdPayload_ = nullptr;
  // A send that reads held_ is under way.
  bool sending_ = false;
};

// The WebSocket stream's closing handshake ends with these. Nothing is held by then: the close
// frame was not held, so it went out with everything before it.
template <class TeardownHandler>
void async_teardown(boost::beast::role_type role, BatchingStream& stream,
                    TeardownHandler&& handler) {
  using boost::beast::async_teardown;
  async_teardown(role, stream.next_layer(), std::forward<TeardownHandler>(handler));
}

inline void teardown(boost::beast::role_type role, BatchingStream& stream,
                     boost::beast::error_code& ec) {
  using boost::beast::teardown;
  teardown(role, stream.next_layer(), ec);
}

}  // namespace pairloom
