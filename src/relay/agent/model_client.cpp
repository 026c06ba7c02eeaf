#include "agent/model_client.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <sys/socket.h>

#include <cstdlib>
#include <mutex>
#include <nlohmann/json.hpp>
#include <unordered_set>

#include "settings.h"

namespace pairloom {
namespace {

using nlohmann::json;

int64_t tokenCount(const json& usage, const char* name) {
  auto it = usage.find(name);
  if (it == usage.end() || !it->is_number_integer()) return 0;
  int64_t value = it->get<int64_t>();
  return value > 0 ? value : 0;
}

// The provider's own words about a failure: OpenAI-style {"error": {"message": …}} or
// {"error": "…"}, else the start of the body.
std::string providerMessage(std::string_view body) {
  json value = json::parse(body, nullptr, false);
  if (!value.is_discarded() && value.is_object()) {
    auto error = value.find("error");
    if (error != value.end()) {
      if (error->is_string()) return error->get<std::string>();
      if (error->is_object()) {
        auto message = error->find("message");
        if (message != error->end() && message->is_string()) return message->get<std::string>();
      }
    }
  }
  // Whole: the key is masked before the detail is cut to length.
  return std::string(body);
}

struct Transfer {
  std::string body;
  size_t cap = 0;
  bool overflow = false;
  const std::atomic<bool>* stop = nullptr;
};

size_t onData(char* data, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  size_t bytes = size * count;
  if (transfer->body.size() + bytes > transfer->cap) {
    transfer->overflow = true;
    return 0;  // ends the transfer with CURLE_WRITE_ERROR
  }
  transfer->body.append(data, bytes);
  return bytes;
}

int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<Transfer*>(user)->stop->load() ? 1 : 0;
}

std::string chatUrl(std::string base) {
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base + "/chat/completions";
}

}  // namespace

std::string chatRequestBody(const ModelConfig& config, std::string_view prompt) {
  json body = {
      {"model", config.model},
      {"max_tokens", config.maxTokens},
      {"messages", json::array({{{"role", "user"}, {"content", std::string(prompt)}}})},
  };
  return body.dump();
}

ModelAnswer readChatAnswer(int status, std::string_view body) {
  ModelAnswer answer;
  answer.httpStatus = status;
  if (status < 200 || status > 299) {
    answer.outcome = ModelAnswer::Outcome::kStatus;
    answer.detail = "HTTP " + std::to_string(status) + ": " + providerMessage(body);
    return answer;
  }
  json value = json::parse(body, nullptr, false);
  answer.outcome = ModelAnswer::Outcome::kNoContent;
  if (value.is_discarded() || !value.is_object()) {
    answer.detail = "the answer is not a JSON object";
    return answer;
  }
  if (auto usage = value.find("usage"); usage != value.end() && usage->is_object()) {
    answer.inputTokens = tokenCount(*usage, "prompt_tokens");
    answer.outputTokens = tokenCount(*usage, "completion_tokens");
  }
  auto choices = value.find("choices");
  if (choices == value.end() || !choices->is_array() || choices->empty() ||
      !(*choices)[0].is_object()) {
    answer.detail = "the answer has no choices";
    return answer;
  }
  const json& first = (*choices)[0];
  auto message = first.find("message");
  if (message == first.end() || !message->is_object()) {
    answer.detail = "the first choice has no message";
    return answer;
  }
  auto content = message->find("content");
  if (content == message->end() || !content->is_string() ||
      content->get_ref<const std::string&>().empty()) {
    answer.detail = "the first choice's message has no content";
    return answer;
  }
  answer.outcome = ModelAnswer::Outcome::kOk;
  answer.text = content->get<std::string>();
  return answer;
}

std::string scrubDetail(std::string_view text, std::string_view key, size_t maxBytes) {
  // Bytes that belong to the key: whole occurrences, and every window of kKeyFragmentBytes that
  // is also somewhere in the key (overlapping windows join into one run).
  std::vector<bool> masked(text.size(), false);
  if (key.size() >= 4) {
    for (size_t at = text.find(key); at != std::string_view::npos; at = text.find(key, at + 1)) {
      std::fill(masked.begin() + static_cast<std::ptrdiff_t>(at),
                masked.begin() + static_cast<std::ptrdiff_t>(at + key.size()), true);
    }
  }
  if (key.size() >= kKeyFragmentBytes && text.size() >= kKeyFragmentBytes) {
    std::unordered_set<std::string_view> pieces;
    for (size_t i = 0; i + kKeyFragmentBytes <= key.size(); ++i) {
      pieces.insert(key.substr(i, kKeyFragmentBytes));
    }
    for (size_t i = 0; i + kKeyFragmentBytes <= text.size(); ++i) {
      if (pieces.count(text.substr(i, kKeyFragmentBytes))) {
        std::fill(masked.begin() + static_cast<std::ptrdiff_t>(i),
                  masked.begin() + static_cast<std::ptrdiff_t>(i + kKeyFragmentBytes), true);
      }
    }
  }
  std::string out;
  out.reserve(std::min(text.size(), maxBytes + 16));
  for (size_t i = 0; i < text.size(); ++i) {
    if (masked[i]) {
      if (i == 0 || !masked[i - 1]) out += "[key]";
      continue;
    }
    char c = text[i];
    out += (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) ? ' ' : c;
  }
  size_t begin = out.find_first_not_of(' ');
  if (begin == std::string::npos) return "";
  out = out.substr(begin, out.find_last_not_of(' ') - begin + 1);
  if (out.size() > maxBytes) {
    size_t cut = maxBytes;
    while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80) --cut;
    out.resize(cut);
  }
  return out;
}

