#include "net/session.h"

#include <algorithm>
#include <boost/asio.hpp>
#include <chrono>
#include <optional>

#include "hex.h"
#include "unix_time.h"

namespace pairloom {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace net = boost::asio;

}  // namespace

WsSession::WsSession(net::ip::tcp::socket&& socket, SharedState& shared, ConnectionSlot slot,
                     std::string challenge)
    : ws_(std::move(socket)),
      authTimer_(ws_.get_executor()),
      stallTimer_(ws_.get_executor()),
      negTimer_(ws_.get_executor()),
      shared_(shared),
      slot_(std::move(slot)),
      challenge_(std::move(challenge)),
      outbox_(shared.settings.limits, shared.replayBudget, shared.liveBudget) {}

WsSession::~WsSession() {
  if (!authedKey_.empty()) shared_.hub.remove(authedKey_, this);
  for (const auto& [id, neg] : negSessions_) shared_.negItems -= neg.heldItems;
  std::lock_guard lock(shared_.sessionsMutex);
  shared_.sessions.erase(this);
}

void WsSession::run(http::request<http::string_body> request) {
  {
    std::lock_guard lock(shared_.sessionsMutex);
    shared_.sessions[this] = shared_from_this();
  }
  const Limits& limits = shared_.settings.limits;
  websocket::stream_base::timeout timeout{};
  timeout.handshake_timeout = std::chrono::seconds(limits.handshakeTimeoutSeconds);
  timeout.idle_timeout = std::chrono::seconds(limits.idleTimeoutSeconds);
  // Pings keep a quiet but live client connected; a dead peer misses them and is dropped.
  timeout.keep_alive_pings = true;
  ws_.set_option(timeout);
  ws_.read_message_max(limits.maxMessageBytes);
  ws_.auto_fragment(false);
  // Chosen, on another connection's thread, to make room in the live budget: it ends on its own
  // strand. Weakly held, as the budget may choose it while it is going anyway.
  outbox_.onEvicted([weak = weak_from_this()] {
    if (auto self = weak.lock()) net::post(self->ws_.get_executor(), [self] { self->drop(); });
  });
  ws_.async_accept(request, beast::bind_front_handler(&WsSession::onAccept, shared_from_this()));
}

void WsSession::shutdown() {
  net::post(ws_.get_executor(), [self = shared_from_this()] {
    self->stopping_ = true;
    self->closeIfDone();
  });
}

void WsSession::deliver(const std::shared_ptr<const Event>& event,
                        std::vector<SubscriptionRef> matches) {
  hand({event, std::move(matches), {}});
}

void WsSession::hand(Incoming item) {
  bool first = false;
  {
    std::lock_guard lock(incomingMutex_);
    first = incoming_.empty();
    incoming_.push_back(std::move(item));
  }
  // Under ingest a commit answers dozens of one connection's events at once; they take one
  // wake-up of the strand rather than one each.
  if (first) net::post(ws_.get_executor(), [self = shared_from_this()] { self->takeIncoming(); });
}

void WsSession::takeIncoming() {
  {
    std::lock_guard lock(incomingMutex_);
    taking_.swap(incoming_);
  }
  bool answered = false;
  for (Incoming& item : taking_) {
    if (!item.event) {
      --inFlight_;
      answered = true;
      send(std::move(item.ok));
      continue;
    }
    if (closed_) continue;
    for (const auto& ref : item.matches) {
      if (!outbox_.deliver(ref.subId, ref.generation, item.event)) {
        // A client that does not read its messages is dropped rather than buffered without end.
        drop();
        break;
      }
    }
  }
  taking_.clear();
  flush();
  watchStall();
  if (answered) doRead();
  closeIfDone();
}

void WsSession::onAccept(beast::error_code ec) {
  if (ec) return;
  accepted_ = true;
  send(authMessage(challenge_));
  int authTimeout = shared_.settings.limits.authTimeoutSeconds;
  if (authTimeout > 0) {
    authTimer_.expires_after(std::chrono::seconds(authTimeout));
    authTimer_.async_wait([self = shared_from_this()](beast::error_code timerError) {
      if (!timerError && self->authedKey_.empty()) self->drop();
    });
  }
  doRead();
  closeIfDone();
}

