#include "protocol.h"

#include <algorithm>
#include <cctype>
#include <nlohmann/json.hpp>

namespace pairloom {
namespace {

using nlohmann::json;

bool readHexList(const json& value, const Limits& limits, std::vector<std::string>& out) {
  if (!value.is_array() || value.size() > limits.maxFilterValues) return false;
  for (const auto& item : value) {
    if (!item.is_string() || !isLowerHex(item.get_ref<const std::string&>(), 64)) return false;
    out.push_back(item.get<std::string>());
  }
  return true;
}

// Reads one filter; returns the refusal text, or "" on success.
std::string readFilter(const json& value, const Limits& limits, Filter& out) {
  if (!value.is_object()) return "invalid: a filter must be an object";
  out.limit = limits.defaultLimit;
  for (const auto& [key, item] : value.items()) {
    if (key == "ids") {
      if (!readHexList(item, limits, out.ids)) return "invalid: ids must be a list of event ids";
    } else if (key == "authors") {
      if (!readHexList(item, limits, out.authors)) {
        return "invalid: authors must be a list of 64-digit hex keys";
      }
    } else if (key == "kinds") {
      if (!item.is_array() || item.size() > limits.maxFilterValues) {
        return "invalid: kinds must be a list of integers";
      }
      for (const auto& kind : item) {
        int64_t k = 0;
        if (!readInteger(kind, k) || k < 0 || k > 65535) {
          return "invalid: kinds must be a list of integers";
        }
        out.kinds.push_back(k);
      }
    } else if (key.size() == 2 && key[0] == '#' &&
               std::isalpha(static_cast<unsigned char>(key[1]))) {
      if (!item.is_array() || item.size() > limits.maxFilterValues) {
        return "invalid: " + key + " must be a list of strings";
      }
      std::vector<std::string> values;
      for (const auto& v : item) {
        if (!v.is_string()) return "invalid: " + key + " must be a list of strings";
        values.push_back(v.get<std::string>());
      }
      out.tags.emplace_back(key.substr(1), std::move(values));
    } else if (key == "since" || key == "until") {
      int64_t t = 0;
      if (!readInteger(item, t)) return "invalid: " + key + " must be an integer";
      (key == "since" ? out.since : out.until) = t;
    } else if (key == "limit") {
      int64_t limit = 0;
      if (!readInteger(item, limit) || limit < 0) {
        return "invalid: limit must be a non-negative integer";
      }
      out.limit = std::min(limit, limits.maxLimit);
    } else if (key == "search") {
      if (!item.is_string()) return "invalid: search must be a string";
      out.search = item.get<std::string>();
      if (out.search.size() > limits.maxSearchLength) return "invalid: search text is too long";
      out.searchTerms = searchTerms(out.search);
      if (std::string refusal = searchRefusal(out.searchTerms); !refusal.empty()) return refusal;
    }
    // Other keys are extensions this relay does not know; NIP-01 lets it ignore them.
  }
  return "";
}

template <typename T>
bool contains(const std::vector<T>& list, const T& value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

std::string quoted(std::string_view text) {
  // Subscription ids and ids are plain ASCII; they need no escapes and no JSON value (a replay
  // quotes the subscription id once per event).
  bool plain = std::all_of(text.begin(), text.end(),
                           [](char c) { return c >= 0x20 && c < 0x7f && c != '"' && c != '\\'; });
  if (plain) {
    std::string out;
    out.reserve(text.size() + 2);
    out += '"';
    out += text;
    out += '"';
    return out;
  }
  return json(std::string(text)).dump(-1, ' ', false);
}

std::string lowerAscii(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string normalHost(std::string_view host) {
  std::string h = lowerAscii(host);
  for (const char* port : {":80", ":443"}) {
    std::string_view p(port);
    if (h.size() > p.size() && h.compare(h.size() - p.size(), p.size(), p) == 0) {
      h.resize(h.size() - p.size());
      break;
    }
  }
  return h;
}

std::string normalPath(std::string_view path) {
  path = path.substr(0, path.find_first_of("?#"));
  std::string p(path);
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  if (p.empty()) p = "/";
  return p;
}

}  // namespace

bool Filter::canMatch() const { return search.empty() || !searchTerms.empty(); }

bool Filter::matches(const Event& event) const {
  if (!ids.empty() && !contains(ids, event.id)) return false;
  if (!authors.empty() && !contains(authors, event.pubkey)) return false;
  if (!kinds.empty() && !contains(kinds, event.kind)) return false;
  if (since && event.createdAt < *since) return false;
  if (until && event.createdAt > *until) return false;
  for (const auto& [name, values] : tags) {
    bool found = std::any_of(event.tags.begin(), event.tags.end(), [&](const auto& tag) {
      return tag.size() >= 2 && tag[0] == name && contains(values, tag[1]);
    });
    if (!found) return false;
  }
  if (!search.empty()) {
    if (!isSearchableCard(event)) return false;
    return !searchTerms.empty() && matchesTerms(searchTerms, event.searchText);
  }
  return true;
}

bool mayRead(const Event& event, std::string_view viewer) {
  if (event.kind != kKindDirectMessage) return true;
  if (viewer.empty()) return false;
  if (event.pubkey == viewer) return true;
  return std::any_of(event.tags.begin(), event.tags.end(), [&](const auto& tag) {
    return tag.size() >= 2 && tag[0] == "p" && tag[1] == viewer;
  });
}

size_t jsonDepth(std::string_view text, size_t stopAt) {
  size_t depth = 0;
  size_t deepest = 0;
  bool inString = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (inString) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        inString = false;
      }
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      deepest = std::max(deepest, ++depth);
      if (deepest > stopAt) return deepest;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return deepest;
}

ParsedFrame parseClientFrame(std::string_view text, const Limits& limits) {
  ParsedFrame out;
  auto notice = [&](std::string_view message) {
    out.reply = noticeMessage(message);
    return out;
  };
  if (text.size() > limits.maxMessageBytes) return notice("invalid: message is too large");
  // nlohmann's parser recurses per nesting level; bound it before parsing.
  if (jsonDepth(text, limits.maxJsonDepth) > limits.maxJsonDepth) {
    return notice("invalid: message is nested too deeply");
  }
  json value = json::parse(text.begin(), text.end(), nullptr, false);
  if (value.is_discarded()) return notice("invalid: message is not valid JSON");
  if (!value.is_array() || value.empty() || !value[0].is_string()) {
    return notice("invalid: a message is a JSON array that starts with its type");
  }
  const std::string& type = value[0].get_ref<const std::string&>();
  ClientMessage msg;

  auto readEventArg = [&](MessageType kind) -> bool {
    msg.type = kind;
    if (value.size() != 2) {
      notice("invalid: " + type + " takes exactly one event");
      return false;
    }
    std::string error;
    if (!parseEvent(value[1], msg.event, error)) {
      const json& ev = value[1];
      auto id = ev.is_object() ? ev.find("id") : ev.end();
      if (ev.is_object() && id != ev.end() && id->is_string() &&
          id->get_ref<const std::string&>().size() <= 64) {
        out.reply = okMessage(id->get_ref<const std::string&>(), false, error);
      } else {
        notice(error);
      }
      return false;
    }
    if (msg.event.raw.size() > limits.maxEventBytes) {
      out.reply = okMessage(msg.event.id, false,
                            "invalid: event is too large (at most " +
                                std::to_string(limits.maxEventBytes) + " bytes)");
      return false;
    }
    if (msg.event.tags.size() > limits.maxTags) {
      out.reply =
          okMessage(msg.event.id, false,
                    "invalid: too many tags (at most " + std::to_string(limits.maxTags) + ")");
      return false;
    }
    return true;
  };

  auto readSubId = [&]() -> bool {
    if (value.size() < 2 || !value[1].is_string() ||
        value[1].get_ref<const std::string&>().empty() ||
        value[1].get_ref<const std::string&>().size() > limits.maxSubIdLength) {
      notice("invalid: subscription id must be a string of 1 to " +
             std::to_string(limits.maxSubIdLength) + " characters");
      return false;
    }
    msg.subId = value[1].get<std::string>();
    return true;
  };

  if (type == "EVENT") {
    if (!readEventArg(MessageType::kEvent)) return out;
  } else if (type == "AUTH") {
    if (!readEventArg(MessageType::kAuth)) return out;
  } else if (type == "REQ") {
    msg.type = MessageType::kReq;
    if (!readSubId()) return out;
    size_t count = value.size() - 2;
    if (count == 0) {
      out.reply = closedMessage(msg.subId, "invalid: REQ needs at least one filter");
      out.refusedSubId = msg.subId;
      return out;
    }
    if (count > limits.maxFilters) {
      out.reply = closedMessage(msg.subId, "invalid: too many filters (at most " +
                                               std::to_string(limits.maxFilters) + ")");
      out.refusedSubId = msg.subId;
      return out;
    }
    for (size_t i = 2; i < value.size(); ++i) {
      Filter filter;
      std::string error = readFilter(value[i], limits, filter);
      if (!error.empty()) {
        out.reply = closedMessage(msg.subId, error);
        out.refusedSubId = msg.subId;
        return out;
      }
      // A repeated filter would only read the same rows again.
      if (std::find(msg.filters.begin(), msg.filters.end(), filter) == msg.filters.end()) {
        msg.filters.push_back(std::move(filter));
      }
    }
    int64_t left = limits.maxLimitPerReq;
    for (auto& filter : msg.filters) {
      filter.limit = std::min(filter.limit, left);
      left -= filter.limit;
    }
  } else if (type == "CLOSE") {
    msg.type = MessageType::kClose;
    if (!readSubId()) return out;
  } else {
    return notice("invalid: unknown message type");
  }
  out.message = std::move(msg);
  return out;
}

std::string authMessage(std::string_view challenge) {
  return "[\"AUTH\"," + quoted(challenge) + "]";
}

std::string okMessage(std::string_view eventId, bool accepted, std::string_view message) {
  return "[\"OK\"," + quoted(eventId) + (accepted ? ",true," : ",false,") + quoted(message) + "]";
}

std::string noticeMessage(std::string_view message) {
  return "[\"NOTICE\"," + quoted(message) + "]";
}

std::string closedMessage(std::string_view subId, std::string_view message) {
  return "[\"CLOSED\"," + quoted(subId) + "," + quoted(message) + "]";
}

std::string eoseMessage(std::string_view subId) { return "[\"EOSE\"," + quoted(subId) + "]"; }

std::string eventMessage(std::string_view subId, std::string_view rawEvent) {
  std::string out;
  out.reserve(rawEvent.size() + subId.size() + 16);
  out += "[\"EVENT\",";
  out += quoted(subId);
  out += ',';
  out += rawEvent;
  out += ']';
  return out;
}

std::optional<RelayAddress> parseRelayAddress(std::string_view url) {
  size_t sep = url.find("://");
  if (sep == std::string_view::npos) return std::nullopt;
  std::string scheme = lowerAscii(url.substr(0, sep));
  if (scheme != "ws" && scheme != "wss" && scheme != "http" && scheme != "https") {
    return std::nullopt;
  }
  std::string_view rest = url.substr(sep + 3);
  size_t slash = rest.find_first_of("/?#");
  std::string_view host = rest.substr(0, slash);
  if (host.empty() || host.find('@') != std::string_view::npos) return std::nullopt;
  std::string_view path = slash == std::string_view::npos ? "" : rest.substr(slash);
  return RelayAddress{normalHost(host), normalPath(path)};
}

std::optional<RelayAddress> expectedRelayAddress(std::string_view publicRelay,
                                                 std::string_view hostHeader,
                                                 std::string_view forwardedHost,
                                                 std::string_view requestPath) {
  if (!publicRelay.empty()) return parseRelayAddress(publicRelay);
  std::string_view host = forwardedHost.empty() ? hostHeader : forwardedHost;
  // A proxy chain lists hosts outermost first.
  host = host.substr(0, host.find(','));
  while (!host.empty() && host.back() == ' ') host.remove_suffix(1);
  if (host.empty()) return std::nullopt;
  return RelayAddress{normalHost(host), normalPath(requestPath)};
}

std::string_view trustedForwardedHost(std::string_view peerIp, std::string_view header,
                                      const std::vector<AddressRange>& proxies) {
  return addressInRanges(peerIp, proxies) ? header : std::string_view();
}

std::string checkAuthEvent(const Event& event, std::string_view challenge,
                           const RelayAddress& expected, int64_t now, const Limits& limits) {
  if (event.kind != kKindAuth) return "invalid: an AUTH event must be kind 22242";
  const std::string* tagChallenge = event.firstTagValue("challenge");
  if (!tagChallenge || *tagChallenge != challenge) {
    return "invalid: the challenge does not match this connection";
  }
  const std::string* relay = event.firstTagValue("relay");
  auto named = relay ? parseRelayAddress(*relay) : std::nullopt;
  if (!named || named->host != expected.host || named->path != expected.path) {
    return "invalid: the relay tag does not name this relay";
  }
  if (event.createdAt > now + limits.authWindowSeconds ||
      event.createdAt < now - limits.authWindowSeconds) {
    return "invalid: the AUTH event's created_at is not recent";
  }
  return "";
}

std::string checkPublish(const Event& event, std::string_view authedKey, int64_t now,
                         const Limits& limits) {
  if (authedKey.empty()) return "auth-required: authenticate before publishing";
  if (event.pubkey != authedKey) {
    return "restricted: only events signed by the authenticated key are accepted";
  }
  if (event.createdAt > now + limits.maxFutureSeconds) {
    return "invalid: created_at 比中继的时钟快太多，请校准这台设备的时间";
  }
  switch (event.kind) {
    case kKindDirectMessage: {
      const std::string* to = event.firstTagValue("p");
      if (!to || !isLowerHex(*to, 64)) {
        return "invalid: a direct message needs a p tag with the recipient's hex key";
      }
      return "";
    }
    case kKindCard: {
      const std::string* d = event.firstTagValue("d");
      if (!d || *d != "card") return "invalid: kind 31000 is kept only with the tag d \"card\"";
      return "";
    }
    case kKindAuth:
      return "invalid: kind 22242 belongs in an AUTH message and is never stored";
    case kKindAgentRequest:
      return "invalid: kind 27235 goes to /api/agent and is never stored";
    default:
      return "blocked: kind " + std::to_string(event.kind) + " is not accepted by this relay";
  }
}

}  // namespace pairloom
