// Calls a model provider that speaks the OpenAI chat-completions format: one user message in, the
// first choice's text out. Blocking; run it on a worker thread, never on a network thread.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace pairloom {

struct ModelConfig {
  // The API's base address; the call goes to base + "/chat/completions".
  std::string base;
  // Sent only as "Authorization: Bearer {key}".
  std::string key;
  std::string model;
  int maxTokens = 1500;
  // Connect to loopback, link-local and private addresses too. Off, every address the base
  // resolves to is checked as the connection opens, so a name that resolves (or is rebound)
  // to such an address never gets the key.
  bool allowPrivateAddresses = false;
};

// True when `ip` (IPv4 or IPv6 text) is loopback, link-local, private, shared (carrier NAT),
// unspecified, multicast or reserved: somewhere a provider key must not go unless the operator
// allows it. An address that does not parse counts as private.
bool privateAddress(std::string_view ip);

// The host of an http(s) `base` when it is literally such an address (an IP address or
// "localhost"), else "". The connection-time check covers names that resolve there.
std::string privateBaseHost(std::string_view base);

struct ModelTimeouts {
  int connectSeconds = 10;
  int totalSeconds = 100;
  size_t maxResponseBytes = 1024 * 1024;
};

struct ModelAnswer {
  enum class Outcome {
    kOk,
    kUnreachable,  // no connection, TLS failure, a broken or oversized answer
    kStatus,       // the provider answered with a status outside 200 to 299
    kNoContent,    // a 2xx answer without a text in the first choice
    kTimeout,
    kAborted,      // the caller's stop flag was raised
  };
  Outcome outcome = Outcome::kUnreachable;
  std::string text;
  int64_t inputTokens = 0;
  int64_t outputTokens = 0;
  int httpStatus = 0;
  // For the operator: what went wrong, from the transport or the provider's own error message.
  // Never holds the key.
  std::string detail;
};

// The JSON request body: model, max_tokens and one user message holding `prompt`.
std::string chatRequestBody(const ModelConfig& config, std::string_view prompt);

// Reads the provider's answer to a request that got HTTP status `status`.
ModelAnswer readChatAnswer(int status, std::string_view body);

// Masks `key` in `text` as "[key]": every occurrence of it (when it is at least 4 characters
// long), and every run of text made of pieces of it at least kKeyFragmentBytes long (a provider
// may echo the key cut short or in part). Then folds control characters into spaces, trims, and
// cuts to `maxBytes` without splitting a character: the cut comes after the masking, so a key
// that crosses it cannot show in part.
inline constexpr size_t kKeyFragmentBytes = 8;
std::string scrubDetail(std::string_view text, std::string_view key, size_t maxBytes = 300);

// Makes the call. Certificates are verified, redirects are not followed (the key would go with
// them), only http and https are allowed. Returns early with kAborted once `stop` is true.
// Thread-safe; call curl_global_init once before the first call (initModelClient).
ModelAnswer callModel(const ModelConfig& config, std::string_view prompt,
                      const ModelTimeouts& timeouts, const std::atomic<bool>& stop);

// The provider's model list ({base}/models, the OpenAI format: {"data": [{"id": …}, …]}).
struct ModelList {
  ModelAnswer::Outcome outcome = ModelAnswer::Outcome::kUnreachable;
  std::vector<std::string> ids;
  int httpStatus = 0;
  // As in ModelAnswer: never holds the key.
  std::string detail;
};

// A provider lists a few hundred models; these bound what one answer can make us hold and send.
inline constexpr size_t kMaxModelIds = 5000;
inline constexpr size_t kMaxModelIdBytes = 256;

// Reads the answer to a model list request that got HTTP status `status`; entries without a
// usable id are skipped.
ModelList readModelList(int status, std::string_view body);

// Fetches the list, with the same transport rules as callModel.
ModelList listModels(const ModelConfig& config, const ModelTimeouts& timeouts,
                     const std::atomic<bool>& stop);

// Initialises libcurl for the process; call once before any thread calls callModel.
void initModelClient();

}  // namespace pairloom
