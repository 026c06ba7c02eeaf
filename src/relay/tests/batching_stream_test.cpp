#include "net/batching_stream.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio.hpp>
#include <boost/beast/websocket.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace pairloom {
namespace {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace net = boost::asio;
using tcp = net::ip::tcp;

// A relay-side WebSocket over the layer and a plain client, connected on loopback. The test
// drives the relay side's operations by running its context between the client's blocking
// calls.
class BatchingStreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tcp::acceptor acceptor(ioc_, {net::ip::make_address("127.0.0.1"), 0});
    client_.next_layer().connect(acceptor.local_endpoint());
    relay_.emplace(acceptor.accept());
    std::thread handshake([this] { client_.handshake("127.0.0.1", "/relay"); });
    relay_->async_accept([](beast::error_code ec) { ASSERT_FALSE(ec) << ec.message(); });
    run();
    handshake.join();
    relay_->text(true);
  }

  // Runs the relay side until it has nothing left to do.
  void run() {
    ioc_.restart();
    ioc_.run();
  }

  void write(const std::string& text, bool hold) {
    if (hold) relay_->next_layer().holdNext(text.data());
    relay_->async_write(net::buffer(text), [](beast::error_code ec, std::size_t) {
      ASSERT_FALSE(ec) << ec.message();
    });
    run();
  }

  std::string read() {
    beast::flat_buffer buffer;
    client_.read(buffer);
    return beast::buffers_to_string(buffer.data());
  }

  std::size_t unread() { return client_.next_layer().available(); }

  net::io_context ioc_;
  std::optional<websocket::stream<BatchingStream>> relay_;
  net::io_context clientIoc_;
  websocket::stream<tcp::socket> client_{clientIoc_};
};

TEST_F(BatchingStreamTest, HeldMessagesLeaveWithTheNextOneThatIsNotHeld) {
  write("one", true);
  write("two", true);
  // Both writes are complete, and nothing has reached the socket.
  EXPECT_EQ(relay_->next_layer().heldBytes(), 2 * (2 + 3));
  EXPECT_EQ(unread(), 0u);

  write("three", false);
  EXPECT_EQ(relay_->next_layer().heldBytes(), 0u);
  EXPECT_EQ(read(), "one");
  EXPECT_EQ(read(), "two");
  EXPECT_EQ(read(), "three");

  // Without a hold every message goes out at once.
  write("four", false);
  EXPECT_EQ(read(), "four");
}

TEST_F(BatchingStreamTest, HoldingStopsAtItsByteBound) {
  const std::string kilobyte(1024, 'x');
  std::vector<std::string> sent;
  std::size_t most = 0;
  for (int i = 0; i < 100; ++i) {
    sent.push_back(std::to_string(i) + kilobyte);
    write(sent.back(), true);
    most = std::max(most, relay_->next_layer().heldBytes());
  }
  // One message past the bound at most, then the next write sends them all.
  EXPECT_GE(most, BatchingStream::kHoldBytes);
  EXPECT_LT(most, BatchingStream::kHoldBytes + 2 * 1024);
  write("end", false);
  sent.push_back("end");
  for (const std::string& expected : sent) ASSERT_EQ(read(), expected);
}

TEST_F(BatchingStreamTest, OnlyTheMarkedMessageIsHeld) {
  // A mark left by a write that never reached the layer does not hold the next frame.
  const std::string notWritten = "never written";
  relay_->next_layer().holdNext(notWritten.data());
  relay_->async_ping({}, [](beast::error_code ec) { ASSERT_FALSE(ec); });
  run();
  EXPECT_EQ(relay_->next_layer().heldBytes(), 0u);
  EXPECT_GT(unread(), 0u);
  write("after", false);
  EXPECT_EQ(read(), "after");
}

TEST_F(BatchingStreamTest, FramesOfTheStreamItselfSendWhatIsHeldBeforeThem) {
  write("before the ping", true);
  bool pinged = false;
  relay_->async_ping({}, [&](beast::error_code ec) {
    ASSERT_FALSE(ec);
    pinged = true;
  });
  run();
  ASSERT_TRUE(pinged);
  bool pingSeen = false;
  client_.control_callback([&](websocket::frame_type kind, beast::string_view) {
    if (kind == websocket::frame_type::ping) pingSeen = true;
  });
  write("after the ping", false);
  EXPECT_EQ(read(), "before the ping");
  EXPECT_EQ(read(), "after the ping");
  EXPECT_TRUE(pingSeen);

  // The closing handshake: the close frame follows the held message, and the teardown goes on
  // through the layer.
  write("last", true);
  beast::error_code closed;
  relay_->async_close(websocket::close_code::going_away,
                      [&](beast::error_code ec) { closed = ec; });
  std::thread client([&] {
    EXPECT_EQ(read(), "last");
    beast::flat_buffer buffer;
    beast::error_code ec;
    client_.read(buffer, ec);
    EXPECT_EQ(ec, websocket::error::closed);
  });
  run();
  client.join();
  EXPECT_FALSE(closed) << closed.message();
}

TEST_F(BatchingStreamTest, FramesHeldByTheLayerArriveAsTheMessagesTheyCarry) {
  // Each length form of the frame header: one byte, two more, eight more, at their edges.
  std::vector<std::string> sent;
  for (std::size_t size : {0, 1, 125, 126, 127, 65535, 65536, 70000}) {
    sent.push_back(std::string(size, static_cast<char>('a' + sent.size())));
  }
  std::size_t i = 0;
  for (; i + 1 < sent.size(); ++i) {
    if (!relay_->next_layer().holdTextFrame(sent[i])) break;
  }
  // The bound stops it past 64 KiB held, with the 65,535-byte message the last taken.
  EXPECT_EQ(i, 6u);
  EXPECT_GE(relay_->next_layer().heldBytes(), BatchingStream::kHoldBytes);
  EXPECT_EQ(unread(), 0u);
  std::thread client([&] {
    for (const std::string& expected : sent) {
      std::string got = read();
      EXPECT_EQ(got.size(), expected.size());
      EXPECT_EQ(got, expected);
    }
  });
  for (; i < sent.size(); ++i) write(sent[i], false);
  client.join();
  EXPECT_EQ(relay_->next_layer().heldBytes(), 0u);
}

TEST_F(BatchingStreamTest, NothingIsFramedWhileASendReadsWhatIsHeld) {
  ASSERT_TRUE(relay_->next_layer().holdTextFrame("first"));
  bool pinged = false;
  // The ping's send starts at once and reads what is held: framing now would move it.
  relay_->async_ping({}, [&](beast::error_code ec) {
    ASSERT_FALSE(ec);
    pinged = true;
  });
  EXPECT_FALSE(relay_->next_layer().holdTextFrame("too early"));
  run();
  ASSERT_TRUE(pinged);
  ASSERT_TRUE(relay_->next_layer().holdTextFrame("second"));
  write("third", false);
  EXPECT_EQ(read(), "first");
  EXPECT_EQ(read(), "second");
  EXPECT_EQ(read(), "third");
}

}  // namespace
}  // namespace pairloom