void WsSession::doRead() {
  // While shutting down no new frame is taken; once the close is sent, frames are read only to
  // reach the client's answer to it.
  if (closed_ || reading_ || (stopping_ && !closing_)) return;
  // Back-pressure: a client with many events in verification or storage waits to be read.
  if (inFlight_ >= shared_.settings.limits.maxInFlightPerConnection) return;
  reading_ = true;
  ws_.async_read(buffer_, beast::bind_front_handler(&WsSession::onRead, shared_from_this()));
}

void WsSession::onRead(beast::error_code ec, std::size_t) {
  reading_ = false;
  if (ec) {
    drop();
    return;
  }
  // Once the close is under way no answer could be sent any more.
  if (closing_) {
    buffer_.consume(buffer_.size());
    doRead();
    return;
  }
  if (!ws_.got_text()) {
    buffer_.consume(buffer_.size());
    send(noticeMessage(Refusal{Why::kBinaryFrame}.message()));
  } else {
    // The flat buffer holds the frame in one piece: parse it in place.
    auto data = buffer_.data();
    handleFrame(std::string_view(static_cast<const char*>(data.data()), data.size()));
    buffer_.consume(buffer_.size());
  }
  // A large frame leaves a large buffer behind; idle connections should stay small.
  if (buffer_.capacity() > 16 * 1024) buffer_.shrink_to_fit();
  doRead();
  closeIfDone();
}

void WsSession::handleFrame(std::string_view text) {
  ParsedFrame parsed = parseClientFrame(text, shared_.settings.limits);
  if (!parsed.message) {
    send(parsed.reply);
    // A refused REQ ends the subscription it would have replaced.
    if (!parsed.refusedSubId.empty()) endSub(parsed.refusedSubId);
    if (!parsed.refusedNegId.empty()) endNeg(parsed.refusedNegId);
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
    case MessageType::kNegOpen:
      onNegOpen(msg.subId, std::move(msg.filters.front()), std::move(msg.negMessage));
      break;
    case MessageType::kNegMsg:
      onNegMsg(msg.subId, std::move(msg.negMessage));
      break;
    case MessageType::kNegClose:
      endNeg(msg.subId);
      break;
  }
}

void WsSession::onAuth(std::shared_ptr<const Event> event) {
  auto refuse = [&](Refusal refusal) { send(okMessage(event->id, false, refusal.message())); };
  if (!shared_.ips.takeAuth(slot_.address())) return refuse({Why::kAuthRate});
  // Everything that costs nothing comes before the signature check.
  if (auto refusal = checkAuthEvent(*event, challenge_, shared_.relayAddresses, nowSeconds(),
                                    shared_.settings.limits)) {
    return refuse(*refusal);
  }
  ++inFlight_;
  net::post(shared_.authVerifiers, [self = shared_from_this(), event] {
    bool valid = verifyEvent(*event);
    net::post(self->ws_.get_executor(), [self, event, valid] {
      --self->inFlight_;
      if (self->closed_) return;
      if (!valid) {
        self->send(okMessage(event->id, false, Refusal{Why::kBadSignature}.message()));
      } else if (self->authedKey_ != event->pubkey) {
        if (!self->authedKey_.empty()) self->shared_.hub.remove(self->authedKey_, self.get());
        // Subscriptions were opened for the previous key; they end, and the client hears so
        // before the OK, after which it subscribes again.
        for (const auto& id : self->outbox_.subIds()) {
          self->send(closedMessage(id, Refusal{Why::kOtherLogin}.message()));
          self->endSub(id);
          if (self->closed_) return;
        }
        while (!self->negSessions_.empty()) {
          std::string id = self->negSessions_.begin()->first;
          self->send(negErrMessage(id, Refusal{Why::kNegNoSession}.message()));
          self->endNeg(id);
          if (self->closed_) return;
        }
        self->authedKey_ = event->pubkey;
        self->shared_.hub.add(self->authedKey_, self);
        self->authTimer_.cancel();
        self->shared_.store.noteIdentity(event->pubkey);
        self->send(okMessage(event->id, true, ""));
      } else {
        self->send(okMessage(event->id, true, ""));
      }
      self->doRead();
      self->closeIfDone();
    });
  });
}

