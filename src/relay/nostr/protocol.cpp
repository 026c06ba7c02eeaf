/*
 * Turns client text frames into checked messages, builds the relay's replies, and holds the rules
 * for who may read, publish and authenticate. A frame passes size and depth limits before it is
 * parsed, then its type decides which arguments are read; the outcome carries either a message or
 * a ready reply that explains the refusal. Filters are normalised while being read, and the same
 * filter objects later test events. Relay addresses, both the accepted ones and the one a client
 * names, go through the same normalisation so that they can be compared as plain strings.
 */
#include "nostr/protocol.h"

#include <algorithm>
#include <cctype>
#include <nlohmann/json.hpp>

#include "ascii.h"
#include "nostr/negentropy.h"

namespace pairloom {
namespace {

using nlohmann::json;

// Entries read before a bad one stay in `out`, so a caller must drop the filter when this gives
// false. The length is checked before any string is copied.
bool readHexList(const json& value, const Limits& limits, std::vector<std::string>& out) {
  if (!value.is_array() || value.size() > limits.maxFilterValues) return false;
  for (const auto& item : value) {
    if (!item.is_string() || !isLowerHex(item.get_ref<const std::string&>(), 64)) return false;
    out.push_back(item.get<std::string>());
  }
  return true;
}

// Reads one filter; nullopt on success.
std::optional<Refusal> readFilter(const json& value, const Limits& limits, Filter& out) {
  if (!value.is_object()) return Refusal{Why::kFilterNotObject};
  // The default goes in before the keys are read, so that a "limit" key can replace it whatever
  // its position.
  out.limit = limits.defaultLimit;
  for (const auto& [key, item] : value.items()) {
    if (key == "ids") {
      if (!readHexList(item, limits, out.ids)) return Refusal{Why::kFilterIds};
    } else if (key == "authors") {
      if (!readHexList(item, limits, out.authors)) return Refusal{Why::kFilterAuthors};
    } else if (key == "kinds") {
      if (!item.is_array() || item.size() > limits.maxFilterValues) {
        return Refusal{Why::kFilterKinds};
      }
      for (const auto& kind : item) {
        int64_t k = 0;
        // Kinds outside 0 to 65535 refuse the whole filter instead of being dropped, since a
        // filter with fewer kinds would mean something else.
        if (!readInteger(kind, k) || k < 0 || k > 65535) return Refusal{Why::kFilterKinds};
        out.kinds.push_back(k);
      }
    } else if (key.size() == 2 && key[0] == '#' &&
               std::isalpha(static_cast<unsigned char>(key[1]))) {
      if (!item.is_array() || item.size() > limits.maxFilterValues) {
        return Refusal{Why::kFilterTag, key};
      }
      std::vector<std::string> values;
      for (const auto& v : item) {
        if (!v.is_string()) return Refusal{Why::kFilterTag, key};
        values.push_back(v.get<std::string>());
      }
      // The name is stored without its '#', as "p" for "#p", because matching compares it with a
      // tag's first element.
      out.tags.emplace_back(key.substr(1), std::move(values));
    } else if (key == "since" || key == "until") {
      int64_t t = 0;
      if (!readInteger(item, t)) return Refusal{Why::kFilterTime, key};
      (key == "since" ? out.since : out.until) = t;
    } else if (key == "limit") {
      int64_t limit = 0;
      if (!readInteger(item, limit) || limit < 0) return Refusal{Why::kFilterLimit};
      // A limit that is too high is lowered, not refused: with maxLimit 500, a request for 2000
      // becomes 500. Zero is allowed.
      out.limit = std::min(limit, limits.maxLimit);
    } else if (key == "search") {
      if (!item.is_string()) return Refusal{Why::kSearchNotText};
      // The text is kept beside its terms because text without usable terms must match nothing,
      // while no text at all means no search condition.
      out.search = item.get<std::string>();
      if (out.search.size() > limits.maxSearchLength) return Refusal{Why::kSearchTooLong};
      out.searchTerms = searchTerms(out.search);
      if (out.searchTerms.size() > kMaxSearchTerms) {
        return Refusal{Why::kTooManySearchTerms, std::to_string(kMaxSearchTerms)};
      }
    }
    // Other keys are extensions this relay does not know; NIP-01 lets it ignore them.
  }
  return std::nullopt;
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

// Lower-cases the host and drops one trailing :80 or :443, whatever the scheme was, so "Host:443"
// and "host" compare equal. Other ports stay part of the host.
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

// Cuts the query and fragment, then trailing slashes, so "/relay/?x=1" becomes "/relay". An empty
// path and "/" both end up as "/".
std::string normalPath(std::string_view path) {
  path = path.substr(0, path.find_first_of("?#"));
  std::string p(path);
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  if (p.empty()) p = "/";
  return p;
}

}  // namespace

// False only for a search whose text yielded no terms; such a filter can be answered without
// looking at any event.
bool Filter::canMatch() const { return search.empty() || !searchTerms.empty(); }

// All conditions must hold, and within one list any value will do. An empty list sets no
// condition. `limit` plays no part here, so whoever collects the results has to count them.
bool Filter::matches(const Event& event, const CardTokens* cardTokens) const {
  if (!ids.empty() && !contains(ids, event.id)) return false;
  if (!authors.empty() && !contains(authors, event.pubkey)) return false;
  if (!kinds.empty() && !contains(kinds, event.kind)) return false;
  // Both time limits are inclusive: an event created exactly at `since` or `until` matches.
  if (since && event.createdAt < *since) return false;
  if (until && event.createdAt > *until) return false;
  for (const auto& [name, values] : tags) {
    // Looks at every tag of that name, not only the first, and compares just its second element.
    // Tags with a single element never match.
    bool found = std::any_of(event.tags.begin(), event.tags.end(), [&](const auto& tag) {
      return tag.size() >= 2 && tag[0] == name && contains(values, tag[1]);
    });
    if (!found) return false;
  }
  if (!search.empty()) {
    if (!isSearchableCard(event)) return false;
    if (searchTerms.empty()) return false;
    // `cardTokens`, when given, replaces the test against the event's search text, so it has to
    // belong to this same event.
    return cardTokens ? cardTokens->matches(searchTerms)
                      : matchesTerms(searchTerms, event.searchText);
  }
  return true;
}

// Direct messages are readable by their author and by every key named in a "p" tag; other kinds
// are open to all. An empty viewer is turned away before the comparisons, so it cannot equal an
// empty tag value.
bool mayRead(const Event& event, std::string_view viewer) {
  if (event.kind != kKindDirectMessage) return true;
  if (viewer.empty()) return false;
  if (event.pubkey == viewer) return true;
  return std::any_of(event.tags.begin(), event.tags.end(), [&](const auto& tag) {
    return tag.size() >= 2 && tag[0] == "p" && tag[1] == viewer;
  });
}

// Counts open brackets without parsing and gives up as soon as the depth passes `stopAt`, so the
// result is then stopAt + 1 and not the true depth. Brackets inside strings do not count:
// [{"a":"]"}] has depth 2. Whether the brackets pair up correctly is left to the parser.
size_t jsonDepth(std::string_view text, size_t stopAt) {
  size_t depth = 0;
  size_t deepest = 0;
  bool inString = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (inString) {
      if (c == '\\') {
        // Steps over the escaped character, so that \" does not end the string.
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
      // The depth > 0 test above keeps stray closing brackets from wrapping the unsigned counter.
      --depth;
    }
  }
  return deepest;
}

ParsedFrame parseClientFrame(std::string_view text, const Limits& limits) {
  ParsedFrame out;
  // Sets the reply and returns a copy of the result. The helpers below ignore that copy and rely
  // on the reply left in `out`.
  auto notice = [&](Refusal refusal) {
    out.reply = noticeMessage(refusal.message());
    return out;
  };
  if (text.size() > limits.maxMessageBytes) return notice({Why::kFrameTooLarge});
  // nlohmann's parser recurses per nesting level; bound it before parsing.
  if (jsonDepth(text, limits.maxJsonDepth) > limits.maxJsonDepth) {
    return notice({Why::kFrameTooDeep});
  }
  // With exceptions switched off, a syntax error comes back as a discarded value, which the next
  // line tests.
  json value = json::parse(text.begin(), text.end(), nullptr, false);
  if (value.is_discarded()) return notice({Why::kNotJson});
  if (!value.is_array() || value.empty() || !value[0].is_string()) {
    return notice({Why::kNotMessage});
  }
  // A reference into value[0], so that element must stay in place while `type` is used. The event
  // helper moves only value[1].
  const std::string& type = value[0].get_ref<const std::string&>();
  ClientMessage msg;

  // Reads the single event of EVENT and AUTH frames. On false the reply is already set and the
  // caller just returns `out`.
  auto readEventArg = [&](MessageType kind) -> bool {
    msg.type = kind;
    if (value.size() != 2) {
      notice({Why::kOneEventOnly, type});
      return false;
    }
    // Moving out of the parsed frame spares a copy of every string of the event.
    auto event = parseEvent(std::move(value[1]));
    if (!event) {
      // A refused event is left unmoved by parseEvent, so its id can still be read here. A string
      // id of at most 64 bytes gets an OK reply that the client can match to its event; anything
      // else gets a notice.
      const std::string& error = event.error().message();
      const json& ev = value[1];
      auto id = ev.is_object() ? ev.find("id") : ev.end();
      if (ev.is_object() && id != ev.end() && id->is_string() &&
          id->get_ref<const std::string&>().size() <= 64) {
        out.reply = okMessage(id->get_ref<const std::string&>(), false, error);
      } else {
        out.reply = noticeMessage(error);
      }
      return false;
    }
    msg.event = std::move(event).value();
    // Measures the rebuilt JSON text that would be stored and forwarded, not the bytes received,
    // so extra whitespace in the frame does not count against this limit.
    if (msg.event.raw.size() > limits.maxEventBytes) {
      out.reply = okMessage(msg.event.id, false,
                            Refusal{Why::kEventTooLarge, std::to_string(limits.maxEventBytes)}.message());
      return false;
    }
    if (msg.event.tags.size() > limits.maxTags) {
      out.reply = okMessage(msg.event.id, false,
                            Refusal{Why::kTooManyTags, std::to_string(limits.maxTags)}.message());
      return false;
    }
    return true;
  };

  // A bad subscription id is answered with a notice, because CLOSED and NEG-ERR would need a
  // usable id to refer to.
  auto readSubId = [&]() -> bool {
    if (value.size() < 2 || !value[1].is_string() ||
        value[1].get_ref<const std::string&>().empty() ||
        value[1].get_ref<const std::string&>().size() > limits.maxSubIdLength) {
      notice({Why::kBadSubId, std::to_string(limits.maxSubIdLength)});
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
    // Cannot underflow: readSubId has made sure that there are at least two elements.
    size_t count = value.size() - 2;
    if (count == 0) {
      out.reply = closedMessage(msg.subId, Refusal{Why::kNoFilter}.message());
      out.refusedSubId = msg.subId;
      return out;
    }
    if (count > limits.maxFilters) {
      out.reply = closedMessage(
          msg.subId, Refusal{Why::kTooManyFilters, std::to_string(limits.maxFilters)}.message());
      out.refusedSubId = msg.subId;
      return out;
    }
    for (size_t i = 2; i < value.size(); ++i) {
      Filter filter;
      // One bad filter refuses the whole request; filters read before it are not served on their
      // own.
      if (auto refusal = readFilter(value[i], limits, filter)) {
        out.reply = closedMessage(msg.subId, refusal->message());
        out.refusedSubId = msg.subId;
        return out;
      }
      // A repeated filter would only read the same rows again.
      if (std::find(msg.filters.begin(), msg.filters.end(), filter) == msg.filters.end()) {
        msg.filters.push_back(std::move(filter));
      }
    }
    // All filters of a request share one budget, handed out in order. With 1000 in total, limits
    // of 600, 600 and 100 become 600, 400 and 0. This runs after repeats are removed, so they use
    // up nothing and are compared by the limits they were read with.
    int64_t left = limits.maxLimitPerReq;
    for (auto& filter : msg.filters) {
      filter.limit = std::min(filter.limit, left);
      left -= filter.limit;
    }
  } else if (type == "CLOSE") {
    msg.type = MessageType::kClose;
    if (!readSubId()) return out;
  } else if (type == "NEG-OPEN" || type == "NEG-MSG" || type == "NEG-CLOSE") {
    msg.type = type == "NEG-OPEN"  ? MessageType::kNegOpen
               : type == "NEG-MSG" ? MessageType::kNegMsg
                                   : MessageType::kNegClose;
    if (!readSubId()) return out;
    auto refuse = [&](Refusal refusal) {
      out.reply = negErrMessage(msg.subId, refusal.message());
      out.refusedNegId = msg.subId;
      return out;
    };
    // Element counts include the type and the subscription id: NEG-OPEN adds a filter and a hex
    // message, NEG-MSG only the message, NEG-CLOSE nothing.
    size_t arity = msg.type == MessageType::kNegOpen ? 4 : msg.type == MessageType::kNegMsg ? 3 : 2;
    if (value.size() != arity) return refuse({Why::kNegMessage, type});
    if (msg.type != MessageType::kNegClose) {
      if (msg.type == MessageType::kNegOpen) {
        Limits negLimits = limits;
        // One more than the permitted number of items, so that a query under this limit can tell a
        // full set from one that is too large: with 500 permitted, a 501st row shows the excess.
        // The limits for ordinary requests do not apply here.
        negLimits.defaultLimit = negLimits.maxLimit = static_cast<int64_t>(limits.maxNegItems) + 1;
        Filter filter;
        if (auto refusal = readFilter(value[2], negLimits, filter)) return refuse(*refusal);
        msg.filters.push_back(std::move(filter));
      }
      // The hex message is the last element in both forms, at index 3 for NEG-OPEN and 2 for
      // NEG-MSG.
      const json& hex = value[arity - 1];
      if (!hex.is_string()) return refuse({Why::kNegMessage, "hex"});
      const std::string& text = hex.get_ref<const std::string&>();
      // Two digits make one byte, so the text may be twice the byte limit. Checking here avoids
      // decoding an oversized message.
      if (text.size() > 2 * limits.maxNegMessageBytes) {
        return refuse({Why::kNegMessageTooLarge, std::to_string(limits.maxNegMessageBytes)});
      }
      // Decoding accepts an empty string, but a reconciliation message has at least its version
      // byte, so emptiness is refused separately.
      if (!negentropy::fromHexString(text, msg.negMessage) || msg.negMessage.empty()) {
        return refuse({Why::kNegMessage, "hex"});
      }
    }
  } else {
    return notice({Why::kUnknownType});
  }
  // The only place that sets the message, so every earlier return leaves it unset.
  out.message = std::move(msg);
  return out;
}

// Gives 32 hex digits from 16 random bytes. When the source fails, the buffer holds nothing usable
// and no challenge is made.
std::optional<std::string> newChallenge(RandomBytes randomBytes) {
  unsigned char bytes[16];
  if (randomBytes(bytes, sizeof bytes) != 1) return std::nullopt;
  return toHex(bytes, sizeof bytes);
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
  // The fixed parts take 13 bytes with the quotes around the id, so 16 spare bytes avoid a second
  // allocation for an id that needs no escapes.
  out.reserve(rawEvent.size() + subId.size() + 16);
  out += "[\"EVENT\",";
  out += quoted(subId);
  out += ',';
  // Inserted as it is, without quoting, so `rawEvent` must already be a complete JSON object.
  out += rawEvent;
  out += ']';
  return out;
}

std::string negMsgMessage(std::string_view subId, std::string_view message) {
  // Hex digits need no escaping, so the quotes are written directly.
  return "[\"NEG-MSG\"," + quoted(subId) + ",\"" + negentropy::toHexString(message) + "\"]";
}

std::string negErrMessage(std::string_view subId, std::string_view reason) {
  return "[\"NEG-ERR\"," + quoted(subId) + "," + quoted(reason) + "]";
}

// Reduces a URL to host and path. The scheme must be one of four but is not kept, so ws and https
// forms of one address compare equal. A host part containing '@', meaning user information, is
// refused.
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

Result<std::vector<RelayAddress>> acceptedRelayAddresses(std::string_view publicRelay,
                                                         std::string_view listenHost,
                                                         uint16_t port) {
  if (!publicRelay.empty()) {
    auto address = parseRelayAddress(publicRelay);
    std::string scheme = lowerAscii(publicRelay.substr(0, publicRelay.find("://")));
    // The parser also takes http and https, which clients may name but the configured address may
    // not use, hence the second look at the scheme.
    if (!address || (scheme != "ws" && scheme != "wss")) {
      return Status::error(
          "PAIRLOOM_PUBLIC_RELAY must be the relay's public ws:// or wss:// address, such as "
          "wss://relay.example.org/relay, got \"" +
          std::string(publicRelay) + "\"");
    }
    // A configured address is the only one accepted; the listening host and port then play no
    // part.
    return std::vector<RelayAddress>{*address};
  }
  if (!addressInRanges(listenHost, loopbackRanges())) {
    return Status::error("PAIRLOOM_PUBLIC_RELAY is required when listening on " +
                         std::string(listenHost) +
                         ": set it to the address clients dial (wss://your.host/relay), or listen "
                         "on loopback only");
  }
  std::string suffix = ":" + std::to_string(port);
  std::vector<RelayAddress> out;
  // A colon in the host marks an IPv6 literal, which URLs write in brackets, so "::1" becomes
  // "[::1]".
  std::string own = listenHost.find(':') == std::string_view::npos
                        ? std::string(listenHost)
                        : "[" + std::string(listenHost) + "]";
  for (const std::string& host : {own, std::string("127.0.0.1"), std::string("localhost"),
                                  std::string("[::1]")}) {
    // The port is added before normalising, so port 80 or 443 disappears here just as it does from
    // the address a client names.
    RelayAddress address{normalHost(host + suffix), "/relay"};
    // The listening host often repeats one of the fixed names: with "::1" the list ends up with
    // three entries, not four.
    bool known = std::any_of(out.begin(), out.end(),
                             [&](const RelayAddress& a) { return a.host == address.host; });
    if (!known) out.push_back(std::move(address));
  }
  return out;
}

size_t searchFilterCount(const std::vector<Filter>& filters) {
  return static_cast<size_t>(std::count_if(filters.begin(), filters.end(),
                                           [](const Filter& f) { return !f.search.empty(); }));
}

// Every filter counts as one plus its listed values: two ids, one kind and a tag with three values
// give 1 + 2 + 1 + 3 = 7. Times, limit and search text add nothing.
size_t filterValueCount(const std::vector<Filter>& filters) {
  size_t count = 0;
  for (const Filter& f : filters) {
    count += 1 + f.ids.size() + f.authors.size() + f.kinds.size();
    for (const auto& [name, values] : f.tags) count += values.size();
  }
  return count;
}

// Checks only what the event says; its id and signature are verifyEvent's concern. The challenge
// must equal the one passed in, which ties the event to that challenge.
std::optional<Refusal> checkAuthEvent(const Event& event, std::string_view challenge,
                                      const std::vector<RelayAddress>& expected, int64_t now,
                                      const Limits& limits) {
  if (event.kind != kKindAuth) return Refusal{Why::kAuthKind};
  const std::string* tagChallenge = event.firstTagValue("challenge");
  if (!tagChallenge || *tagChallenge != challenge) return Refusal{Why::kAuthChallenge};
  const std::string* relay = event.firstTagValue("relay");
  auto named = relay ? parseRelayAddress(*relay) : std::nullopt;
  // Host and path must both equal those of one accepted address. A missing or unreadable relay tag
  // leaves `named` empty and fails as well.
  bool ours = named && std::any_of(expected.begin(), expected.end(), [&](const RelayAddress& a) {
                return named->host == a.host && named->path == a.path;
              });
  if (!ours) return Refusal{Why::kAuthRelay};
  // The window reaches both ways and includes its ends: with now at 1000 and 600 seconds allowed,
  // 400 to 1600 passes.
  if (event.createdAt > now + limits.authWindowSeconds ||
      event.createdAt < now - limits.authWindowSeconds) {
    return Refusal{Why::kAuthStale};
  }
  return std::nullopt;
}

std::optional<Refusal> checkPublish(const Event& event, std::string_view authedKey, int64_t now,
                                    const Limits& limits) {
  if (authedKey.empty()) return Refusal{Why::kNotAuthenticated};
  if (event.pubkey != authedKey) return Refusal{Why::kOtherAuthor};
  // Only the future is limited; an old timestamp is no reason for refusal here.
  if (event.createdAt > now + limits.maxFutureSeconds) return Refusal{Why::kFromTheFuture};
  // Only direct messages and cards can pass; every other kind ends in a refusal.
  switch (event.kind) {
    case kKindDirectMessage: {
      const std::string* to = event.firstTagValue("p");
      if (!to || !isLowerHex(*to, 64)) return Refusal{Why::kDirectMessageWithoutRecipient};
      return std::nullopt;
    }
    case kKindCard: {
      const std::string* d = event.firstTagValue("d");
      // With "d" fixed, each author has a single address (pubkey, kind, d) for cards, which is
      // what NIP-01 replaces addressable events by.
      if (!d || *d != "card") return Refusal{Why::kCardWithoutD};
      return std::nullopt;
    }
    case kKindAuth:
      return Refusal{Why::kAuthKindPublished};
    case kKindAgentRequest:
      return Refusal{Why::kAgentKindPublished};
    default:
      return Refusal{Why::kKindNotKept, std::to_string(event.kind)};
  }
}

}  // namespace pairloom
