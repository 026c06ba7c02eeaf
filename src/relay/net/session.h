// net/: the network layer: listener, WebSocket session, batching stream, accept back-off,
// per-address table, spare descriptors and outbox. Uses live/, store/ and nostr/, and reaches the
// HTTP endpoints through shared_state.h. The only folder with Beast code.
//
// One WebSocket connection of the relay: reads client frames on its own strand, runs signature
// checks and queries on the worker pools, and writes what its Outbox holds, one message at a
// time, through a layer that sends a run of them in one go.
#pragma once

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "live/hub.h"
#include "net/batching_stream.h"
#include "net/ip_table.h"
#include "net/outbox.h"
#include "nostr/negentropy.h"
#include "nostr/refusal.h"
#include "shared_state.h"

namespace pairloom {

class WsSession : public Subscriber, public std::enable_shared_from_this<WsSession> {
 public:
  // `challenge` is this connection's fresh AUTH challenge.
  WsSession(boost::asio::ip::tcp::socket&& socket, SharedState& shared, ConnectionSlot slot,
            std::string challenge);
  ~WsSession() override;

  // Completes the upgrade that `request` asked for and starts serving.
  void run(boost::beast::http::request<boost::beast::http::string_body> request);

  // From any thread: takes no new frames, lets what is in flight be answered and written, then
  // closes the WebSocket.
  void shutdown();

  // Subscriber: hands live events to the strand.
  void deliver(const std::shared_ptr<const Event>& event,
               std::vector<SubscriptionRef> matches) override;

 private:
  void onAccept(boost::beast::error_code ec);
  void doRead();
  void onRead(boost::beast::error_code ec, std::size_t bytes);
  void handleFrame(std::string_view text);
  void onAuth(std::shared_ptr<const Event> event);
  void onEvent(std::shared_ptr<const Event> event);
  void onReq(const std::string& subId, std::vector<Filter> filters);
  void finishReq(const std::string& subId, uint64_t generation, Store::QueryResult& result);
  void endSub(const std::string& subId);
  // Set reconciliation (NIP-77): the relay answers as the responder, over the (created_at, id)
  // of the events the filter selects that this key may read, read once at NEG-OPEN.
  struct NegOutcome;
  struct NegSession;
  void onNegOpen(const std::string& subId, Filter filter, std::string message);
  void onNegMsg(const std::string& subId, std::string message);
  // Why this key may not send a NEG-OPEN or NEG-MSG now, if so; counts it as a REQ of the
  // address.
  std::optional<Refusal> negRefusal();
  void refuseNeg(const std::string& subId, const Refusal& refusal);
  // Takes the session's turn and makes `answer(self, outcome)` on the reader threads; the outcome
  // comes back to finishNeg.
  template <typename Answer>
  void answerNeg(const std::string& subId, NegSession& session, Answer answer);
  void finishNeg(const std::string& subId, uint64_t generation, NegOutcome& outcome);
  void endNeg(const std::string& subId);
  // Ends the reconciliations whose client has been silent past the idle limit.
  void watchNegIdle();
  void send(std::string text);
  void flush();
  void onWrite(boost::beast::error_code ec, std::size_t bytes);
  // What other threads hand this connection (live events and the OKs of stored events), in
  // the order they came: one post to the strand takes everything queued meanwhile.
  struct Incoming {
    std::shared_ptr<const Event> event;  // a live event for `matches`; else `ok` is an answer
    std::vector<SubscriptionRef> matches;
    std::string ok;
  };
  void hand(Incoming item);
  void takeIncoming();
  // Watches what the connection owes (a replay, queued live events) and ends it when the client
  // stops reading.
  void watchStall();
  void closeIfDone();
  void drop();
  size_t searchFilters() const;
  size_t filterValues() const;

  boost::beast::websocket::stream<BatchingStream> ws_;
  boost::asio::steady_timer authTimer_;
  boost::asio::steady_timer stallTimer_;
  boost::asio::steady_timer negTimer_;
  SharedState& shared_;
  ConnectionSlot slot_;
  boost::beast::flat_buffer buffer_;
  std::string challenge_;
  std::string authedKey_;
  Outbox outbox_;
  // The filters of each open subscription, for the search cap.
  std::map<std::string, std::shared_ptr<const std::vector<Filter>>> filters_;
  struct NegSession {
    std::shared_ptr<const std::vector<negentropy::Item>> items;
    uint64_t generation = 0;
    size_t heldItems = 0;  // counted in SharedState::negItems
    bool busy = false;     // a query or an answer is being made on the reader threads
    std::chrono::steady_clock::time_point lastMessage;
  };
  std::map<std::string, NegSession> negSessions_;
  uint64_t negGeneration_ = 0;
  bool negWatching_ = false;
  std::mutex incomingMutex_;
  std::vector<Incoming> incoming_;
  std::vector<Incoming> taking_;
  uint64_t generation_ = 0;
  size_t inFlight_ = 0;
  bool writing_ = false;
  // How many queued messages the write under way carries (the layer framed all but the last).
  size_t writingMessages_ = 0;
  bool reading_ = false;
  bool watching_ = false;
  bool accepted_ = false;
  bool stopping_ = false;
  bool closing_ = false;
  bool closed_ = false;
};

}  // namespace pairloom
