#include "net/listener.h"

#include <fcntl.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <iostream>
#include <optional>

#include "net/session.h"

namespace pairloom {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace net = boost::asio;
using tcp = net::ip::tcp;

std::string requestPath(std::string_view target) {
  return std::string(target.substr(0, target.find_first_of("?#")));
}

// Counts an HTTP answer from the moment it is promised until it has been written.
class ReplyDue {
 public:
  explicit ReplyDue(std::atomic<int>& due) : due_(due) { ++due_; }
  ~ReplyDue() { --due_; }
  ReplyDue(const ReplyDue&) = delete;
  ReplyDue& operator=(const ReplyDue&) = delete;

 private:
  std::atomic<int>& due_;
};

// A file on its way to one client: its descriptor, the part still to send, the chunk in flight,
// and the download slot of its address when it is large enough to count.
struct FileSend {
  explicit FileSend(SharedState& s) : shared(s) {}
  ~FileSend() {
    if (fd >= 0) ::close(fd);
    if (!slotAddress.empty()) shared.downloads.give(slotAddress);
  }
  FileSend(const FileSend&) = delete;
  FileSend& operator=(const FileSend&) = delete;

  SharedState& shared;
  std::filesystem::path path;
  int fd = -1;
  uint64_t left = 0;
  bool keepAlive = false;
  std::string slotAddress;
  std::vector<char> chunk;
};

// Files larger than this count against the per-address download cap; a page and its scripts
// are smaller and load side by side.
constexpr uintmax_t kLargeFile = 1024 * 1024;
// One read and one write at a time: a client that does not read holds this much, whatever the
// file's size.
constexpr size_t kFileChunk = 64 * 1024;

class HttpSession : public std::enable_shared_from_this<HttpSession> {
 public:
  HttpSession(tcp::socket&& socket, SharedState& shared, ConnectionSlot slot, std::string peer)
      : stream_(std::move(socket)),
        shared_(shared),
        slot_(std::move(slot)),
        peer_(std::move(peer)) {}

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

  void close() {
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
  }

  void onRead(beast::error_code ec, std::size_t) {
    if (ec == http::error::body_limit) return refuseLargeBody();
    if (ec) return close();
    http::request<http::string_body> req = parser_->release();
    // Behind a trusted proxy the person is the address it names, and the limits count that.
    std::string client = clientAddress(peer_, std::string(req["X-Forwarded-For"]),
                                       shared_.settings.trustedProxies);
    if (!slot_.moveTo(client)) {
      // The page shows the agent service's `error` of every refusal; a text answer reads as none.
      if (AgentApi::serves(requestPath(std::string(req.target())))) {
        return reply(req, {429, "application/json",
                           R"({"error":"这个网络地址的连接太多了，请稍后再试。"})",
                           {{"Access-Control-Allow-Origin", "*"}, {"Cache-Control", "no-store"}}});
      }
      return reply(req, {429, "text/plain; charset=utf-8", "Too many connections\n", {}});
    }
    client_ = client;
    std::string path = requestPath(std::string(req.target()));
    if (websocket::is_upgrade(req) && (path == "/relay" || path == "/relay/")) {
      std::optional<std::string> challenge = newChallenge(RAND_bytes);
      if (!challenge || shared_.stopping) {
        return reply(req, {503, "text/plain; charset=utf-8", "Unavailable\n", {}});
      }
      stream_.expires_never();
      std::make_shared<WsSession>(stream_.release_socket(), shared_, std::move(slot_),
                                  std::move(*challenge))
          ->run(std::move(req));
      return;
    }
    HttpRequestInfo info{std::string(req.method_string()),
                         std::string(req.target()),
                         std::string(req[http::field::authorization]),
                         std::string(req[http::field::content_type]),
                         std::string(req[http::field::accept]),
                         req.body(),
                         client,
                         peer_,
                         std::string(req[http::field::accept_encoding]),
                         std::string(req[http::field::if_none_match])};
    auto request = std::make_shared<http::request<http::string_body>>(std::move(req));
    // The answer may come later and from another thread; it is written on this strand. Nothing
    // else is read meanwhile: one request at a time per connection.
    auto due = std::make_shared<ReplyDue>(shared_.httpRepliesDue);
    HttpDone done = [self = shared_from_this(), request, due](HttpReply answer) {
      net::post(self->stream_.get_executor(),
                [self, request, due, answer = std::move(answer)]() mutable {
                  self->reply(*request, std::move(answer), std::move(due));
                });
    };
    bool agent = AgentApi::serves(path);
    if (!agent && !AdminApi::serves(path)) {
      return answerHttp(info, shared_.api, shared_.site, shared_.settings, std::move(done));
    }
    // Both answer within their provider time-outs, which bound the wait.
    stream_.expires_never();
    auto withSiteHeaders = [site = &shared_.site, path, done](HttpReply answer) {
      HeaderList headers = site->headersFor(path);
      headers.insert(headers.end(), answer.headers.begin(), answer.headers.end());
      answer.headers = std::move(headers);
      done(std::move(answer));
    };
    if (agent) return shared_.agent.handle(info, std::move(withSiteHeaders));
    shared_.admin.handle(info, std::move(withSiteHeaders));
  }

