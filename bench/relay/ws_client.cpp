#include "ws_client.h"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <deque>
#include <string_view>
#include <unordered_map>
#include <nlohmann/json.hpp>

namespace pairloom::bench {
namespace {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace net = boost::asio;
using tcp = net::ip::tcp;

net::io_context& context() {
  static net::io_context ioc;
  return ioc;
}

net::io_context& backgroundContext() {
  static net::io_context ioc;
  return ioc;
}

bool startsWith(const std::string& text, std::string_view prefix) {
  return text.compare(0, prefix.size(), prefix) == 0;
}

}  // namespace

struct RelayClient::Impl {
  explicit Impl(net::io_context& ioc) : ws(ioc) {}
  websocket::stream<tcp::socket> ws;
  beast::flat_buffer buffer;
};

RelayClient::RelayClient(bool background)
    : impl_(std::make_unique<Impl>(background ? backgroundContext() : context())) {}
RelayClient::~RelayClient() = default;

bool RelayClient::connect(uint16_t port, std::string& error, const std::string& localAddress) {
  beast::error_code ec;
  tcp::endpoint endpoint(net::ip::make_address("127.0.0.1"), port);
  auto& socket = impl_->ws.next_layer();
  if (!localAddress.empty()) {
    socket.open(tcp::v4(), ec);
    if (!ec) socket.bind(tcp::endpoint(net::ip::make_address(localAddress, ec), 0), ec);
  }
  if (!ec) socket.connect(endpoint, ec);
  // Browsers disable Nagle on WebSockets too; with it on, a REQ after a CLOSE waits for an ACK.
  if (!ec) impl_->ws.next_layer().set_option(tcp::no_delay(true), ec);
  if (!ec) impl_->ws.handshake("127.0.0.1:" + std::to_string(port), "/relay", ec);
  if (ec) {
    error = "connect: " + ec.message();
    return false;
  }
  impl_->ws.text(true);
  return true;
}

void RelayClient::send(const std::string& text) {
  beast::error_code ignored;
  impl_->ws.write(net::buffer(text), ignored);
}

std::string RelayClient::receive() {
  beast::error_code ec;
  impl_->buffer.clear();
  impl_->ws.read(impl_->buffer, ec);
  if (ec) return "";
  return beast::buffers_to_string(impl_->buffer.data());
}

void RelayClient::shutdownSocket() {
  beast::error_code ec;
  impl_->ws.next_layer().shutdown(tcp::socket::shutdown_both, ec);
}

bool RelayClient::authenticate(const Key& key, const std::string& relayUrl, std::string& error) {
  std::string first = receive();
  auto challenge = nlohmann::json::parse(first, nullptr, false);
  if (!challenge.is_array() || challenge.size() != 2 || challenge[0] != "AUTH" ||
      !challenge[1].is_string()) {
    error = "expected an AUTH challenge, got " + first;
    return false;
  }
  Event auth;
  auth.kind = 22242;
  auth.createdAt = nowSeconds();
  auth.tags = {{"relay", relayUrl}, {"challenge", challenge[1].get<std::string>()}};
  signEvent(auth, key.secret.data());
  send("[\"AUTH\"," + auth.raw + "]");
  // Only the OK for this event can arrive here: nothing else was sent yet.
  std::string ok = receive();
  if (!startsWith(ok, "[\"OK\",\"" + auth.id + "\",true")) {
    error = "AUTH refused: " + ok;
    return false;
  }
  return true;
}

// The state of one publishPipelined call: a write queue with one write in flight and one read
// loop per connection, all on the calling thread.
struct PipelineRun {
  struct Lane {
    RelayClient::Impl* conn = nullptr;
    const std::vector<std::string>* frames = nullptr;
    size_t next = 0;
    size_t answered = 0;
    std::deque<size_t> queue;
    bool writing = false;
    // When each event was queued, by its id.
    std::unordered_map<std::string_view, std::chrono::steady_clock::time_point> sentAt;
  };
  std::vector<Lane> lanes;
  PipelineResult result;
  size_t openLanes = 0;
  std::chrono::steady_clock::time_point end;

