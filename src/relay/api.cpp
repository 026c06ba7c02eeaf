#include "api.h"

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

}  // namespace

std::optional<HttpReply> Api::handle(const HttpRequestInfo& request) const {
  std::string path = request.target.substr(0, request.target.find('?'));
  if (path.rfind("/api/", 0) != 0) return std::nullopt;
  return jsonReply(404, {{"error", "not found"}});
}

std::string relayInfoDocument(const Settings& settings) {
  const Limits& l = settings.limits;
  json doc = {
      {"name", "Pairloom relay"},
      {"description", "Relay for Pairloom: encrypted direct messages and public name cards."},
      {"supported_nips", {1, 11, 42, 50}},
      {"software", "pairloom-relay"},
      {"version", "0.1.0"},
      {"limitation",
       {{"max_message_length", l.maxMessageBytes},
        {"max_content_length", l.maxEventBytes},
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
