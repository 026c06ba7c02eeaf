#include "store/pg_store.h"

#include <libpq-fe.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <nlohmann/json.hpp>
#include <random>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "nostr/direct_message_limits.h"
#include "nostr/search_text.h"
#include "store/filter_sql.h"
#include "unix_time.h"

namespace pairloom {
namespace {

using namespace std::chrono_literals;

constexpr size_t kMaxBatch = 4096;
// Raw event bytes of one group at most (at least one event), so that its multi-row statements
// stay a few megabytes however large the events.
constexpr size_t kMaxBatchBytes = 4 << 20;
// One notification carries the ids of many events, up to PostgreSQL's 8000-byte payload.
constexpr size_t kMaxNotifyPayload = 7900;
// How often a batch is tried again when PostgreSQL undid it to break a deadlock with another
// process (two batches taking the same authors' card rows in opposite orders).
constexpr int kBatchAttempts = 4;
constexpr auto kFirstRetry = 100ms;
constexpr auto kLastRetry = 5s;
// Events read back from the table in one statement.
constexpr size_t kMaxIdsPerRead = 1000;
constexpr const char* kChannel = "pairloom_events";
// Sequence numbers are taken at insert and become visible at commit, so a transaction can commit
// below numbers already delivered. A catch-up looks back this many numbers below the newest
// event handled; a transaction that far behind when the listening connection was lost is only
// found by the next replay.
constexpr int64_t kCatchUpWindow = 50000;
// Events delivered by one catch-up at most (the newest of those missed); a longer outage's
// earlier events are left to replays.
constexpr int64_t kMaxCatchUp = 10000;

// Tags cascade with their event; a card's row is replaced in place by a newer card, and the
// event it pointed at is deleted in the same transaction. The token index takes each card's
// tokens at once: with the fast-update list, every search read the list of cards stored since
// the last vacuum (megabytes after a busy hour) before the index itself.
const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS events(
  seq BIGSERIAL PRIMARY KEY,
  id TEXT NOT NULL UNIQUE,
  pubkey TEXT NOT NULL,
  kind INTEGER NOT NULL,
  created_at BIGINT NOT NULL,
  raw TEXT NOT NULL);
CREATE INDEX IF NOT EXISTS events_author ON events(pubkey, kind, created_at);
CREATE INDEX IF NOT EXISTS events_kind ON events(kind, created_at);
CREATE TABLE IF NOT EXISTS tags(
  ev BIGINT NOT NULL REFERENCES events(seq) ON DELETE CASCADE,
  name TEXT NOT NULL,
  value TEXT NOT NULL,
  created_at BIGINT NOT NULL,
  kind INTEGER NOT NULL);
CREATE INDEX IF NOT EXISTS tags_event ON tags(ev);
CREATE INDEX IF NOT EXISTS tags_lookup ON tags(name, value, kind, created_at);
CREATE TABLE IF NOT EXISTS cards(
  pubkey TEXT PRIMARY KEY,
  seq BIGINT NOT NULL,
  created_at BIGINT NOT NULL,
  id TEXT NOT NULL,
  tokens TEXT[] NOT NULL);
CREATE INDEX IF NOT EXISTS cards_tokens ON cards USING GIN (tokens);
ALTER INDEX cards_tokens SET (fastupdate = off);
CREATE INDEX IF NOT EXISTS cards_newest ON cards(created_at DESC, id);
CREATE TABLE IF NOT EXISTS dm_quota(
  sender TEXT NOT NULL,
  recipient TEXT NOT NULL,
  day BIGINT NOT NULL,
  count INTEGER NOT NULL,
  PRIMARY KEY (sender, recipient));
CREATE TABLE IF NOT EXISTS identities(
  pubkey TEXT PRIMARY KEY);
)sql";

std::vector<PgParam> params(const std::vector<SqlValue>& values) {
  std::vector<PgParam> out;
  out.reserve(values.size());
  for (const auto& v : values) {
    out.emplace_back(std::visit(
        [](const auto& x) -> std::string {
          if constexpr (std::is_same_v<std::decay_t<decltype(x)>, std::string>) {
            return x;
          } else {
            return std::to_string(x);
          }
        },
        v));
  }
  return out;
}

bool undoneByServer(const PgResult& result) {
  std::string state = result.sqlState();
  return state == "40P01" || state == "40001";
}

// A PostgreSQL array literal, built one element at a time.
class ArrayText {
 public:
  void add(std::string_view text) {
    next();
    out_ += '"';
    for (char c : text) {
      if (c == '"' || c == '\\') out_ += '\\';
      out_ += c;
    }
    out_ += '"';
  }
  void add(int64_t number) {
    next();
    out_ += std::to_string(number);
  }
  std::string take() {
    std::string out = out_.empty() ? std::string("{}") : std::move(out_) + '}';
    out_.clear();
    return out;
  }