void WsSession::onEvent(std::shared_ptr<const Event> event) {
  auto refuse = [&](Refusal refusal) { send(okMessage(event->id, false, refusal.message())); };
  if (authedKey_.empty()) return refuse({Why::kNotAuthenticated});
  if (!shared_.ips.takeEvent(slot_.address())) return refuse({Why::kEventRate});
  if (auto refusal =
          checkPublish(*event, authedKey_, nowSeconds(), shared_.settings.limits)) {
    return refuse(*refusal);
  }
  // Counted until the OK is queued: shutdown waits for it.
  ++inFlight_;
  net::post(shared_.verifiers, [self = shared_from_this(), event] {
    if (!verifyEvent(*event)) {
      net::post(self->ws_.get_executor(), [self, event] {
        --self->inFlight_;
        self->send(okMessage(event->id, false, Refusal{Why::kBadSignature}.message()));
        self->doRead();
        self->closeIfDone();
      });
      return;
    }
    SharedState& shared = self->shared_;
    shared.store.save(event, [self, event, &shared](const Store::SaveResult& result) {
      // On the writer thread, after the commit. Matching runs on the fan-out thread, never on
      // the writer or the network threads; the author's OK follows the live delivery there.
      bool accepted =
          result.outcome == Store::Outcome::kStored || result.outcome == Store::Outcome::kDuplicate;
      if (result.outcome == Store::Outcome::kStored) {
        shared.fanout.push(event, [self, event] {
          self->hand({nullptr, {}, okMessage(event->id, true, "")});
        });
      } else {
        self->hand({nullptr, {}, okMessage(event->id, accepted, result.message())});
      }
    });
  });
}

size_t WsSession::filterValues() const {
  size_t count = 0;
  for (const auto& [id, filters] : filters_) count += filterValueCount(*filters);
  return count;
}

size_t WsSession::searchFilters() const {
  size_t count = 0;
  for (const auto& [id, filters] : filters_) count += searchFilterCount(*filters);
  return count;
}

void WsSession::onReq(const std::string& subId, std::vector<Filter> filters) {
  const Limits& limits = shared_.settings.limits;
  auto refuse = [&](Refusal refusal) {
    send(closedMessage(subId, refusal.message()));
    endSub(subId);
  };
  if (authedKey_.empty()) return refuse({Why::kNotAuthenticated});
  if (!shared_.ips.takeReq(slot_.address())) return refuse({Why::kReqRate});
  if (!outbox_.isOpen(subId) && outbox_.subIds().size() >= limits.maxSubscriptions) {
    return refuse({Why::kTooManySubscriptions, std::to_string(limits.maxSubscriptions)});
  }
  // The subscription this one replaces gives back what it holds first.
  endSub(subId);
  if (searchFilters() + searchFilterCount(filters) > limits.maxSearchFiltersPerConnection) {
    return refuse({Why::kTooManySearches, std::to_string(limits.maxSearchFiltersPerConnection)});
  }
  if (filterValues() + filterValueCount(filters) > limits.maxFilterValuesPerConnection) {
    return refuse({Why::kTooManyFilterValues, std::to_string(limits.maxFilterValuesPerConnection)});
  }
  // Live matching is behind: a new subscription would only add to it.
  if (shared_.fanout.backlog() > limits.maxFanoutBacklog) return refuse({Why::kRelayBusy});
  // Nothing to read (every filter has limit 0 or can match nothing): the EOSE goes out at once
  // and the subscription is live, rather than waiting, its live events held back, behind other
  // connections' queries for a query that would find nothing.
  bool reads = std::any_of(filters.begin(), filters.end(),
                           [](const Filter& f) { return f.limit > 0 && f.canMatch(); });
  if (!reads) {
    auto shared = std::make_shared<const std::vector<Filter>>(std::move(filters));
    uint64_t generation = ++generation_;
    outbox_.open(subId, generation);
    filters_[subId] = shared;
    shared_.hub.subscribe(this, {subId, generation}, shared);
    Store::QueryResult nothing;
    finishReq(subId, generation, nothing);
    return;
  }
  size_t budget = outbox_.replayRoom();
  if (budget < limits.maxEventBytes) return refuse({Why::kReplayBacklog});
  auto shared = std::make_shared<const std::vector<Filter>>(std::move(filters));
  uint64_t generation = ++generation_;
  outbox_.open(subId, generation);
  filters_[subId] = shared;
  shared_.hub.subscribe(this, {subId, generation}, shared);
  // Held for the query until its rows are counted, so that REQs running side by side stay
  // within the connection's share together.
  outbox_.reserve(budget);
  ++inFlight_;
  net::post(shared_.readers, [self = shared_from_this(), subId, shared, generation, budget,
                              viewer = authedKey_] {
    auto result =
        std::make_shared<Store::QueryResult>(self->shared_.store.query(*shared, viewer, budget));
    net::post(self->ws_.get_executor(), [self, subId, generation, budget, result] {
      --self->inFlight_;
      self->outbox_.unreserve(budget);
      self->finishReq(subId, generation, *result);
      self->doRead();
      self->closeIfDone();
    });
  });
}