  // A body over the limit is refused and the connection ends. What the client still sends is
  // read and dropped first, so that closing does not reset the connection before the client has
  // read the refusal.
  void refuseLargeBody() {
    const auto& header = parser_->get();
    std::string path = requestPath(std::string(header.target()));
    HttpReply answer{413, "text/plain; charset=utf-8", "Request body too large\n", {}};
    if (AgentApi::serves(path)) {
      answer.contentType = "application/json";
      answer.body = R"({"error":"请求太大了（最多 64 KB）。"})";
      answer.headers.emplace_back("Access-Control-Allow-Origin", "*");
    } else if (AdminApi::serves(path)) {
      answer.contentType = "application/json";
      answer.body = R"({"error":"请求太大了（最多 16 KB）。"})";
    }
    HeaderList headers = shared_.site.headersFor(path);
    headers.insert(headers.end(), answer.headers.begin(), answer.headers.end());
    answer.headers = std::move(headers);
    write(header.version(), false, header.method() == http::verb::head, std::move(answer), true);
  }

  void reply(const http::request<http::string_body>& req, HttpReply answer,
             std::shared_ptr<ReplyDue> due = nullptr) {
    write(req.version(), req.keep_alive() && answer.status != 429,
          req.method() == http::verb::head, std::move(answer), false, std::move(due));
  }

  void write(unsigned version, bool keepAlive, bool head, HttpReply answer, bool drainAfter = false,
             std::shared_ptr<ReplyDue> due = nullptr) {
    if (answer.file) return writeFile(version, keepAlive, head, std::move(answer));
    auto res = std::make_shared<http::response<http::string_body>>();
    res->version(version);
    res->keep_alive(keepAlive);
    res->result(static_cast<http::status>(answer.status));
    if (!answer.contentType.empty()) res->set(http::field::content_type, answer.contentType);
    for (const auto& [name, value] : answer.headers) res->set(name, value);
    res->body() = std::move(answer.body);
    res->prepare_payload();
    if (head) res->body().clear();
    stream_.expires_after(std::chrono::seconds(shared_.settings.limits.handshakeTimeoutSeconds));
    http::async_write(stream_, *res,
                      [self = shared_from_this(), res, drainAfter, due = std::move(due)](
                          beast::error_code ec, std::size_t) {
                        if (ec || !res->keep_alive()) {
                          self->close();
                          if (!ec && drainAfter) self->drain();
                          return;
                        }
                        self->doRead();
                      });
  }

  // Sends a site file: the header, then one chunk at a time, each read on the reader threads
  // (a disk read may block) and written before the next is read.
  void writeFile(unsigned version, bool keepAlive, bool head, HttpReply answer) {
    auto send = std::make_shared<FileSend>(shared_);
    const Site::File& file = *answer.file;
    if (!head && file.size > kLargeFile) {
      if (!shared_.downloads.take(client_, shared_.settings.limits.maxDownloadsPerIp)) {
        HttpReply busy{429, "text/plain; charset=utf-8", "Too many downloads at once\n", {}};
        busy.headers = std::move(answer.headers);
        busy.headers.emplace_back("Retry-After", "10");
        return write(version, keepAlive, head, std::move(busy));
      }
      send->slotAddress = client_;
    }
    auto res = std::make_shared<http::response<http::empty_body>>();
    res->version(version);
    res->keep_alive(keepAlive);
    res->result(static_cast<http::status>(answer.status));
    res->set(http::field::content_type, answer.contentType);
    for (const auto& [name, value] : answer.headers) res->set(name, value);
    res->content_length(file.size);
    send->path = file.path;
    send->left = head ? 0 : file.size;
    send->keepAlive = keepAlive;
    stream_.expires_after(std::chrono::seconds(shared_.settings.limits.handshakeTimeoutSeconds));
    http::async_write(stream_, *res,
                      [self = shared_from_this(), res, send](beast::error_code ec, std::size_t) {
                        if (ec) return self->close();
                        self->nextChunk(send);
                      });
  }