 private:
  void next() { out_ += out_.empty() ? '{' : ','; }
  std::string out_;
};

std::set<std::string> recipientsOf(const Event& event) {
  std::set<std::string> recipients;
  for (const auto& tag : event.tags) {
    if (tag.size() >= 2 && tag[0] == "p") recipients.insert(tag[1]);
  }
  return recipients;
}

// Only single-letter tags are filterable (NIP-01); long values are never looked up.
std::set<std::pair<std::string, std::string>> indexedTags(const Event& event) {
  std::set<std::pair<std::string, std::string>> indexed;
  for (const auto& tag : event.tags) {
    if (tag.size() >= 2 && tag[0].size() == 1 && tag[1].size() <= 256)
      indexed.emplace(tag[0], tag[1]);
  }
  return indexed;
}

std::string makeOrigin() {
  std::random_device random;
  std::uniform_int_distribution<uint64_t> any;
  char text[40];
  snprintf(text, sizeof text, "%d.%016llx", static_cast<int>(getpid()),
           static_cast<unsigned long long>(any(random)));
  return text;
}

// One row of a filter's merged queries: its result and row there, and what orders it.
struct MergedRow {
  const PgResult* result;
  int row;
  int64_t createdAt;
  std::string id;
  int64_t seq;
};

// A filter's queries (columns created_at, id, size, seq; each newest first), run on the
// connection's open transaction and read as one: newest first, ties by the smaller id, each event
// once.
class MergedQueries {
 public:
  MergedQueries(PgConnection& conn, const std::vector<SqlQuery>& queries) {
    for (const auto& q : queries) {
      PgResult r = conn.exec(q.sql, params(q.values));
      if (!r.ok()) {
        failed_ = true;
        break;
      }
      results_.push_back(std::move(r));
    }
  }

  bool failed() const { return failed_; }

  // Hands `take` the events in order until it has had `limit` of them or answers false.
  template <typename Take>
  void forEach(int64_t limit, Take take) {
    if (failed_) return;
    std::vector<int> heads(results_.size(), 0);
    std::unordered_set<int64_t> seen;
    int64_t given = 0;
    while (given < limit) {
      int next = -1;
      int64_t nextAt = 0;
      std::string nextId;
      for (size_t i = 0; i < results_.size(); ++i) {
        if (heads[i] >= results_[i].rows()) continue;
        int64_t at = results_[i].integer(heads[i], 0);
        std::string id = results_[i].text(heads[i], 1);
        if (next < 0 || at > nextAt || (at == nextAt && id < nextId)) {
          next = static_cast<int>(i);
          nextAt = at;
          nextId = std::move(id);
        }
      }
      if (next < 0) break;
      const PgResult& r = results_[next];
      int row = heads[next]++;
      MergedRow merged{&r, row, nextAt, std::move(nextId), r.integer(row, 3)};
      if (!seen.insert(merged.seq).second) continue;
      ++given;
      if (!take(merged)) break;
    }
  }

 private:
  std::vector<PgResult> results_;
  bool failed_ = false;
};

}  // namespace

PgStore::PgStore(std::string url, StoreOptions options)
    : url_(std::move(url)), options_(std::move(options)), origin_(makeOrigin()) {}

Status PgStore::init() {
  auto connected = PgConnection::connect(url_);
  if (!connected.ok()) {
    return Status::error("cannot connect to the database: " + connected.error().message());
  }
  writer_ = std::move(connected).value();
  if (Status schema = applySchema(*writer_, kSchema); !schema.ok()) {
    return Status::error("cannot prepare the database: " + schema.message());
  }
  return Status::success();
}

void PgStore::start() {
  writerThread_ = std::thread([this] { writerLoop(); });
  listenThread_ = std::thread([this] { listenLoop(); });
}

PgStore::~PgStore() {
  {
    std::lock_guard lock(queueMutex_);
    stopping_ = true;
  }
  queueReady_.notify_all();
  stopRequested_.notify_all();
  if (writerThread_.joinable()) writerThread_.join();
  if (listenThread_.joinable()) listenThread_.join();
}

void PgStore::onForeignEvents(ForeignEventHandler handler) {
  std::lock_guard lock(handlerMutex_);
  handler_ = std::move(handler);
}

bool PgStore::pause(std::chrono::milliseconds delay) {
  std::unique_lock lock(queueMutex_);
  return !stopRequested_.wait_for(lock, delay, [&] { return stopping_; });
}

void PgStore::save(std::shared_ptr<const Event> event, SaveCallback done) {
  {
    std::lock_guard lock(queueMutex_);
    queue_.push_back({std::move(event), std::move(done)});
  }
  queueReady_.notify_one();
}

void PgStore::noteIdentity(const std::string& pubkey) {
  // Bounds the memory of the reconnect shortcut; forgetting only costs a write that changes
  // nothing.
  constexpr size_t kMaxNoted = 100000;
  {
    std::lock_guard lock(queueMutex_);
    if (stopping_ || noted_.count(pubkey)) return;
    if (noted_.size() >= kMaxNoted) noted_.clear();
    noted_.insert(pubkey);
    notes_.push_back(pubkey);
  }
  queueReady_.notify_one();
}

void PgStore::writeNotes(std::vector<std::string>& notes) {
  if (notes.empty() || !writer_ || !writer_->alive()) return;
  writer_->run("note_identities",
               "INSERT INTO identities(pubkey) SELECT unnest($1::text[]) ON CONFLICT DO NOTHING",
               {tokenArray(notes)});
  notes.clear();
}