void WsSession::finishReq(const std::string& subId, uint64_t generation,
                          Store::QueryResult& result) {
  if (closed_) return;
  if (result.failed) {
    send(closedMessage(subId, Refusal{Why::kReadFailed}.message()));
    endSub(subId);
    return;
  }
  if (!outbox_.replay(subId, generation, std::move(result.events), result.bytes)) {
    send(closedMessage(subId, Refusal{Why::kRelayBusy}.message()));
    endSub(subId);
    return;
  }
  flush();
  watchStall();
}

void WsSession::endSub(const std::string& subId) {
  outbox_.close(subId);
  if (filters_.erase(subId)) shared_.hub.unsubscribe(this, subId);
}

// What the reader threads hand back for one reconciliation message.
struct WsSession::NegOutcome {
  std::optional<Refusal> refusal;
  std::string reply;
  // Set by the NEG-OPEN: the items the session answers from from then on.
  std::shared_ptr<const std::vector<negentropy::Item>> items;
};

std::optional<Refusal> WsSession::negRefusal() {
  if (authedKey_.empty()) return Refusal{Why::kNotAuthenticated};
  if (!shared_.ips.takeReq(slot_.address())) return Refusal{Why::kReqRate};
  return std::nullopt;
}

void WsSession::refuseNeg(const std::string& subId, const Refusal& refusal) {
  send(negErrMessage(subId, refusal.message()));
  endNeg(subId);
}

template <typename Answer>
void WsSession::answerNeg(const std::string& subId, NegSession& session, Answer answer) {
  session.busy = true;
  session.lastMessage = std::chrono::steady_clock::now();
  ++inFlight_;
  net::post(shared_.readers, [self = shared_from_this(), subId, generation = session.generation,
                              answer = std::move(answer)] {
    auto outcome = std::make_shared<NegOutcome>();
    answer(*self, *outcome);
    net::post(self->ws_.get_executor(), [self, subId, generation, outcome] {
      --self->inFlight_;
      self->finishNeg(subId, generation, *outcome);
      self->doRead();
      self->closeIfDone();
    });
  });
}

