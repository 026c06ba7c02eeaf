#include "model_client.h"

#include <curl/curl.h>

#include <mutex>
#include <nlohmann/json.hpp>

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
  return std::string(body.substr(0, 300));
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
  std::string out(text);
  if (key.size() >= 4) {
    for (size_t at = out.find(key); at != std::string::npos; at = out.find(key, at)) {
      out.replace(at, key.size(), "[key]");
    }
  }
  for (char& c : out) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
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

// A GET when `body` is null, else a JSON POST; the key goes only into the Authorization header.
Exchange exchange(const std::string& url, const std::string& key, const std::string* body,
                  const ModelTimeouts& timeouts, const std::atomic<bool>& stop) {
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
  Exchange result = exchange(chatUrl(config.base), config.key, &body, timeouts, stop);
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
  Exchange result = exchange(trimmedBase(config.base) + "/models", config.key, nullptr, timeouts,
                             stop);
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