Result<RelayCounts> PgStore::counts() {
  auto conn = acquireReader();
  if (!conn) return Status::error("cannot connect to the database");
  // One statement, so that the three agree with each other. Withdrawn cards keep their row with
  // no search tokens.
  PgResult r = conn->exec(
      "SELECT (SELECT count(*) FROM identities), "
      "(SELECT count(*) FROM cards WHERE cardinality(tokens) > 0), "
      "(SELECT count(*) FROM events WHERE kind = 4444)");
  std::optional<RelayCounts> counts;
  if (r.ok() && r.rows() == 1) counts = {r.integer(0, 0), r.integer(0, 1), r.integer(0, 2)};
  releaseReader(std::move(conn));
  if (!counts) return Status::error("cannot count the identities, cards and direct messages");
  return *counts;
}

void PgStore::writerLoop() {
  std::vector<Pending> batch;
  std::vector<std::string> notes;
  std::vector<SaveResult> results;
  auto retryAt = std::chrono::steady_clock::now();
  std::chrono::milliseconds backoff = kFirstRetry;
  const SaveResult down{Outcome::kFailed, Refusal{Why::kDatabaseDown}};
  for (;;) {
    batch.clear();
    {
      std::unique_lock lock(queueMutex_);
      queueReady_.wait(lock, [&] { return stopping_ || !queue_.empty() || !notes_.empty(); });
      if (queue_.empty() && (stopping_ || notes_.empty())) return;
      size_t bytes = 0;
      while (!queue_.empty() && batch.size() < kMaxBatch &&
             (batch.empty() || bytes + queue_.front().event->raw.size() <= kMaxBatchBytes)) {
        bytes += queue_.front().event->raw.size();
        batch.push_back(std::move(queue_.front()));
        queue_.pop_front();
      }
      notes.insert(notes.end(), notes_.begin(), notes_.end());
      notes_.clear();
    }
    if (batch.empty()) {
      writeNotes(notes);
      notes.clear();
      continue;
    }
    Step step = Step::kFailed;
    // A connection that looks fine may have lost its server while idle: the first failure
    // then gets one fresh connection before anyone is refused.
    bool fresh = false;
    bool grouped = true;
    for (int attempt = 0; attempt < kBatchAttempts; ++attempt) {
      if (!writer_ || !writer_->alive()) {
        writer_.reset();
        if (std::chrono::steady_clock::now() < retryAt) break;
        writer_ = PgConnection::connect(url_).valueOr(nullptr);
        if (!writer_) {
          // Refused at once until the next attempt is due, so that clients hear of it quickly.
          retryAt = std::chrono::steady_clock::now() + backoff;
          backoff = std::min<std::chrono::milliseconds>(backoff * 2, kLastRetry);
          break;
        }
        fresh = true;
        backoff = kFirstRetry;
      }
      results.clear();
      step = commitBatch(batch, results, grouped);
      if (step == Step::kRetry) continue;
      if (step == Step::kFailed && !writer_->alive() && !fresh) continue;
      // A statement for the whole group failed: once more an event at a time, so that only the
      // events the database cannot take fail.
      if (step == Step::kFailed && grouped && batch.size() > 1 && writer_->alive()) {
        grouped = false;
        continue;
      }
      break;
    }
    if (step != Step::kOk) {
      results.assign(batch.size(), writer_ && writer_->alive()
                                       ? SaveResult{Outcome::kFailed, Refusal{Why::kStoreFailed}}
                                       : down);
    }
    for (size_t i = 0; i < batch.size(); ++i) batch[i].done(results[i]);
    writeNotes(notes);
    notes.clear();
  }
}

