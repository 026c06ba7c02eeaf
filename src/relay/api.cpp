#include "api.h"

#include <algorithm>
#include <cctype>
#include <nlohmann/json.hpp>

namespace pairloom {
namespace {

using nlohmann::json;

HttpReply jsonReply(int status, const json& body) {
  HttpReply reply;
  reply.status = status;
  reply.body = body.dump();
  return reply;
}

HttpReply textReply(int status, std::string body) {
  HttpReply reply;
  reply.status = status;
  reply.contentType = "text/plain; charset=utf-8";
  reply.body = std::move(body);
  return reply;
}

std::string requestPath(std::string_view target) {
  return std::string(target.substr(0, target.find_first_of("?#")));
}

HttpReply answerPlain(const HttpRequestInfo& request, const Api& api, const Site& site,
                      const Settings& settings, const std::string& path) {
  if (auto reply = api.handle(request)) return *reply;
  if (request.method != "GET" && request.method != "HEAD") {
    HttpReply reply = textReply(405, "Method not allowed\n");
    reply.headers.emplace_back("Allow", "GET, HEAD");
    return reply;
  }
  if (path == "/relay" || path == "/relay/") {
    if (request.accept.find("application/nostr+json") != std::string::npos) {
      HttpReply reply;
      reply.contentType = "application/nostr+json";
      reply.body = relayInfoDocument(settings);
      reply.headers.emplace_back("Access-Control-Allow-Origin", "*");
      return reply;
    }
    return textReply(426, "This address is a Nostr relay: connect with a WebSocket.\n");
  }
  Site::File file = site.get(request.target, request.acceptEncoding);
  if (file.status != 200) return textReply(404, "Not found\n");
  HttpReply reply;
  // Caches keep one copy per coding, and revalidate it with the tag of that copy.
  if (file.negotiable) reply.headers.emplace_back("Vary", "Accept-Encoding");
  if (!file.etag.empty()) reply.headers.emplace_back("ETag", file.etag);
  if (noneMatchHits(request.ifNoneMatch, file.etag)) {
    reply.status = 304;
    reply.contentType.clear();
    return reply;
  }
  if (!file.encoding.empty()) reply.headers.emplace_back("Content-Encoding", file.encoding);
  reply.contentType = file.contentType;
  reply.file = std::make_shared<const Site::File>(std::move(file));
  return reply;
}

}  // namespace

std::optional<HttpReply> Api::handle(const HttpRequestInfo& request) const {
  std::string path = request.target.substr(0, request.target.find('?'));
  if (path.rfind("/api/", 0) != 0) return std::nullopt;
  return jsonReply(404, {{"error", "not found"}});
}

void answerHttp(const HttpRequestInfo& request, const Api& api, const Site& site,
                const Settings& settings, HttpDone done) {
  std::string path = requestPath(request.target);
  HttpReply reply = answerPlain(request, api, site, settings, path);
  HeaderList headers = site.headersFor(path);
  auto named = [](const HeaderList& list, std::string_view name) {
    return std::any_of(list.begin(), list.end(), [name](const auto& header) {
      return std::equal(
          header.first.begin(), header.first.end(), name.begin(), name.end(),
          [](unsigned char a, unsigned char b) { return std::tolower(a) == std::tolower(b); });
    });
  };
  // The site's names carry no content hash, so a kept copy is checked before each use, which its
  // tag turns into a 304. The headers file may say otherwise for its paths.
  if (named(reply.headers, "ETag") && !named(headers, "Cache-Control")) {
    headers.emplace_back("Cache-Control", "no-cache");
  }
  headers.insert(headers.end(), reply.headers.begin(), reply.headers.end());
  reply.headers = std::move(headers);
  done(std::move(reply));
}

namespace {

// The longest content the event limit leaves room for, in the smallest event the relay keeps (a
// card: its one "d" tag, the shortest time and JSON without spaces); the content's own bound.
size_t maxContentBytes(const Limits& limits) {
  constexpr size_t kSmallestRest =
      sizeof(
          R"({"id":"","pubkey":"","created_at":0,"kind":31000,"tags":[["d","card"]],"content":"","sig":""})") -
      1 + 64 + 64 + 128;
  return limits.maxEventBytes > kSmallestRest ? limits.maxEventBytes - kSmallestRest : 0;
}

}  // namespace

std::string relayInfoDocument(const Settings& settings) {
  const Limits& l = settings.limits;
  json doc = {
      {"name", "Pairloom relay"},
      {"description", "Relay for Pairloom: encrypted direct messages and public name cards."},
      {"supported_nips", {1, 11, 42, 50, 77}},
      {"software", "pairloom-relay"},
      {"version", "0.1.0"},
      {"limitation",
       {{"max_message_length", l.maxMessageBytes},
        {"max_content_length", maxContentBytes(l)},
        {"max_event_tags", l.maxTags},
        {"max_subscriptions", l.maxSubscriptions},
        {"max_filters", l.maxFilters},
        {"max_limit", l.maxLimit},
        {"max_subid_length", l.maxSubIdLength},
        {"created_at_upper_limit", l.maxFutureSeconds},
        {"auth_required", true},
        {"restricted_writes", true},
        {"payment_required", false}}},
  };
  return doc.dump();
}

}  // namespace pairloom
