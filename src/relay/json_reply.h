// The JSON answers of the relay's HTTP APIs.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "api.h"

namespace pairloom {

// Which pages may read an answer: the agent service is called from any origin (the desktop
// page, a page served elsewhere); the admin API only from the relay's own.
enum class ReplyOrigin { kSame, kAny };

inline void allowAnyOrigin(HttpReply& reply) {
  reply.headers.emplace_back("Access-Control-Allow-Origin", "*");
  reply.headers.emplace_back("Cache-Control", "no-store");
}

inline HttpReply jsonReply(int status, const nlohmann::json& body,
                           ReplyOrigin origin = ReplyOrigin::kSame) {
  HttpReply reply;
  reply.status = status;
  // Model answers and provider texts are not checked for valid UTF-8; a bad byte must not fail
  // the reply.
  reply.body = body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  if (origin == ReplyOrigin::kAny) {
    allowAnyOrigin(reply);
  } else {
    reply.headers.emplace_back("Cache-Control", "no-store");
  }
  return reply;
}

inline HttpReply errorReply(int status, const std::string& text,
                            ReplyOrigin origin = ReplyOrigin::kSame) {
  return jsonReply(status, {{"error", text}}, origin);
}

inline HttpReply errorReply(const HttpRefusal& refusal, ReplyOrigin origin = ReplyOrigin::kSame) {
  return errorReply(refusal.status, refusal.error, origin);
}

inline HttpReply methodNotAllowed(const char* allow, ReplyOrigin origin = ReplyOrigin::kSame) {
  HttpReply reply = errorReply(405, std::string("这个地址只接受 ") + allow + " 请求。", origin);
  reply.headers.emplace_back("Allow", allow);
  return reply;
}

}  // namespace pairloom
