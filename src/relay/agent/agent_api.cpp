#include "agent/agent_api.h"

#include <algorithm>
#include <chrono>
#include <nlohmann/json.hpp>

#include "agent/agent_prompts.h"
#include "json_reply.h"
#include "nostr/event.h"
#include "unix_time.h"

namespace pairloom {
namespace {

using nlohmann::json;

// Checks are short (a signature, a transaction); a backlog past this is answered "busy".
constexpr size_t kCheckers = 2;
constexpr size_t kCheckQueue = 256;
// Per-second buckets of this many addresses at most; past it a new address is told "busy"
// until the full buckets are forgotten (within a second or so).
constexpr size_t kMaxTrackedAddresses = 65536;

HttpReply preflight(const char* methods) {
  HttpReply reply;
  reply.status = 204;
  allowAnyOrigin(reply);
  reply.headers.emplace_back("Access-Control-Allow-Methods", methods);
  reply.headers.emplace_back("Access-Control-Allow-Headers", "Content-Type");
  reply.headers.emplace_back("Access-Control-Max-Age", "600");
  return reply;
}

const char* kBusy = "官方模型正忙，请稍后再试。";
const char* kResetNote = "UTC 时间次日 0 点（北京时间早上 8 点）重置。";

HttpReply failedCall(const ModelAnswer& answer) {
  using Outcome = ModelAnswer::Outcome;
  switch (answer.outcome) {
    case Outcome::kStatus:
      return errorReply(
          502,
          "官方模型的服务商返回了错误（" + std::to_string(answer.httpStatus) + "），请稍后再试。",
          ReplyOrigin::kAny);
    case Outcome::kNoContent:
      return errorReply(502, "官方模型没有给出回答，请稍后再试。", ReplyOrigin::kAny);
    case Outcome::kTimeout:
      return errorReply(504, "官方模型太久没有回答，请稍后再试。", ReplyOrigin::kAny);
    case Outcome::kAborted:
      return errorReply(503, "服务器正在重启，请稍后再试。", ReplyOrigin::kAny);
    default:
      return errorReply(502, "连不上官方模型的服务商，请稍后再试。", ReplyOrigin::kAny);
  }
}

}  // namespace

AgentApi::AgentApi(const Settings& settings, AgentStore& store)
    : settings_(settings),
      store_(store),
      checkers_(kCheckers, kCheckQueue),
      models_(static_cast<size_t>(settings.agent.workers),
              static_cast<size_t>(settings.agent.queued)) {
  limits_.maxBodyBytes = settings.limits.maxEventBytes;
  limits_.maxJsonDepth = settings.limits.maxJsonDepth;
  timeouts_.totalSeconds = settings.agent.timeoutSeconds;
  timeouts_.connectSeconds = std::min(timeouts_.connectSeconds, timeouts_.totalSeconds);
  initModelClient();
  refresher_ = std::thread([this] { refreshLoop(); });
}

AgentApi::~AgentApi() { stop(); }

void AgentApi::refreshLoop() {
  std::unique_lock lock(refreshMutex_);
  while (!stopping_) {
    refreshWake_.wait_for(lock, kRefreshEvery, [this] { return stopping_.load(); });
    if (stopping_) break;
    lock.unlock();
    store_.refresh();
    lock.lock();
  }
}

bool AgentApi::takeAddress(const std::string& address) {
  const double rate = settings_.agent.addressRate;
  const double burst = settings_.agent.addressBurst;
  Clock::time_point now = Clock::now();
  std::lock_guard lock(bucketsMutex_);
  if (now - lastSweep_ >= std::chrono::seconds(1)) {
    std::erase_if(buckets_, [&](const auto& entry) { return entry.second.full(now, rate, burst); });
    lastSweep_ = now;
  }
  auto it = buckets_.find(address);
  if (it == buckets_.end()) {
    if (buckets_.size() >= kMaxTrackedAddresses) return false;
    it = buckets_.emplace(address, Bucket{}).first;
  }
  return it->second.take(now, rate, burst);
}

void AgentApi::setRelayAddresses(const std::vector<RelayAddress>& relayAddresses) {
  endpoints_ = agentEndpointAddresses(relayAddresses);
}

bool AgentApi::serves(std::string_view path) {
  return path == "/api/status" || path == "/api/agent";
}

void AgentApi::handle(const HttpRequestInfo& request, Respond respond) {
  std::string_view path = std::string_view(request.target).substr(0, request.target.find('?'));
  if (path == "/api/status") {
    if (request.method == "OPTIONS") return respond(preflight("GET, HEAD, OPTIONS"));
    if (request.method != "GET" && request.method != "HEAD") {
      return respond(methodNotAllowed("GET, HEAD", ReplyOrigin::kAny));
    }
    AgentConfig config = store_.config();
    return respond(jsonReply(200, {{"agent", config.usable()}, {"perUser", config.perUser}},
                             ReplyOrigin::kAny));
  }
  if (request.method == "OPTIONS") return respond(preflight("POST, OPTIONS"));
  if (request.method != "POST") return respond(methodNotAllowed("POST", ReplyOrigin::kAny));
  if (!store_.config().usable()) {
    return respond(errorReply(503, "官方模型还没有配置好，暂时不能用。", ReplyOrigin::kAny));
  }
  // Before the signature check: a flood from one address costs it nothing more than this.
  if (!takeAddress(request.client)) {
    HttpReply reply =
        errorReply(429, "这个网络地址的请求太频繁了，请稍后再试。", ReplyOrigin::kAny);
    reply.headers.emplace_back("Retry-After", "1");
    return respond(std::move(reply));
  }
  std::function<void()> job = [this, body = request.body, address = request.client, respond] {
    check(body, address, respond);
  };
  if (!checkers_.tryRun(job)) respond(errorReply(503, kBusy, ReplyOrigin::kAny));
}

void AgentApi::check(const std::string& body, const std::string& address, const Respond& respond) {
  int64_t now = nowSeconds();
  Result<AgentRequest, HttpRefusal> checked = checkAgentRequest(body, endpoints_, now, limits_);
  if (!checked.ok()) return respond(errorReply(checked.error(), ReplyOrigin::kAny));
  if (stopping_) return respond(errorReply(503, "服务器正在重启，请稍后再试。", ReplyOrigin::kAny));
  // The configuration may have changed since the door; the call uses what is in force now.
  AgentConfig config = store_.config();
  if (!config.usable())
    return respond(errorReply(503, "官方模型还没有配置好，暂时不能用。", ReplyOrigin::kAny));
  // A full pool refuses before anything is counted, so the person may simply try again.
  if (!models_.reserve()) return respond(errorReply(503, kBusy, ReplyOrigin::kAny));
  const AgentRequest& request = *checked;
  using Admission = AgentStore::Admission;
  Clock::time_point admitted = Clock::now();
  Admission verdict = store_.admit(request.id, request.createdAt, request.pubkey, address, now,
                                   limits_.windowSeconds, config, settings_.agent.perAddress);
  if (verdict != Admission::kAdmitted) {
    models_.release();
    switch (verdict) {
      case Admission::kReplayed:
        return respond(errorReply(401, "这个请求已经用过了，请重新发起。", ReplyOrigin::kAny));
      case Admission::kUserLimit:
        return respond(errorReply(429,
                                  "你今天的官方模型次数已用完（每人每天 " +
                                      std::to_string(config.perUser) + " 次），" + kResetNote,
                                  ReplyOrigin::kAny));
      case Admission::kAddressLimit:
        return respond(errorReply(429,
                                  "这个网络地址今天的官方模型次数已用完（每个地址每天 " +
                                      std::to_string(settings_.agent.perAddress) + " 次），" +
                                      kResetNote,
                                  ReplyOrigin::kAny));
      case Admission::kSiteLimit:
        return respond(errorReply(429,
                                  "今天全站的官方模型次数已用完（全站每天 " +
                                      std::to_string(config.perDay) + " 次），" + kResetNote,
                                  ReplyOrigin::kAny));
      default:
        return respond(errorReply(503, "服务器暂时记不了账，请稍后再试。", ReplyOrigin::kAny));
    }
  }
  models_.run([this, request = std::move(checked).value(), address, config = std::move(config), now,
               admitted, respond] { call(request, address, config, now, admitted, respond); });
}

void AgentApi::call(const AgentRequest& request, const std::string& address,
                    const AgentConfig& config, int64_t admittedAt, Clock::time_point admitted,
                    const Respond& respond) {
  ModelConfig model{config.base, config.key, config.model, config.maxTokens,
                    settings_.agent.allowPrivateBase};
  // The wait in the queue comes out of the model call's time, so that the whole stays within
  // the budget the page waits for.
  auto left =
      std::chrono::duration_cast<std::chrono::seconds>(kAnswerBudget - (Clock::now() - admitted));
  ModelTimeouts timeouts = timeouts_;
  timeouts.totalSeconds = static_cast<int>(std::min<int64_t>(timeouts.totalSeconds, left.count()));
  timeouts.connectSeconds = std::min(timeouts.connectSeconds, timeouts.totalSeconds);
  ModelAnswer answer;
  if (stopping_) {
    answer.outcome = ModelAnswer::Outcome::kAborted;
  } else if (timeouts.totalSeconds < 1) {
    answer.outcome = ModelAnswer::Outcome::kTimeout;
    answer.detail = "the call waited in the queue past its time";
  } else {
    answer = callModel(model, taskPrompt(request.task, request.inputs), timeouts, stopping_);
  }
  // An answer without content may still have been billed: its tokens count too.
  if (answer.inputTokens > 0 || answer.outputTokens > 0) {
    store_.addTokens(request.pubkey, admittedAt, answer.inputTokens, answer.outputTokens);
  }
  if (answer.outcome == ModelAnswer::Outcome::kOk) {
    return respond(jsonReply(200, {{"text", answer.text}}, ReplyOrigin::kAny));
  }
  // Nothing billed and nothing answered: the failure is the service's, not the person's, so it
  // costs them none of their day.
  if (answer.inputTokens == 0 && answer.outputTokens == 0) {
    store_.refund(request.pubkey, address, admittedAt);
  }
  if (answer.outcome != ModelAnswer::Outcome::kAborted) {
    store_.recordError(nowSeconds(), answer.detail);
  }
  respond(failedCall(answer));
}

void AgentApi::stop() {
  {
    std::lock_guard lock(refreshMutex_);
    stopping_ = true;
  }
  refreshWake_.notify_all();
  std::call_once(joined_, [this] {
    if (refresher_.joinable()) refresher_.join();
  });
  checkers_.stop();
  models_.stop();
}

}  // namespace pairloom