bool privateAddress(std::string_view ip) {
  static const std::vector<AddressRange> ranges = [] {
    std::vector<AddressRange> out;
    for (const char* block : {"0.0.0.0/8", "10.0.0.0/8", "100.64.0.0/10", "127.0.0.0/8",
                              "169.254.0.0/16", "172.16.0.0/12", "192.0.0.0/24", "192.168.0.0/16",
                              "198.18.0.0/15", "224.0.0.0/3", "::/96", "fc00::/7", "fe80::/10",
                              "fec0::/10", "ff00::/8", "64:ff9b::/96", "64:ff9b:1::/48"}) {
      AddressRange range;
      if (parseAddressRange(block, range)) out.push_back(range);
    }
    return out;
  }();
  AddressRange parsed;
  if (ip.find('/') != std::string_view::npos || !parseAddressRange(ip, parsed)) return true;
  return addressInRanges(ip, ranges);
}

std::string privateBaseHost(std::string_view base) {
  size_t scheme = base.find("://");
  if (scheme == std::string_view::npos) return "";
  std::string_view rest = base.substr(scheme + 3);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  std::string host;
  if (!authority.empty() && authority.front() == '[') {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::string(authority);
    host = authority.substr(1, close - 1);
  } else {
    host = authority.substr(0, authority.find(':'));
  }
  std::string lower;
  for (char c : host) lower += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  while (!lower.empty() && lower.back() == '.') lower.pop_back();
  if (lower == "localhost" || (lower.size() > 10 && lower.ends_with(".localhost"))) return host;
  // Only literal addresses are judged here; inet_aton also reads the short and numeric forms
  // ("127.1", "2130706433") that a resolver would accept.
  in_addr v4{};
  in6_addr v6{};
  char text[INET6_ADDRSTRLEN] = {0};
  if (inet_pton(AF_INET6, lower.c_str(), &v6) == 1) {
    inet_ntop(AF_INET6, &v6, text, sizeof text);
  } else if (inet_aton(lower.c_str(), &v4) == 1) {
    inet_ntop(AF_INET, &v4, text, sizeof text);
  } else {
    return "";
  }
  return privateAddress(text) ? host : "";
}

void initModelClient() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