PgStore::Step PgStore::commitBatch(std::vector<Pending>& batch, std::vector<SaveResult>& results,
                                   bool grouped) {
  PgConnection& db = *writer_;
  auto failedStep = [&](const PgResult& r) {
    db.exec("ROLLBACK");
    return undoneByServer(r) ? Step::kRetry : Step::kFailed;
  };
  if (PgResult r = db.exec("BEGIN"); !r.ok()) return failedStep(r);
  int64_t day = (options_.now ? options_.now() : nowSeconds()) / 86400;
  if (day != quotaDay_) {
    // Yesterday's counts are worth nothing.
    PgResult r =
        db.run("forget_quota", "DELETE FROM dm_quota WHERE day < $1", {std::to_string(day)});
    if (!r.ok()) return failedStep(r);
  }
  results.assign(batch.size(), SaveResult{Outcome::kStored, std::nullopt});
  std::vector<int64_t> seqs(batch.size(), 0);
  // Direct messages (nearly all the traffic) go together; cards, whose order decides which one
  // stays, and whatever is refused for its size, one at a time. The two never touch the same
  // rows, so taking the messages first changes no outcome.
  std::vector<size_t> messages;
  std::vector<size_t> oneByOne;
  for (size_t i = 0; i < batch.size(); ++i) {
    const Event& event = *batch[i].event;
    if (grouped && event.kind == kKindDirectMessage && !directMessageSizeRefusal(event)) {
      messages.push_back(i);
    } else {
      oneByOne.push_back(i);
    }
  }
  if (!messages.empty()) {
    PgResult failure;
    if (!storeMessages(batch, messages, std::to_string(day), results, seqs, failure)) {
      return failedStep(failure);
    }
  }
  for (size_t i : oneByOne) {
    if (PgResult r = db.run("savepoint", "SAVEPOINT one", {}); !r.ok()) return failedStep(r);
    bool undone = false;
    results[i] = apply(*batch[i].event, undone, seqs[i]);
    if (undone) {
      db.exec("ROLLBACK");
      return db.alive() ? Step::kRetry : Step::kFailed;
    }
    if (results[i].outcome != Outcome::kStored) {
      PgResult r = db.run("rollback_to", "ROLLBACK TO SAVEPOINT one", {});
      if (!r.ok()) return failedStep(r);
    }
    if (PgResult r = db.run("release", "RELEASE SAVEPOINT one", {}); !r.ok()) return failedStep(r);
  }
  std::vector<int64_t> stored;
  ArrayText payloads;
  std::string payload;
  for (size_t i = 0; i < batch.size(); ++i) {
    if (results[i].outcome != Outcome::kStored) continue;
    stored.push_back(seqs[i]);
    const std::string& id = batch[i].event->id;
    if (!payload.empty() && payload.size() + 1 + id.size() > kMaxNotifyPayload) {
      payloads.add(payload);
      payload.clear();
    }
    payload += payload.empty() ? origin_ + ":" : ",";
    payload += id;
  }
  if (!payload.empty()) {
    payloads.add(payload);
    // Sent with the commit, never before it; other processes read the events by their ids.
    PgResult r = db.run("notify", "SELECT pg_notify($1, p) FROM unnest($2::text[]) AS p",
                        {kChannel, payloads.take()});
    if (!r.ok()) return failedStep(r);
  }
  {
    // Before the commit, so that no catch-up can see them first and take them for another
    // process's. Numbers of a batch that then fails are never seen at all.
    std::lock_guard lock(handledMutex_);
    for (int64_t seq : stored) markHandled(seq);
  }
  if (PgResult r = db.exec("COMMIT"); !r.ok()) return failedStep(r);
  quotaDay_ = day;
  return Step::kOk;
}