  void nextChunk(const std::shared_ptr<FileSend>& send) {
    if (send->left == 0) {
      if (!send->keepAlive) return close();
      return doRead();
    }
    net::post(shared_.readers, [self = shared_from_this(), send] {
      ssize_t got = -1;
      if (send->fd < 0) {
        // Not following a link nor waiting on a pipe that took the file's place meanwhile.
        send->fd = ::open(send->path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
        struct stat info {};
        if (send->fd >= 0 && (::fstat(send->fd, &info) != 0 || !S_ISREG(info.st_mode))) {
          ::close(send->fd);
          send->fd = -1;
        }
      }
      if (send->fd >= 0) {
        send->chunk.resize(static_cast<size_t>(std::min<uint64_t>(send->left, kFileChunk)));
        got = ::read(send->fd, send->chunk.data(), send->chunk.size());
      }
      net::post(self->stream_.get_executor(), [self, send, got] {
        // A file cut short or gone meanwhile: the length promised cannot be kept, the
        // connection ends.
        if (got <= 0) return self->close();
        self->stream_.expires_after(
            std::chrono::seconds(self->shared_.settings.limits.handshakeTimeoutSeconds));
        net::async_write(self->stream_, net::buffer(send->chunk.data(), static_cast<size_t>(got)),
                         [self, send](beast::error_code ec, std::size_t written) {
                           if (ec) return self->close();
                           send->left -= written;
                           self->nextChunk(send);
                         });
      });
    });
  }

  // Reads and drops what the client still sends after a refusal, up to a bound and a time
  // limit, so that the close is orderly.
  void drain() {
    auto discard = std::make_shared<std::array<char, 16 * 1024>>();
    stream_.expires_after(std::chrono::seconds(5));
    stream_.async_read_some(net::buffer(*discard), [self = shared_from_this(), discard](
                                                       beast::error_code ec, std::size_t bytes) {
      self->drained_ += bytes;
      if (!ec && self->drained_ < kMaxDrainBytes) self->drain();
    });
  }

  static constexpr size_t kMaxDrainBytes = 1024 * 1024;

  beast::tcp_stream stream_;
  SharedState& shared_;
  ConnectionSlot slot_;
  std::string peer_;
  // The address that per-person limits count, once the request is read.
  std::string client_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  size_t drained_ = 0;
};

}  // namespace

Listener::Listener(net::io_context& ioc, SharedState& shared)
    : ioc_(ioc), shared_(shared), acceptor_(ioc), retry_(ioc) {}

Status Listener::listen(const std::string& host, uint16_t port) {
  beast::error_code ec;
  auto address = net::ip::make_address(host, ec);
  if (ec) return Status::error("bad listen address " + host);
  tcp::endpoint endpoint(address, port);
  acceptor_.open(endpoint.protocol(), ec);
  if (!ec) acceptor_.set_option(net::socket_base::reuse_address(true), ec);
  if (!ec) acceptor_.bind(endpoint, ec);
  if (!ec) acceptor_.listen(net::socket_base::max_listen_connections, ec);
  if (ec) {
    return Status::error("cannot listen on " + host + ":" + std::to_string(port) + ": " +
                         ec.message());
  }
  return Status::success();
}

uint16_t Listener::port() const { return acceptor_.local_endpoint().port(); }

void Listener::run() { accept(); }

void Listener::stop() {
  net::post(ioc_, [self = shared_from_this()] {
    self->stopped_ = true;
    self->retry_.cancel();
    beast::error_code ignored;
    self->acceptor_.close(ignored);
  });
}

void Listener::accept() {
  if (stopped_) return;
  acceptor_.async_accept(net::make_strand(ioc_),
                         beast::bind_front_handler(&Listener::onAccept, shared_from_this()));
}

void Listener::onAccept(boost::system::error_code ec, tcp::socket socket) {
  // Reading the error's category may itself need a descriptor; give the spares back before
  // looking at it, in case they ran out.
  if (ec.value() != 0) spares_.release();
  if (ec == net::error::operation_aborted || stopped_) return;
  if (ec) {
    // Out of descriptors or memory: retrying at once fails again at once.
    auto delay = backoff_.failed();
    if (delay == AcceptBackoff::kFirst) {
      std::cerr << "pairloom-relay: accept failed (" << ec.message() << "), backing off"
                << std::endl;
    }
    retry_.expires_after(delay);
    retry_.async_wait([self = shared_from_this()](beast::error_code timerError) {
      if (timerError) return;
      self->spares_.restore();
      self->accept();
    });
    return;
  }
  backoff_.succeeded();
  beast::error_code endpointError;
  auto endpoint = socket.remote_endpoint(endpointError);
  std::string peer = endpointError ? "" : endpoint.address().to_string();
  // Relay messages are small and come in runs (a replay, OKs); Nagle would hold each one back
  // until the client's delayed ACK, tens of milliseconds.
  beast::error_code noDelayError;
  socket.set_option(tcp::no_delay(true), noDelayError);
  // A trusted proxy carries many people; its connections count for the address each request
  // names, once read.
  bool proxy = addressInRanges(peer, shared_.settings.trustedProxies);
  std::string address = clientAddress(peer, "", shared_.settings.trustedProxies);
  if (shared_.ips.connect(address, IpTable::Clock::now(), !proxy)) {
    std::make_shared<HttpSession>(std::move(socket), shared_, ConnectionSlot(shared_.ips, address),
                                  peer)
        ->run();
  }
  accept();
}

}  // namespace pairloom
