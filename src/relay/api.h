// The HTTP API beside the relay (everything under /api/) and the relay information document.
// Transport-free: requests and replies are plain records.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "settings.h"
#include "site/site.h"

namespace pairloom {

struct HttpRequestInfo {
  std::string method;
  std::string target;
  std::string authorization;
  std::string contentType;
  std::string accept;
  std::string body;
  // The address that per-person limits count (clientAddress of the peer).
  std::string client;
  // The connection's own peer: a trusted proxy, or the client itself.
  std::string peer;
  // For site files: which compressed form to send, and the validators the client holds.
  std::string acceptEncoding;
  std::string ifNoneMatch;
};

struct HttpReply {
  int status = 200;
  // Left out of the answer when empty (a 304 describes no body).
  std::string contentType = "application/json";
  std::string body;
  HeaderList headers;
  // A site file sent in place of `body`, read in chunks as the client takes them. (Initialised
  // here so that the replies written as {status, type, body, headers} stay complete.)
  std::shared_ptr<const Site::File> file = nullptr;
};

// A request that the API refuses: the HTTP status and the text for whoever sent it (the person
// or the operator), answered as JSON {"error": text} (errorReply in json_reply.h).
struct HttpRefusal {
  int status = 400;
  std::string error;
};

// Answers the /api/ routes. Thread-safe.
class Api {
 public:
  explicit Api(const Settings& settings) : settings_(settings) {}

  // The reply for a request whose path starts with "/api/", or nullopt for any other path.
  std::optional<HttpReply> handle(const HttpRequestInfo& request) const;

 private:
  const Settings& settings_;
};

// Hands an answer back; it may run on any thread.
using HttpDone = std::function<void(HttpReply)>;

// Answers every HTTP request but the WebSocket upgrade: the API, the relay information document
// at /relay, and the site's files, with the site's headers for the path. `done` runs exactly
// once, on the caller's thread or later on another one.
void answerHttp(const HttpRequestInfo& request, const Api& api, const Site& site,
                const Settings& settings, HttpDone done);

// The NIP-11 relay information document (served for Accept: application/nostr+json).
std::string relayInfoDocument(const Settings& settings);

}  // namespace pairloom