bool PgStore::storeMessages(const std::vector<Pending>& batch, const std::vector<size_t>& which,
                            const std::string& day, std::vector<SaveResult>& results,
                            std::vector<int64_t>& seqs, PgResult& failure) {
  PgConnection& db = *writer_;
  auto failed = [&](PgResult r) {
    failure = std::move(r);
    return false;
  };
  // One statement for every row, in the group's order: of two copies of one event the first is
  // stored and the second is the duplicate, as one at a time.
  ArrayText ids, pubkeys, kinds, times, raws;
  for (size_t i : which) {
    const Event& event = *batch[i].event;
    ids.add(event.id);
    pubkeys.add(event.pubkey);
    kinds.add(event.kind);
    times.add(event.createdAt);
    raws.add(event.raw);
  }
  PgResult inserted =
      db.run("insert_events",
             "INSERT INTO events(id, pubkey, kind, created_at, raw) "
             "SELECT id, pubkey, kind, created_at, raw FROM unnest($1::text[], $2::text[], "
             "$3::integer[], $4::bigint[], $5::text[]) WITH ORDINALITY AS u(id, pubkey, kind, "
             "created_at, raw, n) ORDER BY n ON CONFLICT (id) DO NOTHING RETURNING seq, id",
             {ids.take(), pubkeys.take(), kinds.take(), times.take(), raws.take()});
  if (!inserted.ok()) return failed(std::move(inserted));
  std::unordered_map<std::string, int64_t> fresh;
  for (int r = 0; r < inserted.rows(); ++r)
    fresh.emplace(inserted.text(r, 1), inserted.integer(r, 0));
  std::vector<size_t> stored;
  // A second copy of an event in the group, and the first: the copy is a duplicate only if the
  // first is kept (one at a time, a refused first copy leaves nothing to be a duplicate of).
  std::unordered_map<std::string_view, size_t> firsts;
  std::vector<std::pair<size_t, size_t>> copies;
  for (size_t i : which) {
    const std::string& id = batch[i].event->id;
    results[i] = {Outcome::kDuplicate, Refusal{Why::kDuplicate}};
    auto it = fresh.find(id);
    if (it == fresh.end()) {
      if (auto first = firsts.find(id); first != firsts.end()) copies.emplace_back(i, first->second);
      continue;
    }
    results[i] = {Outcome::kStored, std::nullopt};
    seqs[i] = it->second;
    fresh.erase(it);
    firsts.emplace(id, i);
    stored.push_back(i);
  }

  // The daily quota: every (sender, recipient) row of the group is counted up by the group's
  // messages in one statement, whose row locks make the counts hold across processes (taken in
  // key order, so that two processes' groups do not deadlock on them). The messages are then
  // checked in order against the counts as they were before the group; those over a quota are
  // deleted and their counts given back, as a savepoint would have undone them one at a time.
  using Pair = std::pair<std::string, std::string>;  // (sender, recipient)
  std::vector<std::set<std::string>> recipients;
  std::map<Pair, int64_t> taken;
  for (size_t i : stored) {
    const Event& event = *batch[i].event;
    recipients.push_back(recipientsOf(event));
    for (const auto& recipient : recipients.back()) ++taken[{event.pubkey, recipient}];
  }
  // Each pair's count so far: before the group, then after each message kept.
  std::map<Pair, int64_t> running;
  // (sender, recipient) where the recipient has written to the sender.
  std::set<Pair> answered;
  if (!taken.empty()) {
    ArrayText senders, tos, added;
    for (const auto& [pair, n] : taken) {
      senders.add(pair.first);
      tos.add(pair.second);
      added.add(n);
    }
    PgResult counted = db.run(
        "take_quotas",
        "INSERT INTO dm_quota(sender, recipient, day, count) SELECT s, r, $3::bigint, k FROM "
        "unnest($1::text[], $2::text[], $4::integer[]) WITH ORDINALITY AS u(s, r, k, n) ORDER BY n "
        "ON CONFLICT (sender, recipient) DO UPDATE SET count = CASE WHEN dm_quota.day = "
        "excluded.day THEN dm_quota.count + excluded.count ELSE excluded.count END, day = "
        "excluded.day RETURNING sender, recipient, count",
        {senders.take(), tos.take(), day, added.take()});
    if (!counted.ok() || counted.rows() != static_cast<int>(taken.size())) {
      return failed(std::move(counted));
    }
    ArrayText doubtfulSenders, doubtfulTos;
    bool doubtful = false;
    for (int r = 0; r < counted.rows(); ++r) {
      Pair pair{counted.text(r, 0), counted.text(r, 1)};
      int64_t after = counted.integer(r, 2);
      running[pair] = after - taken[pair];
      if (after > options_.directMessagesToStrangerPerDay) {
        doubtful = true;
        doubtfulSenders.add(pair.first);
        doubtfulTos.add(pair.second);
      }
    }
    if (doubtful) {
      // Led by the messages to the sender, which a stranger's key has few of. The group's own
      // messages have no tags yet: those are followed below, in order.
      PgResult wrote = db.run(
          "recipients_wrote",
          "SELECT u.s, u.r FROM unnest($1::text[], $2::text[]) AS u(s, r) WHERE EXISTS (SELECT 1 "
          "FROM tags t JOIN events e ON e.seq = t.ev WHERE t.name = 'p' AND t.value = u.s AND "
          "t.kind = 4444 AND e.pubkey = u.r)",
          {doubtfulSenders.take(), doubtfulTos.take()});
      if (!wrote.ok()) return failed(std::move(wrote));
      for (int r = 0; r < wrote.rows(); ++r) answered.emplace(wrote.text(r, 0), wrote.text(r, 1));
    }
  }
  ArrayText refused;
  bool anyRefused = false;
  ArrayText tagEvents, tagNames, tagValues, tagTimes, tagKinds;
  for (size_t k = 0; k < stored.size(); ++k) {
    size_t i = stored[k];
    const Event& event = *batch[i].event;
    bool over = false;
    for (const auto& recipient : recipients[k]) {
      int64_t count = running[{event.pubkey, recipient}] + 1;
      if (count > options_.directMessagesPerRecipientPerDay ||
          (count > options_.directMessagesToStrangerPerDay &&
           !answered.count({event.pubkey, recipient}))) {
        over = true;
        break;
      }
    }
    if (over) {
      results[i] = {Outcome::kRefused, Refusal{Why::kDailyQuota}};
      refused.add(seqs[i]);
      anyRefused = true;
      seqs[i] = 0;
      continue;
    }
    for (const auto& recipient : recipients[k]) {
      ++running[{event.pubkey, recipient}];
      answered.emplace(recipient, event.pubkey);
    }
    for (const auto& [name, value] : indexedTags(event)) {
      tagEvents.add(seqs[i]);
      tagNames.add(name);
      tagValues.add(value);
      tagTimes.add(event.createdAt);
      tagKinds.add(event.kind);
    }
  }
  for (const auto& [copy, first] : copies) {
    if (results[first].outcome == Outcome::kRefused) results[copy] = results[first];
  }
  if (anyRefused) {
    PgResult dropped =
        db.run("drop_events", "DELETE FROM events WHERE seq = ANY($1::bigint[])", {refused.take()});
    if (!dropped.ok()) return failed(std::move(dropped));
    ArrayText senders, tos, finals;
    for (const auto& [pair, count] : running) {
      senders.add(pair.first);
      tos.add(pair.second);
      finals.add(count);
    }
    PgResult given = db.run(
        "give_quotas",
        "UPDATE dm_quota q SET count = u.c FROM unnest($1::text[], $2::text[], $3::integer[]) "
        "AS u(s, r, c) WHERE q.sender = u.s AND q.recipient = u.r",
        {senders.take(), tos.take(), finals.take()});
    if (!given.ok()) return failed(std::move(given));
  }
  PgResult tagged = db.run(
      "insert_tags",
      "INSERT INTO tags(ev, name, value, created_at, kind) SELECT * FROM unnest($1::bigint[], "
      "$2::text[], $3::text[], $4::bigint[], $5::integer[])",
      {tagEvents.take(), tagNames.take(), tagValues.take(), tagTimes.take(), tagKinds.take()});
  if (!tagged.ok()) return failed(std::move(tagged));
  return true;
}