  void add(RelayClient& client, const std::vector<std::string>& frames) {
    Lane lane;
    lane.conn = client.impl_.get();
    lane.frames = &frames;
    lanes.push_back(std::move(lane));
  }

  // The id of an ["EVENT",{…"id":"…"…}] frame.
  static std::string_view eventId(const std::string& frame) {
    size_t at = frame.find("\"id\":\"");
    return at == std::string::npos ? std::string_view() : std::string_view(frame).substr(at + 6, 64);
  }

  void sendNext(Lane& lane) {
    if (lane.next >= lane.frames->size()) return;
    lane.sentAt[eventId((*lane.frames)[lane.next])] = std::chrono::steady_clock::now();
    lane.queue.push_back(lane.next++);
    pump(lane);
  }

  void pump(Lane& lane) {
    if (lane.writing || lane.queue.empty()) return;
    lane.writing = true;
    lane.conn->ws.async_write(net::buffer((*lane.frames)[lane.queue.front()]),
                              [this, &lane](beast::error_code ec, size_t) {
                                lane.writing = false;
                                lane.queue.pop_front();
                                if (ec) return fail();
                                pump(lane);
                              });
  }

  void read(Lane& lane) {
    lane.conn->buffer.clear();
    lane.conn->ws.async_read(lane.conn->buffer, [this, &lane](beast::error_code ec, size_t) {
      if (ec) return fail();
      std::string text = beast::buffers_to_string(lane.conn->buffer.data());
      if (startsWith(text, "[\"OK\",")) {
        ++lane.answered;
        if (text.size() > 71) {
          auto sent = lane.sentAt.find(std::string_view(text).substr(7, 64));
          if (sent != lane.sentAt.end()) {
            result.latenciesMs.push_back(std::chrono::duration<double, std::milli>(
                                             std::chrono::steady_clock::now() - sent->second)
                                             .count());
            lane.sentAt.erase(sent);
          }
        }
        // ["OK","<64 hex digits>",true,…
        if (text.size() > 78 && text.compare(72, 6, ",true,") == 0) {
          ++result.accepted;
        } else {
          if (result.refused++ == 0) result.firstRefusal = text;
        }
        sendNext(lane);
      }
      if (lane.answered < lane.frames->size()) return read(lane);
      if (--openLanes == 0) {
        end = std::chrono::steady_clock::now();
        context().stop();
      }
    });
  }

  void fail() {
    result.failed = true;
    context().stop();
  }
};

BackgroundDrain::BackgroundDrain(const std::vector<RelayClient*>& clients) {
  auto& ioc = backgroundContext();
  ioc.restart();
  for (RelayClient* client : clients) drain(client->impl_.get());
  thread_ = std::thread([&ioc] {
    auto work = net::make_work_guard(ioc);
    ioc.run();
  });
}

BackgroundDrain::~BackgroundDrain() {
  backgroundContext().stop();
  thread_.join();
}

void BackgroundDrain::drain(RelayClient::Impl* conn) {
  conn->buffer.clear();
  conn->ws.async_read(conn->buffer, [this, conn](beast::error_code ec, size_t) {
    if (ec) return;
    ++received_;
    drain(conn);
  });
}

bool runUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    auto left = end - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) return false;
    context().restart();
    using Duration = std::chrono::steady_clock::duration;
    context().run_for(std::min<Duration>(left, std::chrono::milliseconds(50)));
  }
  return true;
}

PipelineResult publishPipelined(const std::vector<RelayClient*>& clients,
                                const std::vector<std::vector<std::string>>& frames,
                                size_t window) {
  PipelineRun run;
  run.lanes.reserve(clients.size());
  for (size_t c = 0; c < clients.size(); ++c) {
    run.add(*clients[c], frames[c]);
  }
  run.openLanes = run.lanes.size();
  auto start = std::chrono::steady_clock::now();
  for (auto& lane : run.lanes) {
    for (size_t i = 0; i < window; ++i) run.sendNext(lane);
    run.read(lane);
  }
  context().restart();
  context().run();
  run.result.seconds = std::chrono::duration<double>(run.end - start).count();
  return run.result;
}

}  // namespace pairloom::bench
