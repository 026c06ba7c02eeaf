#include "server.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/rand.h>
#include <sys/socket.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <deque>
#include <iostream>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "agent_api.h"
#include "ip_table.h"

namespace pairloom {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace net = boost::asio;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;

int64_t nowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string randomChallenge() {
  unsigned char bytes[16];
  RAND_bytes(bytes, sizeof bytes);
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

// Holds one connection slot of an IP; released when the connection's last owner goes.
class IpSlot {
 public:
  IpSlot(IpTable& table, std::string ip) : table_(&table), ip_(std::move(ip)) {}
  IpSlot(const IpSlot&) = delete;
  IpSlot& operator=(const IpSlot&) = delete;
  IpSlot(IpSlot&& other) noexcept : table_(other.table_), ip_(std::move(other.ip_)) {
    other.table_ = nullptr;
  }
  ~IpSlot() {
    if (table_) table_->disconnect(ip_);
  }
  const std::string& ip() const { return ip_; }

 private:
  IpTable* table_;
  std::string ip_;
};

class WsSession;

// Authenticated sessions by key, for live delivery. Thread-safe.
class Hub {
 public:
  void add(const std::string& key, const std::shared_ptr<WsSession>& session) {
    std::lock_guard lock(mutex_);
    byKey_.emplace(key, session);
    all_[session.get()] = session;
  }
  void remove(const std::string& key, WsSession* session) {
    std::lock_guard lock(mutex_);
    auto [begin, end] = byKey_.equal_range(key);
    for (auto it = begin; it != end; ++it) {
      if (it->second.lock().get() == session || it->second.expired()) {
        byKey_.erase(it);
        break;
      }
    }
    all_.erase(session);
  }
  // Sessions that may receive `event`: for a direct message only its author's and its
  // recipients' sessions are even considered.
  std::vector<std::shared_ptr<WsSession>> audience(const Event& event) {
    std::vector<std::shared_ptr<WsSession>> out;
    std::lock_guard lock(mutex_);
    if (event.kind == kKindDirectMessage) {
      std::set<std::string> keys{event.pubkey};
      for (const auto& tag : event.tags) {
        if (tag.size() >= 2 && tag[0] == "p") keys.insert(tag[1]);
      }
      std::set<WsSession*> added;
      for (const auto& key : keys) {
        auto [begin, end] = byKey_.equal_range(key);
        for (auto it = begin; it != end; ++it) {
          if (auto s = it->second.lock(); s && added.insert(s.get()).second) out.push_back(s);
        }
      }
    } else {
      for (auto& [raw, weak] : all_) {
        if (auto s = weak.lock()) out.push_back(std::move(s));
      }
    }
    return out;
  }

 private:
  std::mutex mutex_;
  std::unordered_multimap<std::string, std::weak_ptr<WsSession>> byKey_;
  std::unordered_map<WsSession*, std::weak_ptr<WsSession>> all_;
};

struct Shared {
  const Settings& settings;
  Store& store;
  const Site& site;
  const Api& api;
  AgentApi& agent;
  IpTable ips;
  Hub hub;
  net::thread_pool verifiers;
  net::thread_pool readers;

  Shared(const Settings& s, Store& st, const Site& si, const Api& a, AgentApi& ag)
      : settings(s),
        store(st),
        site(si),
        api(a),
        agent(ag),
        ips(s.limits),
        verifiers(2),
        readers(2) {}
};

void broadcast(Shared& shared, const std::shared_ptr<const Event>& event);

class WsSession : public std::enable_shared_from_this<WsSession> {
 public:
  WsSession(tcp::socket&& socket, Shared& shared, IpSlot slot)
      : ws_(std::move(socket)),
        authTimer_(ws_.get_executor()),
        shared_(shared),
        slot_(std::move(slot)) {}

  ~WsSession() {
    if (!authedKey_.empty()) shared_.hub.remove(authedKey_, this);
  }

  void run(http::request<http::string_body> req) {
    const auto& settings = shared_.settings;
    std::string forwardedHost(req["X-Forwarded-Host"]);
    expected_ = expectedRelayAddress(
        settings.publicRelay, std::string(req[http::field::host]),
        trustedForwardedHost(slot_.ip(), forwardedHost, settings.trustedProxies),
        std::string(req.target()));
    websocket::stream_base::timeout timeout{};
    timeout.handshake_timeout = std::chrono::seconds(settings.limits.handshakeTimeoutSeconds);
    timeout.idle_timeout = std::chrono::seconds(settings.limits.idleTimeoutSeconds);
    // Pings keep a quiet but live client connected; a dead peer misses them and is dropped.
    timeout.keep_alive_pings = true;
    ws_.set_option(timeout);
    ws_.read_message_max(settings.limits.maxMessageBytes);
    ws_.auto_fragment(false);
    ws_.async_accept(req, beast::bind_front_handler(&WsSession::onAccept, shared_from_this()));
  }

  // Called on this session's strand with a newly stored event.
  void deliver(const std::shared_ptr<const Event>& event) {
    if (closed_ || !mayRead(*event, authedKey_)) return;
    for (auto& [id, sub] : subs_) {
      bool match = std::any_of(sub.filters->begin(), sub.filters->end(),
                               [&](const Filter& f) { return f.matches(*event); });
      if (!match) continue;
      if (sub.live) {
        send(eventMessage(id, event->raw));
      } else if (overCap(event->raw.size())) {
        drop();
      } else {
        sub.held.push_back(event);
        heldBytes_ += event->raw.size();
      }
      if (closed_) return;
    }
  }

  net::any_io_executor executor() { return ws_.get_executor(); }

 private:
  struct Subscription {
    std::shared_ptr<const std::vector<Filter>> filters;
    uint64_t generation = 0;
    // EOSE sent: events go out as they are stored.
    bool live = false;
    // Stored events still to send, newest first, from `next` on, and their size.
    std::vector<std::string> stored;
    size_t next = 0;
    size_t storedBytes = 0;
    // Live events that arrive before EOSE; sent after it.
    std::vector<std::shared_ptr<const Event>> held;
  };

  // A replay goes out while the queue is below this; the rest waits for the client to read.
  static constexpr size_t kReplayLowWater = 1024 * 1024;
  // What one replay sends before the next one waiting gets its turn.
  static constexpr size_t kReplayTurn = 256 * 1024;

  void onAccept(beast::error_code ec) {
    if (ec) return;
    send(authMessage(challenge_));
    int authTimeout = shared_.settings.limits.authTimeoutSeconds;
    if (authTimeout > 0) {
      authTimer_.expires_after(std::chrono::seconds(authTimeout));
      authTimer_.async_wait([self = shared_from_this()](beast::error_code timerError) {
        if (!timerError && self->authedKey_.empty()) self->drop();
      });
    }
    doRead();
  }

  void doRead() {
    if (closed_ || reading_) return;
    // Back-pressure: a client with many events in verification or storage waits to be read.
    if (inFlight_ >= shared_.settings.limits.maxInFlightPerConnection) return;
    reading_ = true;
    ws_.async_read(buffer_, beast::bind_front_handler(&WsSession::onRead, shared_from_this()));
  }

  void onRead(beast::error_code ec, std::size_t) {
    reading_ = false;
    if (ec) {
      drop();
      return;
    }
    if (!ws_.got_text()) {
      buffer_.consume(buffer_.size());
      send(noticeMessage("invalid: only text frames are accepted"));
    } else {
      std::string text = beast::buffers_to_string(buffer_.data());
      buffer_.consume(buffer_.size());
      handleFrame(text);
    }
    // A large frame leaves a large buffer behind; idle connections should stay small.
    if (buffer_.capacity() > 16 * 1024) buffer_.shrink_to_fit();
    doRead();
  }

  void handleFrame(std::string_view text) {
    ParsedFrame parsed = parseClientFrame(text, shared_.settings.limits);
    if (!parsed.message) {
      send(parsed.reply);
      // A refused REQ ends the subscription it would have replaced.
      if (!parsed.refusedSubId.empty()) endSub(parsed.refusedSubId);
      return;
    }
    ClientMessage& msg = *parsed.message;
    switch (msg.type) {
      case MessageType::kAuth:
        onAuth(std::make_shared<const Event>(std::move(msg.event)));
        break;
      case MessageType::kEvent:
        onEvent(std::make_shared<const Event>(std::move(msg.event)));
        break;
      case MessageType::kReq:
        onReq(msg.subId, std::move(msg.filters));
        break;
      case MessageType::kClose:
        endSub(msg.subId);
        break;
    }
  }

  // Runs `check` on the verifier pool and `then(result)` back on this strand.
  template <typename Then>
  void verifyThen(std::shared_ptr<const Event> event, Then then) {
    ++inFlight_;
    net::post(shared_.verifiers, [self = shared_from_this(), event, then = std::move(then)] {
      bool valid = verifyEvent(*event);
      net::post(self->executor(), [self, valid, then = std::move(then)] {
        --self->inFlight_;
        then(valid);
        self->doRead();
      });
    });
  }

  void onAuth(std::shared_ptr<const Event> event) {
    verifyThen(event, [self = shared_from_this(), event](bool valid) {
      if (self->closed_) return;
      if (!valid) {
        self->send(okMessage(event->id, false, "invalid: bad signature"));
        return;
      }
      if (!self->expected_) {
        self->send(okMessage(event->id, false, "invalid: the relay cannot tell its own address"));
        return;
      }
      std::string refusal = checkAuthEvent(*event, self->challenge_, *self->expected_, nowSeconds(),
                                           self->shared_.settings.limits);
      if (!refusal.empty()) {
        self->send(okMessage(event->id, false, refusal));
        return;
      }
      if (self->authedKey_ != event->pubkey) {
        if (!self->authedKey_.empty()) self->shared_.hub.remove(self->authedKey_, self.get());
        // Subscriptions were opened for the previous key; they end, and the client hears so
        // before the OK, after which it subscribes again.
        std::vector<std::string> ids;
        for (const auto& [id, sub] : self->subs_) ids.push_back(id);
        for (const auto& id : ids) {
          self->send(closedMessage(id, "restricted: the connection authenticated as another key"));
          self->endSub(id);
          if (self->closed_) return;
        }
        self->authedKey_ = event->pubkey;
        self->shared_.hub.add(self->authedKey_, self);
        self->authTimer_.cancel();
      }
      self->send(okMessage(event->id, true, ""));
    });
  }

  void onEvent(std::shared_ptr<const Event> event) {
    if (authedKey_.empty()) {
      send(okMessage(event->id, false, "auth-required: authenticate before publishing"));
      return;
    }
    if (!shared_.ips.takeEvent(slot_.ip())) {
      send(okMessage(event->id, false, "rate-limited: 发得太快了，请稍后再试"));
      return;
    }
    std::string refusal = checkPublish(*event, authedKey_, nowSeconds(), shared_.settings.limits);
    if (!refusal.empty()) {
      send(okMessage(event->id, false, refusal));
      return;
    }
    verifyThen(event, [self = shared_from_this(), event](bool valid) {
      if (!valid) {
        self->send(okMessage(event->id, false, "invalid: bad id or signature"));
        return;
      }
      ++self->inFlight_;
      Shared& shared = self->shared_;
      shared.store.save(event, [self, event, &shared](const Store::SaveResult& result) {
        // On the writer thread, after the commit: live delivery first, then the author's OK.
        if (result.outcome == Store::Outcome::kStored) broadcast(shared, event);
        bool accepted = result.outcome == Store::Outcome::kStored ||
                        result.outcome == Store::Outcome::kDuplicate;
        net::post(self->executor(), [self, event, accepted, message = result.message] {
          --self->inFlight_;
          self->send(okMessage(event->id, accepted, message));
          self->doRead();
        });
      });
    });
  }

  void onReq(const std::string& subId, std::vector<Filter> filters) {
    const Limits& limits = shared_.settings.limits;
    auto refuse = [&](const std::string& message) {
      send(closedMessage(subId, message));
      endSub(subId);
    };
    if (authedKey_.empty()) return refuse("auth-required: authenticate before subscribing");
    if (!shared_.ips.takeReq(slot_.ip())) {
      return refuse("rate-limited: too many subscriptions opened, slow down");
    }
    if (!subs_.count(subId) && subs_.size() >= limits.maxSubscriptions) {
      return refuse("blocked: too many open subscriptions (at most " +
                    std::to_string(limits.maxSubscriptions) + ")");
    }
    // The subscription this one replaces gives its unsent events back first.
    endSub(subId);
    size_t free = limits.maxReplayBytesPerConnection -
                  std::min(replayBytes_, limits.maxReplayBytesPerConnection);
    size_t budget = std::min(limits.maxReplayBytesPerReq, free);
    if (budget < limits.maxEventBytes) {
      return refuse("rate-limited: earlier results are still being sent, read them first");
    }
    auto shared = std::make_shared<const std::vector<Filter>>(std::move(filters));
    Subscription& sub = subs_[subId];
    sub.filters = shared;
    sub.generation = ++generation_;
    uint64_t generation = sub.generation;
    // Held for the query until its rows are counted, so that REQs running side by side stay
    // within the connection's share together.
    replayBytes_ += budget;
    ++inFlight_;
    net::post(shared_.readers, [self = shared_from_this(), subId, shared, generation, budget,
                                viewer = authedKey_] {
      auto result =
          std::make_shared<Store::QueryResult>(self->shared_.store.query(*shared, viewer, budget));
      net::post(self->executor(), [self, subId, generation, budget, result] {
        --self->inFlight_;
        self->replayBytes_ -= budget;
        self->finishReq(subId, generation, *result);
        self->doRead();
      });
    });
  }

  void finishReq(const std::string& subId, uint64_t generation, Store::QueryResult& result) {
    auto it = subs_.find(subId);
    if (closed_ || it == subs_.end() || it->second.generation != generation) return;
    if (result.failed) {
      send(closedMessage(subId, "error: the stored events could not be read"));
      endSub(subId);
      return;
    }
    Subscription& sub = it->second;
    sub.stored = std::move(result.events);
    sub.storedBytes = result.bytes;
    replayBytes_ += result.bytes;
    replaying_.emplace_back(subId, generation);
    pump();
  }

  // Moves stored events of the subscriptions being replayed into the queue, while the queue is
  // short, in turns; a replay that is done gets its EOSE and then the events held back meanwhile.
  void pump() {
    while (!closed_ && !replaying_.empty() && queuedBytes_ < kReplayLowWater) {
      auto [subId, generation] = std::move(replaying_.front());
      replaying_.pop_front();
      auto it = subs_.find(subId);
      if (it == subs_.end() || it->second.generation != generation || it->second.live) continue;
      Subscription& sub = it->second;
      size_t turnEnd = queuedBytes_ + kReplayTurn;
      while (sub.next < sub.stored.size() && queuedBytes_ < kReplayLowWater &&
             queuedBytes_ < turnEnd) {
        std::string raw = std::move(sub.stored[sub.next++]);
        sub.storedBytes -= raw.size();
        replayBytes_ -= raw.size();
        // The raw text of a stored event starts with {"id":" and the 64-digit id; a live event
        // held back that the replay carries already is not sent twice.
        if (!sub.held.empty() && raw.size() > 71) {
          std::string_view id = std::string_view(raw).substr(7, 64);
          std::erase_if(sub.held, [&](const auto& event) {
            if (event->id != id) return false;
            heldBytes_ -= event->raw.size();
            return true;
          });
        }
        enqueue(eventMessage(subId, raw));
      }
      if (sub.next < sub.stored.size()) {
        replaying_.emplace_back(std::move(subId), generation);
        continue;
      }
      std::vector<std::string>().swap(sub.stored);
      sub.next = 0;
      enqueue(eoseMessage(subId));
      for (const auto& event : sub.held) {
        heldBytes_ -= event->raw.size();
        enqueue(eventMessage(subId, event->raw));
      }
      sub.held.clear();
      sub.live = true;
    }
  }

  // Ends a subscription (if open) and gives back what it holds.
  void endSub(const std::string& subId) {
    auto it = subs_.find(subId);
    if (it == subs_.end()) return;
    replayBytes_ -= it->second.storedBytes;
    for (const auto& event : it->second.held) heldBytes_ -= event->raw.size();
    subs_.erase(it);
  }

  bool overCap(size_t more) const {
    return queuedBytes_ + heldBytes_ + more > shared_.settings.limits.maxQueuedBytesPerConnection;
  }

  void send(std::string text) {
    if (closed_) return;
    if (overCap(text.size())) {
      // A client that does not read its messages is dropped rather than buffered without end.
      drop();
      return;
    }
    enqueue(std::move(text));
  }

  void enqueue(std::string text) {
    queuedBytes_ += text.size();
    outbox_.push_back(std::move(text));
    if (!writing_) {
      doWrite();
    } else if (!corked_) {
      // A run of messages (a replay, a burst of OKs): let the kernel pack them into full
      // segments instead of one packet per message, until the queue drains.
      setCork(true);
    }
  }

  void setCork(bool on) {
    int value = on ? 1 : 0;
    // Best effort: without it the messages still go out, only in more packets.
    ::setsockopt(beast::get_lowest_layer(ws_).socket().native_handle(), IPPROTO_TCP, TCP_CORK,
                 &value, sizeof value);
    corked_ = on;
  }

  void doWrite() {
    writing_ = true;
    ws_.text(true);
    ws_.async_write(net::buffer(outbox_.front()),
                    beast::bind_front_handler(&WsSession::onWrite, shared_from_this()));
  }

  void onWrite(beast::error_code ec, std::size_t) {
    // The message just written stays at the front until here: the write reads from it.
    if (ec || closed_) {
      writing_ = false;
      drop();
      outbox_.clear();
      queuedBytes_ = 0;
      return;
    }
    queuedBytes_ -= outbox_.front().size();
    outbox_.pop_front();
    if (!replaying_.empty() && queuedBytes_ < kReplayLowWater) pump();
    if (!outbox_.empty()) {
      doWrite();
      return;
    }
    writing_ = false;
    if (corked_) setCork(false);
  }

  // Ends the connection. Only marks it and shuts the socket: the caller may be iterating the
  // subscriptions, and a write still running reads the queue's front; both are released once
  // nothing uses them.
  void drop() {
    if (closed_) return;
    closed_ = true;
    if (!authedKey_.empty()) shared_.hub.remove(authedKey_, this);
    authedKey_.clear();
    authTimer_.cancel();
    beast::error_code ignored;
    beast::get_lowest_layer(ws_).socket().close(ignored);
    if (!writing_) {
      outbox_.clear();
      queuedBytes_ = 0;
    }
    net::post(executor(), [self = shared_from_this()] {
      self->subs_.clear();
      self->replaying_.clear();
    });
  }

  websocket::stream<beast::tcp_stream> ws_;
  net::steady_timer authTimer_;
  Shared& shared_;
  IpSlot slot_;
  beast::flat_buffer buffer_;
  std::string challenge_ = randomChallenge();
  std::optional<RelayAddress> expected_;
  std::string authedKey_;
  std::map<std::string, Subscription> subs_;
  // Subscriptions whose stored events are being sent, in turn order.
  std::deque<std::pair<std::string, uint64_t>> replaying_;
  uint64_t generation_ = 0;
  std::deque<std::string> outbox_;
  size_t queuedBytes_ = 0;
  size_t heldBytes_ = 0;
  size_t replayBytes_ = 0;
  size_t inFlight_ = 0;
  bool writing_ = false;
  bool corked_ = false;
  bool reading_ = false;
  bool closed_ = false;
};

void broadcast(Shared& shared, const std::shared_ptr<const Event>& event) {
  for (auto& session : shared.hub.audience(*event)) {
    net::post(session->executor(), [session, event] { session->deliver(event); });
  }
}

std::string requestPath(std::string_view target) {
  return std::string(target.substr(0, target.find_first_of("?#")));
}

class HttpSession : public std::enable_shared_from_this<HttpSession> {
 public:
  HttpSession(tcp::socket&& socket, Shared& shared, IpSlot slot)
      : stream_(std::move(socket)), shared_(shared), slot_(std::move(slot)) {}

  void run() {
    net::dispatch(stream_.get_executor(),
                  beast::bind_front_handler(&HttpSession::doRead, shared_from_this()));
  }

 private:
  void doRead() {
    parser_.emplace();
    parser_->header_limit(16 * 1024);
    parser_->body_limit(64 * 1024);
    stream_.expires_after(std::chrono::seconds(shared_.settings.limits.handshakeTimeoutSeconds));
    http::async_read(stream_, buffer_, *parser_,
                     beast::bind_front_handler(&HttpSession::onRead, shared_from_this()));
  }

  void onRead(beast::error_code ec, std::size_t) {
    if (ec == http::error::body_limit) return refuseLargeBody();
    if (ec) {
      beast::error_code ignored;
      stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
      return;
    }
    http::request<http::string_body> req = parser_->release();
    std::string path = requestPath(std::string(req.target()));
    if (websocket::is_upgrade(req)) {
      if (path == "/relay" || path == "/relay/") {
        stream_.expires_never();
        std::make_shared<WsSession>(stream_.release_socket(), shared_, std::move(slot_))
            ->run(std::move(req));
        return;
      }
    }
    if (AgentApi::serves(path)) return answerAsync(req, path);
    respond(req, path);
  }

  HttpRequestInfo requestInfo(const http::request<http::string_body>& req) const {
    return {std::string(req.method_string()),
            std::string(req.target()),
            std::string(req[http::field::authorization]),
            std::string(req[http::field::content_type]),
            req.body(),
            slot_.ip(),
            std::string(req[http::field::host]),
            std::string(req["X-Forwarded-Host"])};
  }

  // The agent endpoints answer later, from a worker; the reply is written on this connection's
  // strand. Nothing else is read meanwhile: one request at a time per connection.
  void answerAsync(const http::request<http::string_body>& req, const std::string& path) {
    stream_.expires_never();
    shared_.agent.handle(requestInfo(req), [self = shared_from_this(), version = req.version(),
                                keepAlive = req.keep_alive(), head = req.method() == http::verb::head,
                                path](HttpReply reply) {
      net::post(self->stream_.get_executor(),
                [self, version, keepAlive, head, path, reply = std::move(reply)]() mutable {
                  self->write(version, keepAlive, head, path, std::move(reply));
                });
    });
  }

  // A body over the limit is refused and the connection ends; what the client still sends is
  // read and dropped first, so that closing does not reset the connection before the client has
  // read the refusal.
  void refuseLargeBody() {
    const auto& header = parser_->get();
    std::string path = requestPath(std::string(header.target()));
    HttpReply reply;
    reply.status = 413;
    if (AgentApi::serves(path)) {
      reply.body = R"({"error":"请求太大了（最多 64 KB）。"})";
      reply.headers.emplace_back("Access-Control-Allow-Origin", "*");
    } else {
      reply.contentType = "text/plain; charset=utf-8";
      reply.body = "Request body too large\n";
    }
    write(header.version(), false, false, path, std::move(reply));
  }

  void drain() {
    auto discard = std::make_shared<std::array<char, 16 * 1024>>();
    stream_.expires_after(std::chrono::seconds(5));
    stream_.async_read_some(net::buffer(*discard), [self = shared_from_this(), discard](
                                                       beast::error_code ec, std::size_t bytes) {
      self->drained_ += bytes;
      if (!ec && self->drained_ < 1024 * 1024) self->drain();
    });
  }

  void respond(const http::request<http::string_body>& req, const std::string& path) {
    write(req.version(), req.keep_alive(), req.method() == http::verb::head, path,
          answer(req, path));
  }

  void write(unsigned version, bool keepAlive, bool head, const std::string& path,
             HttpReply reply) {
    auto res = std::make_shared<http::response<http::string_body>>();
    res->version(version);
    res->keep_alive(keepAlive);
    res->result(static_cast<http::status>(reply.status));
    res->set(http::field::content_type, reply.contentType);
    for (const auto& [name, value] : shared_.site.headersFor(path)) res->set(name, value);
    for (const auto& [name, value] : reply.headers) res->set(name, value);
    res->body() = std::move(reply.body);
    res->prepare_payload();
    if (head) res->body().clear();
    stream_.expires_after(std::chrono::seconds(shared_.settings.limits.handshakeTimeoutSeconds));
    http::async_write(stream_, *res,
                      [self = shared_from_this(), res](beast::error_code ec, std::size_t) {
                        if (ec || !res->keep_alive()) {
                          beast::error_code ignored;
                          self->stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
                          if (!ec) self->drain();
                          return;
                        }
                        self->doRead();
                      });
  }

  HttpReply answer(const http::request<http::string_body>& req, const std::string& path) {
    if (auto reply = shared_.api.handle(requestInfo(req))) return *reply;
    HttpReply reply;
    bool readOnly = req.method() == http::verb::get || req.method() == http::verb::head;
    if (!readOnly) {
      reply.status = 405;
      reply.contentType = "text/plain; charset=utf-8";
      reply.body = "Method not allowed\n";
      reply.headers.emplace_back("Allow", "GET, HEAD");
      return reply;
    }
    if (path == "/relay" || path == "/relay/") {
      if (std::string(req[http::field::accept]).find("application/nostr+json") !=
          std::string::npos) {
        reply.contentType = "application/nostr+json";
        reply.body = relayInfoDocument(shared_.settings);
        reply.headers.emplace_back("Access-Control-Allow-Origin", "*");
        return reply;
      }
      reply.status = 426;
      reply.contentType = "text/plain; charset=utf-8";
      reply.body = "This address is a Nostr relay: connect with a WebSocket.\n";
      return reply;
    }
    Site::File file = shared_.site.get(std::string(req.target()));
    if (file.status != 200) {
      reply.status = 404;
      reply.contentType = "text/plain; charset=utf-8";
      reply.body = "Not found\n";
      return reply;
    }
    reply.contentType = file.contentType;
    reply.body = std::move(file.body);
    return reply;
  }

  beast::tcp_stream stream_;
  Shared& shared_;
  IpSlot slot_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  size_t drained_ = 0;
};

}  // namespace

struct RelayServer::Impl {
  const Settings& settings;
  std::unique_ptr<net::io_context> ioc = std::make_unique<net::io_context>();
  std::unique_ptr<Shared> shared;
  // Both belong to `ioc` and must go before it does.
  std::optional<tcp::acceptor> acceptor{std::in_place, *ioc};
  std::optional<net::signal_set> signals{std::in_place, *ioc, SIGINT, SIGTERM};