Store::SaveResult PgStore::apply(const Event& event, bool& undone, int64_t& storedSeq) {
  PgConnection& db = *writer_;
  // A deadlock or a lost connection undoes the whole batch; anything else only this event.
  auto failed = [&](const PgResult& r) {
    undone = undoneByServer(r) || !db.alive();
    return SaveResult{Outcome::kFailed, Refusal{Why::kStoreFailed}};
  };
  if (auto refusal = directMessageSizeRefusal(event)) return {Outcome::kRefused, *refusal};

  PgResult inserted = db.run(
      "insert_event",
      "INSERT INTO events(id, pubkey, kind, created_at, raw) VALUES ($1, $2, $3, $4, $5) "
      "ON CONFLICT (id) DO NOTHING RETURNING seq",
      {event.id, event.pubkey, std::to_string(event.kind), std::to_string(event.createdAt),
       event.raw});
  if (!inserted.ok()) return failed(inserted);
  if (inserted.rows() == 0) return {Outcome::kDuplicate, Refusal{Why::kDuplicate}};
  std::string seq = inserted.text(0, 0);
  storedSeq = inserted.integer(0, 0);

  if (event.kind == kKindDirectMessage) {
    std::set<std::string> recipients = recipientsOf(event);
    // Counted and checked in one statement each: the row lock makes the count hold across
    // processes. Any recipient over the quota refuses the message, and the savepoint takes the
    // counts back.
    std::string day =
        std::to_string((options_.now ? options_.now() : nowSeconds()) / 86400);
    for (const auto& recipient : recipients) {
      PgResult counted = db.run(
          "take_quota",
          "INSERT INTO dm_quota(sender, recipient, day, count) VALUES ($1, $2, $3, 1) "
          "ON CONFLICT (sender, recipient) DO UPDATE SET count = CASE WHEN dm_quota.day = "
          "excluded.day THEN dm_quota.count + 1 ELSE 1 END, day = excluded.day RETURNING count",
          {event.pubkey, recipient, day});
      if (!counted.ok() || counted.rows() != 1) return failed(counted);
      int64_t count = counted.integer(0, 0);
      if (count > options_.directMessagesPerRecipientPerDay) {
        return {Outcome::kRefused, Refusal{Why::kDailyQuota}};
      }
      if (count > options_.directMessagesToStrangerPerDay) {
        // Led by the messages to the sender, which a stranger's key has few of.
        PgResult wrote = db.run(
            "recipient_wrote",
            "SELECT 1 FROM tags t JOIN events e ON e.seq = t.ev WHERE t.name = 'p' AND "
            "t.value = $1 AND t.kind = 4444 AND e.pubkey = $2 LIMIT 1",
            {event.pubkey, recipient});
        if (!wrote.ok()) return failed(wrote);
        if (wrote.rows() == 0) return {Outcome::kRefused, Refusal{Why::kDailyQuota}};
      }
    }
  }

  for (const auto& [name, value] : indexedTags(event)) {
    PgResult r = db.run(
        "insert_tag",
        "INSERT INTO tags(ev, name, value, created_at, kind) VALUES ($1, $2, $3, $4, $5)",
        {seq, name, value, std::to_string(event.createdAt), std::to_string(event.kind)});
    if (!r.ok()) return failed(r);
  }

  if (event.kind == kKindCard) {
    // One row per author, taken over only by a newer card (at the same second the lower id, as
    // NIP-01 says). Two processes storing cards of one author at once meet on this row: the
    // second waits for the first to commit and then compares against its card.
    std::vector<std::string> tokens;
    if (isSearchableCard(event)) tokens = indexTokens(event.searchText);
    PgResult card = db.run(
        "upsert_card",
        "INSERT INTO cards(pubkey, seq, created_at, id, tokens) VALUES ($1, $2, $3, $4, $5) "
        "ON CONFLICT (pubkey) DO UPDATE SET seq = excluded.seq, created_at = excluded.created_at, "
        "id = excluded.id, tokens = excluded.tokens WHERE cards.created_at < excluded.created_at "
        "OR (cards.created_at = excluded.created_at AND cards.id > excluded.id) RETURNING seq",
        {event.pubkey, seq, std::to_string(event.createdAt), event.id, tokenArray(tokens)});
    if (!card.ok()) return failed(card);
    if (card.rows() == 0) return {Outcome::kRefused, Refusal{Why::kOlderCard}};
    PgResult dropped = db.run(
        "drop_cards", "DELETE FROM events WHERE pubkey = $1 AND kind = 31000 AND seq <> $2",
        {event.pubkey, seq});
    if (!dropped.ok()) return failed(dropped);
  }
  return {Outcome::kStored, std::nullopt};
}

std::unique_ptr<PgConnection> PgStore::acquireReader() {
  {
    std::lock_guard lock(readersMutex_);
    if (!readers_.empty()) {
      auto conn = std::move(readers_.back());
      readers_.pop_back();
      return conn;
    }
  }
  return PgConnection::connect(url_).valueOr(nullptr);
}

