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

// Token bucket: `rate` tokens per second up to `burst`.
struct Bucket {
  double tokens = -1;
  Clock::time_point last;
  bool take(double rate, double burst) {
    auto now = Clock::now();
    if (tokens < 0) {
      tokens = burst;
    } else {
      tokens = std::min(burst, tokens + rate * std::chrono::duration<double>(now - last).count());
    }
    last = now;
    if (tokens < 1) return false;
    tokens -= 1;
    return true;
  }
};

// Per-IP connection counts and rate limits. Thread-safe.
class IpTable {
 public:
  explicit IpTable(const Limits& limits) : limits_(limits) {}
  bool connect(const std::string& ip) {
    std::lock_guard lock(mutex_);
    auto& entry = entries_[ip];
    if (entry.connections >= limits_.maxConnectionsPerIp) return false;
    ++entry.connections;
    return true;
  }
  void disconnect(const std::string& ip) {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(ip);
    if (it != entries_.end() && --it->second.connections == 0) entries_.erase(it);
  }
  bool takeEvent(const std::string& ip) {
    std::lock_guard lock(mutex_);
    return entries_[ip].events.take(limits_.eventsPerSecondPerIp, limits_.eventBurstPerIp);
  }
  bool takeReq(const std::string& ip) {
    std::lock_guard lock(mutex_);
    return entries_[ip].reqs.take(limits_.reqsPerSecondPerIp, limits_.reqBurstPerIp);
  }

 private:
  struct Entry {
    size_t connections = 0;
    Bucket events;
    Bucket reqs;
  };
  const Limits& limits_;
  std::mutex mutex_;
  std::unordered_map<std::string, Entry> entries_;
};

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
  IpTable ips;
  Hub hub;
  net::thread_pool verifiers;
  net::thread_pool readers;

  Shared(const Settings& s, Store& st, const Site& si, const Api& a)
      : settings(s), store(st), site(si), api(a), ips(s.limits), verifiers(2), readers(2) {}
};

void broadcast(Shared& shared, const std::shared_ptr<const Event>& event);

class WsSession : public std::enable_shared_from_this<WsSession> {
 public:
  WsSession(tcp::socket&& socket, Shared& shared, IpSlot slot)
      : ws_(std::move(socket)), shared_(shared), slot_(std::move(slot)) {}

  ~WsSession() {
    if (!authedKey_.empty()) shared_.hub.remove(authedKey_, this);
  }