  Impl(const Settings& s, Store& store, const Site& site, const Api& api, AgentApi& agent)
      : settings(s), shared(std::make_unique<Shared>(s, store, site, api, agent)) {}

  ~Impl() {
    shared->verifiers.join();
    shared->readers.join();
    // Its workers post replies into `ioc`; they must be done before it goes.
    shared->agent.stop();
    // Queued handlers own sessions whose destructors use `shared`: drop them first.
    acceptor.reset();
    signals.reset();
    ioc.reset();
  }

  void accept() {
    acceptor->async_accept(net::make_strand(*ioc), [this](beast::error_code ec,
                                                          tcp::socket socket) {
      if (ec == net::error::operation_aborted) return;
      if (!ec) {
        beast::error_code endpointError;
        auto endpoint = socket.remote_endpoint(endpointError);
        std::string ip = endpointError ? "" : endpoint.address().to_string();
        // Relay messages are small and come in runs (a replay, OKs); Nagle would hold each
        // one back until the client's delayed ACK, tens of milliseconds.
        beast::error_code noDelayError;
        socket.set_option(tcp::no_delay(true), noDelayError);
        if (shared->ips.connect(ip)) {
          std::make_shared<HttpSession>(std::move(socket), *shared, IpSlot(shared->ips, ip))->run();
        }
      }
      accept();
    });
  }
};

RelayServer::RelayServer(const Settings& settings, Store& store, const Site& site, const Api& api,
                         AgentApi& agent)
    : impl_(std::make_unique<Impl>(settings, store, site, api, agent)) {}

RelayServer::~RelayServer() = default;

bool RelayServer::listen(std::string& error) {
  beast::error_code ec;
  auto address = net::ip::make_address(impl_->settings.listenHost, ec);
  if (ec) {
    error = "bad listen address " + impl_->settings.listenHost;
    return false;
  }
  tcp::endpoint endpoint(address, impl_->settings.listenPort);
  auto& acceptor = *impl_->acceptor;
  acceptor.open(endpoint.protocol(), ec);
  if (!ec) acceptor.set_option(net::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(net::socket_base::max_listen_connections, ec);
  if (ec) {
    error = "cannot listen on " + impl_->settings.listenHost + ":" +
            std::to_string(impl_->settings.listenPort) + ": " + ec.message();
    return false;
  }
  return true;
}

uint16_t RelayServer::port() const { return impl_->acceptor->local_endpoint().port(); }

void RelayServer::run(int threads) {
  impl_->signals->async_wait([this](beast::error_code ec, int) {
    if (!ec) stop();
  });
  impl_->accept();
  std::vector<std::thread> pool;
  for (int i = 1; i < threads; ++i) pool.emplace_back([this] { impl_->ioc->run(); });
  impl_->ioc->run();
  for (auto& t : pool) t.join();
  impl_->shared->verifiers.join();
  impl_->shared->readers.join();
  impl_->shared->agent.stop();
}

void RelayServer::stop() {
  net::post(*impl_->ioc, [this] {
    beast::error_code ignored;
    impl_->acceptor->close(ignored);
    impl_->ioc->stop();
  });
}

}  // namespace pairloom