void PgStore::releaseReader(std::unique_ptr<PgConnection> conn) {
  if (!conn || !conn->alive()) return;
  std::lock_guard lock(readersMutex_);
  readers_.push_back(std::move(conn));
}

Store::QueryResult PgStore::query(const std::vector<Filter>& filters, const std::string& viewer,
                                  size_t maxBytes) {
  QueryResult result;
  auto conn = acquireReader();
  if (!conn) {
    result.failed = true;
    return result;
  }
  struct Row {
    int64_t createdAt;
    std::string id;
    int64_t seq;
  };
  std::vector<Row> rows;
  std::unordered_set<int64_t> taken;
  int64_t totalLimit = 0;
  for (const auto& filter : filters) totalLimit += std::max<int64_t>(filter.limit, 0);

  // One snapshot for every filter and for reading the texts afterwards.
  bool failed = !conn->exec("BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY").ok();
  for (const auto& filter : filters) {
    if (failed || totalLimit == 0) break;
    size_t share = maxBytes == SIZE_MAX
                       ? SIZE_MAX
                       : static_cast<size_t>(static_cast<long double>(maxBytes) *
                                             std::max<int64_t>(filter.limit, 0) / totalLimit);
    // Each query's rows come newest first; merged, the filter's share stops the walk.
    MergedQueries merged(*conn, filterQueries(filter, viewer, SqlDialect::kPostgres));
    failed = merged.failed();
    size_t bytes = 0;
    merged.forEach(filter.limit, [&](MergedRow& row) {
      if (!taken.insert(row.seq).second) return true;
      size_t size = static_cast<size_t>(row.result->integer(row.row, 2));
      if (bytes + size > share) {
        result.truncated = true;
        return false;
      }
      bytes += size;
      rows.push_back({row.createdAt, std::move(row.id), row.seq});
      return true;
    });
  }
  std::unordered_map<int64_t, std::string> texts;
  if (!failed && !rows.empty()) {
    std::string list = "{";
    for (const auto& row : rows) {
      if (list.size() > 1) list += ',';
      list += std::to_string(row.seq);
    }
    list += "}";
    PgResult r = conn->exec("SELECT seq, raw FROM events WHERE seq = ANY($1::bigint[])", {list});
    failed = !r.ok();
    for (int i = 0; !failed && i < r.rows(); ++i) texts.emplace(r.integer(i, 0), r.text(i, 1));
  }
  conn->exec(failed ? "ROLLBACK" : "COMMIT");
  releaseReader(std::move(conn));
  if (failed) return QueryResult{{}, 0, false, true};
  std::sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) {
    return a.createdAt != b.createdAt ? a.createdAt > b.createdAt : a.id < b.id;
  });
  result.events.reserve(rows.size());
  for (const auto& row : rows) {
    auto text = texts.find(row.seq);
    if (text == texts.end()) continue;
    result.bytes += text->second.size();
    result.events.push_back(std::move(text->second));
  }
  return result;
}

Store::ItemsResult PgStore::queryItems(const Filter& filter, const std::string& viewer) {
  ItemsResult result;
  auto conn = acquireReader();
  if (!conn) {
    result.failed = true;
    return result;
  }
  bool failed = !conn->exec("BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY").ok();
  if (!failed) {
    // The queries' rows merged newest first, each event once, up to the filter's limit.
    MergedQueries merged(*conn, filterQueries(filter, viewer, SqlDialect::kPostgres));
    failed = merged.failed();
    merged.forEach(filter.limit, [&](MergedRow& row) {
      result.items.emplace_back(row.createdAt, std::move(row.id));
      return true;
    });
  }
  conn->exec(failed ? "ROLLBACK" : "COMMIT");
  releaseReader(std::move(conn));
  if (failed) return ItemsResult{{}, true};
  return result;
}

std::string PgStore::explain(const Filter& filter, const std::string& viewer) {
  std::vector<SqlQuery> queries = filterQueries(filter, viewer, SqlDialect::kPostgres);
  if (queries.empty()) return "";
  auto conn = acquireReader();
  if (!conn) return "";
  std::string plan;
  for (const auto& q : queries) {
    PgResult r = conn->exec(std::string("EXPLAIN ").append(q.sql), params(q.values));
    for (int i = 0; i < r.rows(); ++i) plan += r.text(i, 0) + "\n";
  }
  releaseReader(std::move(conn));
  return plan;
}

Result<int64_t> PgStore::countEvents() {
  auto conn = acquireReader();
  if (!conn) return Status::error("cannot connect to the database");
  PgResult r = conn->exec("SELECT count(*) FROM events");
  std::optional<int64_t> count;
  if (r.ok() && r.rows() == 1) count = r.integer(0, 0);
  releaseReader(std::move(conn));
  if (!count) return Status::error("cannot count the events");
  return *count;
}

bool PgStore::markHandled(int64_t seq) {
  // Below the floor nothing is kept: such an event comes only by a notification, once.
  if (seq <= handledFloor_) return true;
  if (!handled_.insert(seq).second) return false;
  if (seq > highestHandled_) {
    highestHandled_ = seq;
    if (highestHandled_ - kCatchUpWindow > handledFloor_) {
      handledFloor_ = highestHandled_ - kCatchUpWindow;
      handled_.erase(handled_.begin(), handled_.upper_bound(handledFloor_));
    }
  }
  return true;
}