namespace {

// One transfer's result: the body of a finished answer, or the failure in ModelAnswer's terms.
struct Exchange {
  bool finished = false;
  long status = 0;
  std::string body;
  ModelAnswer::Outcome failure = ModelAnswer::Outcome::kUnreachable;
  std::string detail;
};

// Opens the sockets of a transfer, refusing private addresses unless allowed: the check sits
// where the address is final, after resolution, so a name rebound to such an address between a
// check and the connection cannot slip through.
struct SocketGuard {
  bool allowPrivate = false;
  std::string refused;
};

// True when libcurl would go through a proxy named in the environment: the socket then leads to
// the proxy, which resolves the provider's name itself, so only the check of a literal base when
// it is saved applies (and the proxy's own rules).
bool proxyConfigured() {
  for (const char* name : {"https_proxy", "HTTPS_PROXY", "http_proxy", "all_proxy", "ALL_PROXY"}) {
    const char* value = std::getenv(name);
    if (value && *value) return true;
  }
  return false;
}

curl_socket_t openSocket(void* user, curlsocktype purpose, curl_sockaddr* address) {
  auto* guard = static_cast<SocketGuard*>(user);
  if (purpose == CURLSOCKTYPE_IPCXN && !guard->allowPrivate) {
    char text[INET6_ADDRSTRLEN] = {0};
    const void* bytes = nullptr;
    if (address->family == AF_INET) {
      bytes = &reinterpret_cast<const sockaddr_in*>(&address->addr)->sin_addr;
    } else if (address->family == AF_INET6) {
      bytes = &reinterpret_cast<const sockaddr_in6*>(&address->addr)->sin6_addr;
    }
    if (!bytes || !inet_ntop(address->family, bytes, text, sizeof text) || privateAddress(text)) {
      guard->refused = text[0] ? text : "an address that is not IPv4 or IPv6";
      return CURL_SOCKET_BAD;
    }
  }
  return socket(address->family, address->socktype, address->protocol);
}

// A GET when `body` is null, else a JSON POST; the key goes only into the Authorization header.
Exchange exchange(const std::string& url, const std::string& key, bool allowPrivate,
                  const std::string* body, const ModelTimeouts& timeouts,
                  const std::atomic<bool>& stop) {
  Exchange result;
  CURL* curl = curl_easy_init();
  if (!curl) {
    result.detail = "libcurl could not start a transfer";
    return result;
  }
  std::string authorization = "Authorization: Bearer " + key;
  curl_slist* headers = nullptr;
  if (body) headers = curl_slist_append(headers, "Content-Type: application/json");
  // Some providers list their models to anyone; without a key there is nothing to send.
  if (!key.empty()) headers = curl_slist_append(headers, authorization.c_str());
  SocketGuard guard{allowPrivate || proxyConfigured(), {}};
  Transfer transfer;
  transfer.cap = timeouts.maxResponseBytes;
  transfer.stop = &stop;
  char curlError[CURL_ERROR_SIZE] = {0};

  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  // Worker threads: no signals for time-outs.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, static_cast<long>(timeouts.connectSeconds));
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, static_cast<long>(timeouts.totalSeconds));
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  if (body) {
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body->c_str());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
  }
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, onData);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, onProgress);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &transfer);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, curlError);
  curl_easy_setopt(curl, CURLOPT_OPENSOCKETFUNCTION, openSocket);
  curl_easy_setopt(curl, CURLOPT_OPENSOCKETDATA, &guard);

  CURLcode code = curl_easy_perform(curl);
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &result.status);
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);

  if (code == CURLE_OK) {
    result.finished = true;
    result.body = std::move(transfer.body);
  } else if (code == CURLE_ABORTED_BY_CALLBACK) {
    result.failure = ModelAnswer::Outcome::kAborted;
    result.detail = "the call was ended as the service stopped";
  } else if (code == CURLE_OPERATION_TIMEDOUT) {
    result.failure = ModelAnswer::Outcome::kTimeout;
    result.detail = "no answer within " + std::to_string(timeouts.totalSeconds) + " s";
  } else if (!guard.refused.empty()) {
    result.detail = "the provider's address " + guard.refused +
                    " is loopback, link-local or private; PAIRLOOM_MODEL_PRIVATE=1 allows it";
  } else if (transfer.overflow) {
    result.detail = "the answer is larger than " + std::to_string(timeouts.maxResponseBytes) +
                    " bytes";
  } else {
    result.detail = curlError[0] ? curlError : curl_easy_strerror(code);
  }
  return result;
}

std::string trimmedBase(std::string base) {
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

}  // namespace

ModelAnswer callModel(const ModelConfig& config, std::string_view prompt,
                      const ModelTimeouts& timeouts, const std::atomic<bool>& stop) {
  std::string body = chatRequestBody(config, prompt);
  Exchange result = exchange(chatUrl(config.base), config.key, config.allowPrivateAddresses, &body,
                             timeouts, stop);
  ModelAnswer answer;
  if (result.finished) {
    answer = readChatAnswer(static_cast<int>(result.status), result.body);
  } else {
    answer.outcome = result.failure;
    answer.detail = std::move(result.detail);
  }
  answer.detail = scrubDetail(answer.detail, config.key);
  return answer;
}

ModelList readModelList(int status, std::string_view body) {
  ModelList list;
  list.httpStatus = status;
  if (status < 200 || status > 299) {
    list.outcome = ModelAnswer::Outcome::kStatus;
    list.detail = "HTTP " + std::to_string(status) + ": " + providerMessage(body);
    return list;
  }
  json value = json::parse(body, nullptr, false);
  const json* data = nullptr;
  if (!value.is_discarded() && value.is_object()) {
    auto it = value.find("data");
    if (it != value.end() && it->is_array()) data = &*it;
  }
  if (!data) {
    list.outcome = ModelAnswer::Outcome::kNoContent;
    list.detail = "the answer has no data list";
    return list;
  }
  list.outcome = ModelAnswer::Outcome::kOk;
  for (const json& entry : *data) {
    if (list.ids.size() >= kMaxModelIds) break;
    if (!entry.is_object()) continue;
    auto id = entry.find("id");
    if (id == entry.end() || !id->is_string()) continue;
    const std::string& text = id->get_ref<const std::string&>();
    if (!text.empty() && text.size() <= kMaxModelIdBytes) list.ids.push_back(text);
  }
  return list;
}

ModelList listModels(const ModelConfig& config, const ModelTimeouts& timeouts,
                     const std::atomic<bool>& stop) {
  Exchange result = exchange(trimmedBase(config.base) + "/models", config.key,
                             config.allowPrivateAddresses, nullptr, timeouts, stop);
  ModelList list;
  if (result.finished) {
    list = readModelList(static_cast<int>(result.status), result.body);
  } else {
    list.outcome = result.failure;
    list.detail = std::move(result.detail);
  }
  list.detail = scrubDetail(list.detail, config.key);
  return list;
}

}  // namespace pairloom
