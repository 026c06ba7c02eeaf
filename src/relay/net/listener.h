// Accepts connections on the service's one port and reads their HTTP requests: a WebSocket
// upgrade on /relay becomes a WsSession, everything else is answered by answerHttp.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <memory>
#include <string>

#include "net/accept_backoff.h"
#include "net/spare_descriptors.h"
#include "shared_state.h"
#include "status.h"

namespace pairloom {

class Listener : public std::enable_shared_from_this<Listener> {
 public:
  Listener(boost::asio::io_context& ioc, SharedState& shared);

  // Binds and listens.
  Status listen(const std::string& host, uint16_t port);
  uint16_t port() const;
  // Accepts until stop(). Call on the io_context's threads or before they run.
  void run();
  // Stops accepting; connections already open carry on.
  void stop();

 private:
  void accept();
  void onAccept(boost::system::error_code ec, boost::asio::ip::tcp::socket socket);

  boost::asio::io_context& ioc_;
  SharedState& shared_;
  boost::asio::ip::tcp::acceptor acceptor_;
  boost::asio::steady_timer retry_;
  AcceptBackoff backoff_;
  SpareDescriptors spares_;
  bool stopped_ = false;
};

}  // namespace pairloom