void PgStore::deliver(const PgResult& r) {
  std::lock_guard lock(handlerMutex_);
  for (int i = 0; r.ok() && i < r.rows(); ++i) {
    {
      std::lock_guard handled(handledMutex_);
      if (!markHandled(r.integer(i, 0))) continue;
    }
    nlohmann::json parsed = nlohmann::json::parse(r.text(i, 1), nullptr, false);
    if (parsed.is_discarded()) continue;
    auto event = parseEvent(std::move(parsed));
    if (!event) continue;
    if (handler_) handler_(std::make_shared<Event>(std::move(event).value()));
  }
}

bool PgStore::catchUp(PgConnection& conn) {
  if (!listened_) {
    // Everything committed before the first LISTEN is history; what commits later is notified.
    PgResult r = conn.exec("SELECT coalesce(max(seq), 0) FROM events");
    if (!r.ok() || r.rows() != 1) return false;
    std::lock_guard lock(handledMutex_);
    handledFloor_ = std::max(handledFloor_, r.integer(0, 0));
    highestHandled_ = std::max(highestHandled_, handledFloor_);
    handled_.erase(handled_.begin(), handled_.upper_bound(handledFloor_));
    listened_ = true;
    return true;
  }
  int64_t floor;
  {
    std::lock_guard lock(handledMutex_);
    floor = handledFloor_;
  }
  // Listening again: whatever commits from now on is notified (perhaps also read here, which
  // `handled_` absorbs); what committed while nobody listened is read here.
  PgResult r = conn.exec("SELECT seq FROM events WHERE seq > $1 ORDER BY seq DESC LIMIT $2",
                         {std::to_string(floor), std::to_string(kCatchUpWindow + kMaxCatchUp)});
  if (!r.ok()) return false;
  std::vector<int64_t> missed;
  {
    std::lock_guard lock(handledMutex_);
    for (int i = 0; i < r.rows() && static_cast<int64_t>(missed.size()) < kMaxCatchUp; ++i) {
      int64_t seq = r.integer(i, 0);
      if (seq > handledFloor_ && !handled_.count(seq)) missed.push_back(seq);
    }
  }
  std::reverse(missed.begin(), missed.end());
  for (size_t from = 0; from < missed.size(); from += kMaxIdsPerRead) {
    std::string list = "{";
    for (size_t i = from; i < std::min(missed.size(), from + kMaxIdsPerRead); ++i) {
      if (list.size() > 1) list += ',';
      list += std::to_string(missed[i]);
    }
    list += '}';
    PgResult rows =
        conn.exec("SELECT seq, raw FROM events WHERE seq = ANY($1::bigint[]) ORDER BY seq", {list});
    if (!rows.ok()) return false;
    deliver(rows);
  }
  return true;
}

void PgStore::listenLoop() {
  std::unique_ptr<PgConnection> conn;
  std::chrono::milliseconds backoff = kFirstRetry;
  for (;;) {
    {
      std::lock_guard lock(queueMutex_);
      if (stopping_) return;
    }
    if (!conn || !conn->alive()) {
      conn = PgConnection::connect(url_, "pairloom-relay listener").valueOr(nullptr);
      if (!conn || !conn->exec(std::string("LISTEN ") + kChannel).ok() || !catchUp(*conn)) {
        conn.reset();
        if (!pause(backoff)) return;
        backoff = std::min<std::chrono::milliseconds>(backoff * 2, kLastRetry);
        continue;
      }
      backoff = kFirstRetry;
    }
    pollfd fd{PQsocket(conn->get()), POLLIN, 0};
    // Short, so that stopping is noticed soon.
    if (poll(&fd, 1, 200) < 0 || PQconsumeInput(conn->get()) == 0) {
      if (!conn->alive()) conn.reset();
      continue;
    }
    std::vector<std::string> ids;
    while (PGnotify* note = PQnotifies(conn->get())) {
      std::string_view payload(note->extra);
      size_t colon = payload.rfind(':');
      if (colon != std::string_view::npos && payload.substr(0, colon) != origin_) {
        // The ids of one commit, separated by commas.
        for (size_t from = colon + 1; from <= payload.size();) {
          size_t comma = std::min(payload.find(',', from), payload.size());
          if (comma > from) ids.emplace_back(payload.substr(from, comma - from));
          from = comma + 1;
        }
      }
      PQfreemem(note);
    }
    for (size_t from = 0; from < ids.size(); from += kMaxIdsPerRead) {
      std::vector<std::string> part(ids.begin() + static_cast<std::ptrdiff_t>(from),
                                    ids.begin() + static_cast<std::ptrdiff_t>(
                                                      std::min(ids.size(), from + kMaxIdsPerRead)));
      deliver(conn->exec("SELECT seq, raw FROM events WHERE id = ANY($1::text[]) ORDER BY seq",
                         {tokenArray(part)}));
    }
  }
}

}  // namespace pairloom
