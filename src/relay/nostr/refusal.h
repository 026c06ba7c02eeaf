// Why the relay says no, and the one table that words it. A refusal travels as a `Refusal`
// value up to the session, which sends `message()` in an OK, a CLOSED or a NOTICE. The prefix is
// the machine-readable part NIP-01 defines; the rest is read by people, in Chinese.
#pragma once

#include <string>

namespace pairloom {

enum class Why {
  // Frames
  kFrameTooLarge,
  kFrameTooDeep,
  kNotJson,
  kNotMessage,
  kOneEventOnly,  // detail: the message type
  kUnknownType,
  kBinaryFrame,
  kBadSubId,  // detail: the longest id allowed
  // Events
  kEventTooLarge,  // detail: the largest size in bytes
  kTooManyTags,    // detail: the most tags allowed
  kBadSignature,
  kNotAuthenticated,
  kOtherAuthor,
  kFromTheFuture,
  kDirectMessageWithoutRecipient,
  kCardWithoutD,
  kAuthKindPublished,
  kAgentKindPublished,
  kKindNotKept,  // detail: the kind
  kEventRate,
  // Storage
  kDuplicate,
  kDirectMessageTooLarge,  // detail: the largest content in bytes
  kOlderCard,
  kDailyQuota,
  kStoreFailed,
  kDatabaseDown,  // the connection to a database server is lost; retried in the background
  // Authentication
  kAuthKind,
  kAuthChallenge,
  kAuthRelay,
  kAuthStale,
  kAuthRate,
  kOtherLogin,
  // Subscriptions
  kNoFilter,
  kTooManyFilters,  // detail: the most filters allowed
  kFilterNotObject,
  kFilterIds,
  kFilterAuthors,
  kFilterKinds,
  kFilterTag,   // detail: the tag key, "#p" for example
  kFilterTime,  // detail: "since" or "until"
  kFilterLimit,
  kSearchNotText,
  kSearchTooLong,
  kTooManySearchTerms,    // detail: the most terms allowed
  kTooManySubscriptions,  // detail: the most subscriptions allowed
  kTooManySearches,       // detail: the most live search filters allowed
  kTooManyFilterValues,   // detail: the most filter values allowed per connection
  kReqRate,
  kReplayBacklog,
  kRelayBusy,
  // Set reconciliation (NEG-OPEN, NEG-MSG)
  kNegMessage,          // detail: what is wrong with it
  kNegMessageTooLarge,  // detail: the largest size in bytes
  kNegTooManySessions,  // detail: the most sessions allowed
  kNegTooManyItems,     // detail: the most items allowed
  kNegNoSession,
  kNegIdle,
  kReadFailed,
};

struct Refusal {
  Refusal(Why reason, std::string value = {}) : why(reason), detail(std::move(value)) {}

  Why why;
  // Fills the one blank of the texts that name a bound or a value.
  std::string detail;

  // "prefix: text", ready to send.
  std::string message() const;
};

// The NIP-01 machine-readable prefix of `why` ("invalid", "rate-limited", ...).
const char* refusalPrefix(Why why);

}  // namespace pairloom
