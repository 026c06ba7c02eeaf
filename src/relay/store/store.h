// store/: the Store contract, its SQLite and PostgreSQL back ends, the PostgreSQL connection and
// the filters' SQL. Uses nostr/ and unix_time.h; agent/ borrows its connection helpers.
//
// Durable storage of the events the relay keeps: direct messages (kind 4444) and each author's
// newest card (kind 31000, "d" "card"), with card search.
//
// Thread-safety: a Store is safe for concurrent use from any number of threads without outside
// locking. Saves are committed in the order they were queued, by the store's own writer thread;
// queries run on the calling thread and never wait for the writer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "nostr/event.h"
#include "nostr/protocol.h"
#include "nostr/refusal.h"
#include "status.h"

namespace pairloom {

// Direct messages that one key may have stored for one recipient per UTC day, by the relay's
// clock: twice a whole replay (a client reads the newest 2000 of each side), so a conversation
// that fills a replay in one day still goes on, while one stranger can flood an inbox only once
// a day and never the recipient's own sent messages, which replay under a share of their own.
// Any quota of a replay or more lets one flood fill the inbox's replay for that day; what it
// bounds is the flood's length and what one sender stores for one recipient (79 MB a day at
// the largest messages).
inline constexpr int64_t kDirectMessagesPerRecipientPerDay = 4000;

// The same for a sender whom the recipient never wrote to: a request and what may follow it
// while it waits for an answer need a handful, and a stranger's key cannot fill an inbox's
// replay alone. Once the recipient has written to the sender, the quota above holds.
inline constexpr int64_t kDirectMessagesToStrangerPerDay = 50;

// What the admin console shows of the relay.
struct RelayCounts {
  int64_t users = 0;  // identities that ever authenticated
  int64_t cards = 0;  // live cards (withdrawn ones not counted)
  int64_t dms = 0;    // stored direct messages
};

struct StoreOptions {
  int64_t directMessagesPerRecipientPerDay = kDirectMessagesPerRecipientPerDay;
  int64_t directMessagesToStrangerPerDay = kDirectMessagesToStrangerPerDay;
  // The relay's clock in unix seconds; the system clock when empty (tests set their own).
  std::function<int64_t()> now;
};

class Store {
 public:
  enum class Outcome {
    kStored,     // committed: the event is durable and every later query sees it
    kDuplicate,  // the same event was stored before; nothing changed
    kRefused,    // not stored, for a reason the author can act on (`refusal` says which)
    kFailed,     // not stored: the database could not write it
  };
  struct SaveResult {
    Outcome outcome;
    // Why it was not stored; nullopt when it was.
    std::optional<Refusal> refusal;

    // The OK message for the client: "" when stored.
    std::string message() const { return refusal ? refusal->message() : std::string(); }
  };
  using SaveCallback = std::function<void(const SaveResult&)>;

  struct QueryResult {
    std::vector<std::string> events;  // JSON texts, newest first (the lower id first in a second)
    size_t bytes = 0;                 // their total size
    bool truncated = false;           // a filter had more to give than its share of the bytes
    bool failed = false;              // the database could not be read; `events` is empty
  };

  // Opens the store at `path` (an SQLite file, created when missing; or a postgresql:// address
  // of a database that several relay processes may share) and starts its writer.
  // Fails when the database cannot be opened or prepared.
  static Result<std::unique_ptr<Store>> open(const std::string& path);
  static Result<std::unique_ptr<Store>> open(const std::string& path, const StoreOptions& options);

  Store() = default;
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;
  // Commits and answers every save queued before it, then closes. No call may run meanwhile.
  virtual ~Store() = default;

  // Queues `event` (verified, and accepted by checkPublish) for storage. `done` runs exactly
  // once, on the writer thread, after the transaction holding the event has committed or
  // failed: only a kStored answer there means that the event survives a crash of the process,
  // so it is the moment to send the author's OK and deliver the event live. `done` must not
  // block: the writer waits for it. The store keeps `event` until `done` has run.
  //
  // Refused here: a direct message larger than our client can send, and one more direct message
  // to a recipient than the sender's daily quota allows; an older card than the stored one.
  virtual void save(std::shared_ptr<const Event> event, SaveCallback done) = 0;

  // The stored events matching any of `filters` that `viewer` may read (mayRead: direct messages
  // only to their author and their "p" recipients; "" reads none), each event once, newest
  // first. Each filter gives at most its limit, and reads into its own share of `maxBytes`, in
  // proportion to its limit, so that a filter flooded with large events cannot push another
  // filter's events out. All filters see one snapshot.
  virtual QueryResult query(const std::vector<Filter>& filters, const std::string& viewer,
                            size_t maxBytes = SIZE_MAX) = 0;

  struct ItemsResult {
    std::vector<std::pair<int64_t, std::string>> items;  // (created_at, id), newest first
    bool failed = false;  // the database could not be read; `items` is empty
  };
  // The (created_at, id) of the newest filter.limit stored events matching `filter` that `viewer`
  // may read, under the rules of query(), for set reconciliation: the ids and times alone,
  // without reading the events.
  virtual ItemsResult queryItems(const Filter& filter, const std::string& viewer) = 0;

  // The database's plan for one filter's queries, one step a line (for tests of the indexes);
  // "" when the filter selects nothing for `viewer`.
  virtual std::string explain(const Filter& filter, const std::string& viewer) = 0;

  // The number of stored events; fails when the database cannot be read.
  virtual Result<int64_t> countEvents() = 0;

  // Events that other relay processes sharing this database have stored, each once, after its
  // commit, on a thread of the store's; the handler must not block. Set before traffic starts,
  // and set to nullptr before whatever it uses goes away. A store of one process has none.
  using ForeignEventHandler = std::function<void(std::shared_ptr<const Event>)>;
  virtual void onForeignEvents(ForeignEventHandler) {}

  // Notes that `pubkey` authenticated, for the identity count. Never waits: the note is written
  // behind the queued saves, and a note that cannot be written is lost without a report.
  virtual void noteIdentity(const std::string& pubkey) = 0;
  // All three from one snapshot; fails when the database cannot be read.
  virtual Result<RelayCounts> counts() = 0;
};

}  // namespace pairloom