void WsSession::onNegOpen(const std::string& subId, Filter filter, std::string message) {
  const Limits& limits = shared_.settings.limits;
  if (auto refusal = negRefusal()) return refuseNeg(subId, *refusal);
  // A session open under this id is closed first.
  endNeg(subId);
  if (negSessions_.size() >= limits.maxNegSessions) {
    return refuseNeg(subId, {Why::kNegTooManySessions, std::to_string(limits.maxNegSessions)});
  }
  // Held from now on for as many items as the query may bring; the answer gives back the rest.
  size_t held = std::min(static_cast<size_t>(std::max<int64_t>(filter.limit, 0)),
                         limits.maxNegItems + 1);
  if (shared_.negItems.fetch_add(held) + held > limits.maxNegItemsTotal) {
    shared_.negItems -= held;
    return refuseNeg(subId, {Why::kRelayBusy});
  }
  NegSession& session = negSessions_[subId];
  session.generation = ++negGeneration_;
  session.heldItems = held;
  auto answer = [filter = std::move(filter), message = std::move(message), viewer = authedKey_](
                    WsSession& self, NegOutcome& outcome) {
    const Limits& limits = self.shared_.settings.limits;
    Store::ItemsResult rows = self.shared_.store.queryItems(filter, viewer);
    if (rows.failed) {
      outcome.refusal = Refusal{Why::kReadFailed};
    } else if (rows.items.size() > limits.maxNegItems) {
      outcome.refusal = Refusal{Why::kNegTooManyItems, std::to_string(limits.maxNegItems)};
    } else {
      auto items = std::make_shared<std::vector<negentropy::Item>>();
      items->reserve(rows.items.size());
      for (const auto& [createdAt, id] : rows.items) {
        negentropy::Item item;
        // Times before 1970 have no place in the protocol's unsigned order; none are stored.
        if (createdAt < 0 || !fromLowerHex(id, item.id.data(), item.id.size())) continue;
        item.timestamp = static_cast<uint64_t>(createdAt);
        items->push_back(item);
      }
      negentropy::seal(*items);
      negentropy::Reconciler responder(*items, false, limits.maxNegMessageBytes);
      if (auto reply = responder.reconcile(message)) {
        outcome.reply = std::move(*reply);
        outcome.items = std::move(items);
      } else {
        outcome.refusal = Refusal{Why::kNegMessage, reply.error().message()};
      }
    }
  };
  answerNeg(subId, session, std::move(answer));
}

void WsSession::onNegMsg(const std::string& subId, std::string message) {
  if (auto refusal = negRefusal()) return refuseNeg(subId, *refusal);
  auto it = negSessions_.find(subId);
  if (it == negSessions_.end()) return refuseNeg(subId, {Why::kNegNoSession});
  // The two sides take turns: a message before the relay's answer is not the protocol's.
  if (it->second.busy) return refuseNeg(subId, {Why::kNegMessage, "out of turn"});
  auto answer = [items = it->second.items, message = std::move(message)](WsSession& self,
                                                                         NegOutcome& outcome) {
    negentropy::Reconciler responder(*items, false,
                                     self.shared_.settings.limits.maxNegMessageBytes);
    if (auto reply = responder.reconcile(message)) {
      outcome.reply = std::move(*reply);
    } else {
      outcome.refusal = Refusal{Why::kNegMessage, reply.error().message()};
    }
  };
  answerNeg(subId, it->second, std::move(answer));
}

void WsSession::finishNeg(const std::string& subId, uint64_t generation, NegOutcome& outcome) {
  if (closed_) return;
  auto it = negSessions_.find(subId);
  // Closed or replaced meanwhile: the answer belongs to no session any more.
  if (it == negSessions_.end() || it->second.generation != generation) return;
  if (outcome.refusal) {
    send(negErrMessage(subId, outcome.refusal->message()));
    endNeg(subId);
    return;
  }
  NegSession& session = it->second;
  if (outcome.items) {
    shared_.negItems -= session.heldItems - std::min(session.heldItems, outcome.items->size());
    session.heldItems = std::min(session.heldItems, outcome.items->size());
    session.items = std::move(outcome.items);
  }
  session.busy = false;
  session.lastMessage = std::chrono::steady_clock::now();
  send(negMsgMessage(subId, outcome.reply));
  watchNegIdle();
}

void WsSession::endNeg(const std::string& subId) {
  auto it = negSessions_.find(subId);
  if (it == negSessions_.end()) return;
  shared_.negItems -= it->second.heldItems;
  negSessions_.erase(it);
}