  void run(http::request<http::string_body> req) {
    const auto& settings = shared_.settings;
    expected_ =
        expectedRelayAddress(settings.publicRelay, std::string(req[http::field::host]),
                             std::string(req["X-Forwarded-Host"]), std::string(req.target()));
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
      } else {
        sub.held.push_back(event);
      }
    }
  }

  net::any_io_executor executor() { return ws_.get_executor(); }

 private:
  struct Subscription {
    std::shared_ptr<const std::vector<Filter>> filters;
    uint64_t generation = 0;
    bool live = false;
    // Live events that arrive while the stored ones are being read; sent after EOSE.
    std::vector<std::shared_ptr<const Event>> held;
  };

  void onAccept(beast::error_code ec) {
    if (ec) return;
    send(authMessage(challenge_));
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
      close();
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
        subs_.erase(msg.subId);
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
        // Subscriptions were opened for the previous key; they must not carry over.
        self->subs_.clear();
        self->authedKey_ = event->pubkey;
        self->shared_.hub.add(self->authedKey_, self);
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
      send(okMessage(event->id, false, "rate-limited: too many events, slow down"));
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
    if (authedKey_.empty()) {
      send(closedMessage(subId, "auth-required: authenticate before subscribing"));
      return;
    }
    if (!shared_.ips.takeReq(slot_.ip())) {
      send(closedMessage(subId, "rate-limited: too many subscriptions opened, slow down"));
      return;
    }
    if (!subs_.count(subId) && subs_.size() >= limits.maxSubscriptions) {
      send(closedMessage(subId, "blocked: too many open subscriptions (at most " +
                                    std::to_string(limits.maxSubscriptions) + ")"));
      return;
    }
    auto shared = std::make_shared<const std::vector<Filter>>(std::move(filters));
    Subscription& sub = subs_[subId];
    sub = Subscription{shared, ++generation_, false, {}};
    uint64_t generation = sub.generation;
    ++inFlight_;
    net::post(shared_.readers, [self = shared_from_this(), subId, shared, generation,
                                viewer = authedKey_] {
      auto rows =
          std::make_shared<std::vector<std::string>>(self->shared_.store.query(*shared, viewer));
      net::post(self->executor(), [self, subId, generation, rows] {
        --self->inFlight_;
        self->finishReq(subId, generation, *rows);
        self->doRead();
      });
    });
  }

  void finishReq(const std::string& subId, uint64_t generation, std::vector<std::string>& rows) {
    auto it = subs_.find(subId);
    if (closed_ || it == subs_.end() || it->second.generation != generation) return;
    Subscription& sub = it->second;
    // The raw text of a stored event starts with {"id":" and the 64-digit id.
    std::unordered_set<std::string> stored;
    for (auto& raw : rows) {
      if (!sub.held.empty() && raw.size() > 71) stored.insert(raw.substr(7, 64));
      send(eventMessage(subId, raw));
    }
    send(eoseMessage(subId));
    for (const auto& event : sub.held) {
      if (!stored.count(event->id)) send(eventMessage(subId, event->raw));
    }
    sub.held.clear();
    sub.live = true;
  }

  void send(std::string text) {
    if (closed_) return;
    size_t limit = shared_.settings.limits.maxQueuedBytesPerConnection;
    if (queuedBytes_ + text.size() > limit) {
      // A client that does not read its messages is dropped rather than buffered without end.
      close();
      beast::error_code ignored;
      beast::get_lowest_layer(ws_).socket().close(ignored);
      return;
    }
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
    writing_ = false;
    if (ec) {
      close();
      return;
    }
    queuedBytes_ -= outbox_.front().size();
    outbox_.pop_front();
    if (!outbox_.empty() && !closed_) {
      doWrite();
    } else if (corked_) {
      setCork(false);
    }
  }

  void close() {
    if (closed_) return;
    closed_ = true;
    subs_.clear();
    outbox_.clear();
    queuedBytes_ = 0;
    if (!authedKey_.empty()) shared_.hub.remove(authedKey_, this);
    authedKey_.clear();
  }

  websocket::stream<beast::tcp_stream> ws_;
  Shared& shared_;
  IpSlot slot_;
  beast::flat_buffer buffer_;
  std::string challenge_ = randomChallenge();
  std::optional<RelayAddress> expected_;
  std::string authedKey_;
  std::map<std::string, Subscription> subs_;
  uint64_t generation_ = 0;
  std::deque<std::string> outbox_;
  size_t queuedBytes_ = 0;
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
    respond(req, path);
  }

  void respond(const http::request<http::string_body>& req, const std::string& path) {
    auto res = std::make_shared<http::response<http::string_body>>();
    res->version(req.version());
    res->keep_alive(req.keep_alive());
    HttpReply reply = answer(req, path);
    res->result(static_cast<http::status>(reply.status));
    res->set(http::field::content_type, reply.contentType);
    for (const auto& [name, value] : shared_.site.headersFor(path)) res->set(name, value);
    for (const auto& [name, value] : reply.headers) res->set(name, value);
    res->body() = std::move(reply.body);
    res->prepare_payload();
    if (req.method() == http::verb::head) res->body().clear();
    http::async_write(stream_, *res,
                      [self = shared_from_this(), res](beast::error_code ec, std::size_t) {
                        if (ec || !res->keep_alive()) {
                          beast::error_code ignored;
                          self->stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
                          return;
                        }
                        self->doRead();
                      });
  }

  HttpReply answer(const http::request<http::string_body>& req, const std::string& path) {
    HttpRequestInfo info{std::string(req.method_string()), std::string(req.target()),
                         std::string(req[http::field::authorization]),
                         std::string(req[http::field::content_type]), req.body()};
    if (auto reply = shared_.api.handle(info)) return *reply;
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
};

}  // namespace

struct RelayServer::Impl {
  const Settings& settings;
  std::unique_ptr<net::io_context> ioc = std::make_unique<net::io_context>();
  std::unique_ptr<Shared> shared;
  // Both belong to `ioc` and must go before it does.
  std::optional<tcp::acceptor> acceptor{std::in_place, *ioc};
  std::optional<net::signal_set> signals{std::in_place, *ioc, SIGINT, SIGTERM};

  Impl(const Settings& s, Store& store, const Site& site, const Api& api)
      : settings(s), shared(std::make_unique<Shared>(s, store, site, api)) {}

  ~Impl() {
    shared->verifiers.join();
    shared->readers.join();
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

RelayServer::RelayServer(const Settings& settings, Store& store, const Site& site, const Api& api)
    : impl_(std::make_unique<Impl>(settings, store, site, api)) {}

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
}

void RelayServer::stop() {
  net::post(*impl_->ioc, [this] {
    beast::error_code ignored;
    impl_->acceptor->close(ignored);
    impl_->ioc->stop();
  });
}

}  // namespace pairloom
