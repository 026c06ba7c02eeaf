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

ModelAnswer callModel(const ModelConfig& config, std::string_view prompt,
                      const ModelTimeouts& timeouts, const std::atomic<bool>& stop) {
  ModelAnswer answer;
  CURL* curl = curl_easy_init();
  if (!curl) {
    answer.detail = "libcurl could not start a transfer";
    return answer;
  }
  std::string url = chatUrl(config.base);
  std::string body = chatRequestBody(config, prompt);
  std::string authorization = "Authorization: Bearer " + config.key;
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  headers = curl_slist_append(headers, authorization.c_str());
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
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
  curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, onData);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, onProgress);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &transfer);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, curlError);

  CURLcode code = curl_easy_perform(curl);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);

  if (code == CURLE_OK) {
    answer = readChatAnswer(static_cast<int>(status), transfer.body);
  } else if (code == CURLE_ABORTED_BY_CALLBACK) {
    answer.outcome = ModelAnswer::Outcome::kAborted;
    answer.detail = "the call was ended as the service stopped";
  } else if (code == CURLE_OPERATION_TIMEDOUT) {
    answer.outcome = ModelAnswer::Outcome::kTimeout;
    answer.detail = "no answer within " + std::to_string(timeouts.totalSeconds) + " s";
  } else if (transfer.overflow) {
    answer.detail = "the answer is larger than " + std::to_string(timeouts.maxResponseBytes) +
                    " bytes";
  } else {
    answer.detail = curlError[0] ? curlError : curl_easy_strerror(code);
  }
  answer.detail = scrubDetail(answer.detail, config.key);
  return answer;
}

}  // namespace pairloom