void WsSession::watchNegIdle() {
  int idle = shared_.settings.limits.negIdleSeconds;
  if (negWatching_ || closed_ || idle <= 0 || negSessions_.empty()) return;
  negWatching_ = true;
  // Checked four times per idle period: a session ends at most a quarter late.
  negTimer_.expires_after(std::chrono::milliseconds(idle * 250));
  negTimer_.async_wait([self = shared_from_this(), idle](beast::error_code ec) {
    self->negWatching_ = false;
    if (ec || self->closed_) return;
    auto now = std::chrono::steady_clock::now();
    std::vector<std::string> idleIds;
    for (const auto& [id, session] : self->negSessions_) {
      if (!session.busy && now - session.lastMessage >= std::chrono::seconds(idle)) {
        idleIds.push_back(id);
      }
    }
    for (const auto& id : idleIds) {
      self->send(negErrMessage(id, Refusal{Why::kNegIdle}.message()));
      self->endNeg(id);
      if (self->closed_) return;
    }
    self->watchNegIdle();
  });
}

void WsSession::send(std::string text) {
  if (closed_) return;
  if (!outbox_.send(std::move(text))) {
    // A client that does not read its messages is dropped rather than buffered without end.
    drop();
    return;
  }
  flush();
}

void WsSession::flush() {
  if (closed_ || closing_ || writing_ || outbox_.empty()) return;
  writing_ = true;
  ws_.text(true);
  // A run of messages (a replay, a burst of OKs, live events) leaves in one send, framed by the
  // layer up to its bound, so a long queue does not drain one message per turn of the executor.
  size_t queued = outbox_.queuedMessages();
  size_t framed = 0;
  while (framed + 1 < queued && ws_.next_layer().holdTextFrame(outbox_.at(framed))) ++framed;
  writingMessages_ = framed + 1;
  const std::string& text = outbox_.at(framed);
  if (framed + 1 < queued) ws_.next_layer().holdNext(text.data());
  ws_.async_write(net::buffer(text),
                  beast::bind_front_handler(&WsSession::onWrite, shared_from_this()));
}

void WsSession::onWrite(beast::error_code ec, std::size_t) {
  // The message just written stays at the front until here: the write reads from it.
  writing_ = false;
  if (ec || closed_) {
    drop();
    outbox_.clear();
    return;
  }
  for (size_t i = 0; i < writingMessages_; ++i) outbox_.written();
  if (outbox_.empty()) {
    closeIfDone();
    return;
  }
  flush();
}

// A replay parked for a client that reads nothing, or live events it leaves waiting, hold their
// share of a shared budget; past a stall limit the connection ends and gives it back.
void WsSession::watchStall() {
  const Limits& limits = shared_.settings.limits;
  int replayStall = limits.replayStallSeconds, liveStall = limits.liveStallSeconds;
  int stall = replayStall <= 0 ? liveStall
              : liveStall <= 0 ? replayStall
                               : std::min(replayStall, liveStall);
  if (watching_ || closed_ || stall <= 0 || !outbox_.owing()) return;
  watching_ = true;
  stallTimer_.expires_after(std::chrono::milliseconds(stall * 250));
  stallTimer_.async_wait([self = shared_from_this()](beast::error_code ec) {
    self->watching_ = false;
    if (ec || self->closed_) return;
    if (self->outbox_.stalled(Outbox::Clock::now())) {
      self->drop();
      return;
    }
    self->watchStall();
  });
}

// While shutting down: once nothing is in flight and everything queued is written, the
// WebSocket closes properly, so the client reads every OK before the end.
void WsSession::closeIfDone() {
  if (!stopping_ || !accepted_ || closing_ || closed_ || inFlight_ > 0 || writing_ || !outbox_.empty()) return;
  closing_ = true;
  ws_.async_close(websocket::close_code::going_away,
                  [self = shared_from_this()](beast::error_code) { self->drop(); });
}

// Ends the connection. Only marks it and shuts the socket: the caller may be iterating the
// subscriptions, and a write still running reads the queue's front; both are released once
// nothing uses them.
void WsSession::drop() {
  if (closed_) return;
  closed_ = true;
  if (!authedKey_.empty()) shared_.hub.remove(authedKey_, this);
  authedKey_.clear();
  authTimer_.cancel();
  stallTimer_.cancel();
  negTimer_.cancel();
  for (const auto& [id, neg] : negSessions_) shared_.negItems -= neg.heldItems;
  negSessions_.clear();
  beast::error_code ignored;
  beast::get_lowest_layer(ws_).socket().close(ignored);
  if (!writing_) outbox_.clear();
  filters_.clear();
}

}  // namespace pairloom
