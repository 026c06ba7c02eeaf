#include "store/sqlite_store.h"

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <set>
#include <unordered_set>

#include "nostr/direct_message_limits.h"
#include "store/filter_sql.h"
#include "store/pg_store.h"
#include "store/sqlite_statement.h"
#include "unix_time.h"

namespace pairloom {
namespace {

constexpr size_t kMaxBatch = 4096;
// WAL pages after which the checkpointer copies them into the database (SQLite's own default
// for its checkpoints inside a commit).
constexpr int kCheckpointPages = 1000;
// Card search keys are created_at * 2^20 plus a spread, so that the index's rowid order is
// newest-first and a LIMIT stops early instead of sorting every match.
constexpr int kSearchKeyShift = 20;

const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS events(
  seq INTEGER PRIMARY KEY,
  id TEXT NOT NULL UNIQUE,
  pubkey TEXT NOT NULL,
  kind INTEGER NOT NULL,
  created_at INTEGER NOT NULL,
  raw TEXT NOT NULL);
CREATE INDEX IF NOT EXISTS events_author ON events(pubkey, kind, created_at);
CREATE INDEX IF NOT EXISTS events_kind ON events(kind, created_at);
CREATE TABLE IF NOT EXISTS tags(
  ev INTEGER NOT NULL,
  name TEXT NOT NULL,
  value TEXT NOT NULL,
  created_at INTEGER NOT NULL,
  kind INTEGER NOT NULL);
CREATE INDEX IF NOT EXISTS tags_event ON tags(ev);
CREATE TABLE IF NOT EXISTS cards(
  search_key INTEGER PRIMARY KEY,
  pubkey TEXT NOT NULL UNIQUE,
  seq INTEGER NOT NULL,
  created_at INTEGER NOT NULL,
  id TEXT NOT NULL);
CREATE VIRTUAL TABLE IF NOT EXISTS card_text USING fts5(body, tokenize = 'unicode61');
CREATE TABLE IF NOT EXISTS dm_quota(
  sender TEXT NOT NULL,
  recipient TEXT NOT NULL,
  day INTEGER NOT NULL,
  count INTEGER NOT NULL,
  PRIMARY KEY(sender, recipient)) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS identities(
  pubkey TEXT PRIMARY KEY) WITHOUT ROWID;
)sql";

// Tag lookups name the kind too, so that someone else's "#p" never walks that key's direct
// messages only to drop each one. Databases from before the kind column get it filled in.
const char* kTagsKindMigration = R"sql(
ALTER TABLE tags ADD COLUMN kind INTEGER NOT NULL DEFAULT 0;
UPDATE tags SET kind = (SELECT kind FROM events WHERE seq = tags.ev);
DROP INDEX IF EXISTS tags_value;
)sql";
const char* kTagsIndex =
    "CREATE INDEX IF NOT EXISTS tags_lookup ON tags(name, value, kind, created_at)";

bool hasColumn(sqlite3* db, const char* table, const char* column) {
  Statement info(db, std::string("PRAGMA table_info(") + table + ")");
  while (info.ok() && info.step() == SQLITE_ROW) {
    if (info.text(1) == column) return true;
  }
  return false;
}

void bindAll(Statement& statement, const std::vector<SqlValue>& values) {
  for (size_t i = 0; i < values.size(); ++i) {
    std::visit([&](const auto& v) { statement.bind(static_cast<int>(i + 1), v); }, values[i]);
  }
}

// One of a filter's queries, on its current row.
struct Stream {
  std::unique_ptr<Statement> stmt;
  bool has = false;
  int64_t createdAt = 0;
  // Points into the statement's row: valid until this stream steps again.
  std::string_view id;
  int64_t seq = 0;
};

// A filter's queries (columns created_at, id, raw, seq; each newest first) read as one: newest
// first, ties by the smaller id, each event once. Merging them row by row reads only what is
// taken, and stops without reading the rest.
class MergedQueries {
 public:
  MergedQueries(sqlite3* db, const std::vector<SqlQuery>& queries) {
    for (const auto& q : queries) {
      Stream s;
      s.stmt = std::make_unique<Statement>(db, q.sql);
      if (!s.stmt->ok()) {
        failed_ = true;
        break;
      }
      bindAll(*s.stmt, q.values);
      advance(s);
      if (failed_) break;
      if (s.has) streams_.push_back(std::move(s));
    }
  }

  bool failed() const { return failed_; }

  // Hands `take` the events in order until it has had `limit` of them or answers false.
  template <typename Take>
  void forEach(int64_t limit, Take take) {
    std::unordered_set<int64_t> seen;
    int64_t given = 0;
    while (!failed_ && given < limit) {
      Stream* next = nullptr;
      for (auto& s : streams_) {
        if (s.has && (!next || s.createdAt > next->createdAt ||
                      (s.createdAt == next->createdAt && s.id < next->id))) {
          next = &s;
        }
      }
      if (!next) break;
      if (seen.insert(next->seq).second) {
        ++given;
        if (!take(*next)) break;
      }
      advance(*next);
    }
  }

 private:
  void advance(Stream& s) {
    int rc = s.stmt->step();
    s.has = rc == SQLITE_ROW;
    if (s.has) {
      s.createdAt = s.stmt->integer(0);
      s.id = s.stmt->view(1);
      s.seq = s.stmt->integer(3);
    } else if (rc != SQLITE_DONE) {
      failed_ = true;
    }
  }

  std::vector<Stream> streams_;
  bool failed_ = false;
};

}  // namespace

Result<std::unique_ptr<Store>> Store::open(const std::string& path) {
  return open(path, StoreOptions{});
}

Result<std::unique_ptr<Store>> Store::open(const std::string& path, const StoreOptions& options) {
  if (isPostgresUrl(path)) {
    auto store = std::make_unique<PgStore>(path, options);
    if (Status opened = store->init(); !opened.ok()) return opened;
    store->start();
    return store;
  }
  auto store = std::make_unique<SqliteStore>(path, options);
  if (Status opened = store->init(); !opened.ok()) return opened;
  store->start();
  return store;
}

SqliteStore::SqliteStore(std::string path, StoreOptions options)
    : path_(std::move(path)), options_(std::move(options)) {}

void SqliteStore::start() {
  writerThread_ = std::thread([this] { writerLoop(); });
  if (checkpointer_) checkpointThread_ = std::thread([this] { checkpointLoop(); });
}

int SqliteStore::onWalCommit(void* self, sqlite3* db, const char* name, int pages) {
  // The WAL starts over only when a write begins with every page copied back; under a steady
  // stream of commits the checkpointer may keep missing that moment. Past a bound the writer
  // copies itself, as in SQLite's default, so that the next commit finds it done.
  if (pages >= 4 * kCheckpointPages) {
    sqlite3_wal_checkpoint_v2(db, name, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
  } else if (pages >= kCheckpointPages) {
    auto* store = static_cast<SqliteStore*>(self);
    {
      std::lock_guard lock(store->checkpointMutex_);
      store->checkpointDue_ = true;
    }
    store->checkpointWanted_.notify_one();
  }
  return SQLITE_OK;
}

void SqliteStore::checkpointLoop() {
  for (;;) {
    {
      std::unique_lock lock(checkpointMutex_);
      checkpointWanted_.wait(lock, [&] { return checkpointStopping_ || checkpointDue_; });
      if (checkpointStopping_) return;
      checkpointDue_ = false;
    }
    // PASSIVE never waits for the writer or the readers: what a reader still needs stays in
    // the WAL for a later round. Its fsyncs are the same as those of a checkpoint in a commit.
    sqlite3_wal_checkpoint_v2(checkpointer_, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
  }
}

Status SqliteStore::init() {
  if (sqlite3_open_v2(path_.c_str(), &writer_,
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                      nullptr) != SQLITE_OK) {
    return Status::error("cannot open the database " + path_ + ": " + sqlite3_errmsg(writer_));
  }
  sqlite3_busy_timeout(writer_, 5000);
  // WAL lets readers run beside the one writer; NORMAL still makes every commit survive a crash
  // of the process (only a power loss can take the newest commits back).
  if (!exec(writer_, "PRAGMA journal_mode=WAL") || !exec(writer_, "PRAGMA synchronous=NORMAL") ||
      !exec(writer_, kSchema) ||
      (!hasColumn(writer_, "tags", "kind") &&
       !(exec(writer_, "BEGIN IMMEDIATE") && exec(writer_, kTagsKindMigration) &&
         exec(writer_, "COMMIT"))) ||
      !exec(writer_, kTagsIndex) ||
      // Each event is written inside a savepoint, whose undo copies of the pages it touches go
      // to a statement journal: past 64 KiB SQLite moves that journal to a temporary file, and
      // from then on every event wrote its pages a second time, through the kernel, to a file
      // nobody keeps. In memory the journal holds the pages of one event at a time. Set after
      // the index above, whose first build on an old database sorts more than memory should hold.
      !exec(writer_, "PRAGMA temp_store=MEMORY")) {
    return Status::error("cannot prepare the database " + path_ + ": " + sqlite3_errmsg(writer_));
  }
  // Checkpoints move to a connection of their own (see checkpointLoop). Without it the writer
  // keeps checkpointing in its commits, as SQLite does by default.
  if (sqlite3_open_v2(path_.c_str(), &checkpointer_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX,
                      nullptr) == SQLITE_OK &&
      exec(checkpointer_, "PRAGMA synchronous=NORMAL")) {
    sqlite3_wal_autocheckpoint(writer_, 0);
    sqlite3_wal_hook(writer_, &SqliteStore::onWalCommit, this);
  } else {
    sqlite3_close(checkpointer_);
    checkpointer_ = nullptr;
  }
  return Status::success();
}

SqliteStore::~SqliteStore() {
  {
    std::lock_guard lock(queueMutex_);
    stopping_ = true;
  }
  queueReady_.notify_all();
  if (writerThread_.joinable()) writerThread_.join();
  {
    std::lock_guard lock(checkpointMutex_);
    checkpointStopping_ = true;
  }
  checkpointWanted_.notify_all();
  if (checkpointThread_.joinable()) checkpointThread_.join();
  sqlite3_close(checkpointer_);
  for (sqlite3* db : readers_) sqlite3_close(db);
  sqlite3_close(writer_);
}

void SqliteStore::save(std::shared_ptr<const Event> event, SaveCallback done) {
  {
    std::lock_guard lock(queueMutex_);
    queue_.push_back({std::move(event), std::move(done), {}});
  }
  queueReady_.notify_one();
}

void SqliteStore::noteIdentity(const std::string& pubkey) {
  // Bounds the memory of the reconnect shortcut; forgetting only costs a write that changes
  // nothing.
  constexpr size_t kMaxNoted = 100000;
  {
    std::lock_guard lock(queueMutex_);
    if (stopping_ || noted_.count(pubkey)) return;
    if (noted_.size() >= kMaxNoted) noted_.clear();
    noted_.insert(pubkey);
    queue_.push_back({nullptr, nullptr, pubkey});
  }
  queueReady_.notify_one();
}

void SqliteStore::writerLoop() {
  std::vector<Pending> batch;
  std::vector<SaveResult> results;
  // Every event runs inside its own savepoint; prepared once, they cost a step each instead of a
  // parse each.
  Statement savepoint(writer_, "SAVEPOINT one");
  Statement release(writer_, "RELEASE one");
  Statement rollbackTo(writer_, "ROLLBACK TO one");
  Statement noteIdentity(writer_, "INSERT OR IGNORE INTO identities(pubkey) VALUES (?)");
  auto run = [](Statement& statement) {
    statement.reset();
    return statement.step() == SQLITE_DONE;
  };
  for (;;) {
    batch.clear();
    results.clear();
    {
      std::unique_lock lock(queueMutex_);
      queueReady_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
      if (queue_.empty()) return;
      // Everything that queued up while the last commit ran goes into this one transaction.
      while (!queue_.empty() && batch.size() < kMaxBatch) {
        batch.push_back(std::move(queue_.front()));
        queue_.pop_front();
      }
    }
    bool began = exec(writer_, "BEGIN IMMEDIATE");
    for (const auto& item : batch) {
      if (!item.event) {
        if (began) {
          noteIdentity.reset();
          noteIdentity.bind(1, item.identity);
          noteIdentity.step();
        }
        results.push_back({Outcome::kStored, std::nullopt});
        continue;
      }
      if (!began) {
        results.push_back({Outcome::kFailed, Refusal{Why::kStoreFailed}});
        continue;
      }
      run(savepoint);
      SaveResult result = apply(*item.event);
      // A refusal may come after the event's rows were written (the quota is counted after
      // the insert, so that a duplicate never counts); none of them stay.
      if (result.outcome != Outcome::kStored) run(rollbackTo);
      run(release);
      results.push_back(std::move(result));
    }
    if (began && !exec(writer_, "COMMIT")) {
      exec(writer_, "ROLLBACK");
      for (auto& r : results) r = {Outcome::kFailed, Refusal{Why::kStoreFailed}};
    }
    for (size_t i = 0; i < batch.size(); ++i) {
      if (batch[i].done) batch[i].done(results[i]);
    }
  }
}

Store::SaveResult SqliteStore::apply(const Event& event) {
  const SaveResult failed{Outcome::kFailed, Refusal{Why::kStoreFailed}};
  const SaveResult duplicate{Outcome::kDuplicate, Refusal{Why::kDuplicate}};

  // Prepared once per writer thread (there is one per store) and finalised when it exits,
  // before the store closes the connection.
  struct Statements {
    explicit Statements(sqlite3* db)
        : insertEvent(db,
                      "INSERT OR IGNORE INTO events(id, pubkey, kind, created_at, raw) "
                      "VALUES (?, ?, ?, ?, ?)"),
          insertTag(db,
                    "INSERT INTO tags(ev, name, value, created_at, kind) VALUES (?, ?, ?, ?, ?)"),
          currentCard(db, "SELECT search_key, seq, created_at, id FROM cards WHERE pubkey = ?"),
          dropEvent(db, "DELETE FROM events WHERE seq = ?"),
          dropTags(db, "DELETE FROM tags WHERE ev = ?"),
          dropText(db, "DELETE FROM card_text WHERE rowid = ?"),
          dropCard(db, "DELETE FROM cards WHERE search_key = ?"),
          insertCard(db,
                     "INSERT OR IGNORE INTO cards(search_key, pubkey, seq, created_at, id) "
                     "VALUES (?, ?, ?, ?, ?)"),
          insertText(db, "INSERT INTO card_text(rowid, body) VALUES (?, ?)") {}
    Statement insertEvent, insertTag, currentCard, dropEvent, dropTags, dropText, dropCard,
        insertCard, insertText;
  };
  static thread_local std::unique_ptr<Statements> statements;
  if (!statements) statements = std::make_unique<Statements>(writer_);
  Statements& st = *statements;

  if (auto refusal = directMessageSizeRefusal(event)) return {Outcome::kRefused, *refusal};

  if (event.kind == kKindCard) {
    Statement& current = st.currentCard;
    current.reset();
    current.bind(1, event.pubkey);
    if (current.step() == SQLITE_ROW) {
      int64_t oldKey = current.integer(0);
      int64_t oldSeq = current.integer(1);
      int64_t oldAt = current.integer(2);
      std::string oldId = current.text(3);
      current.reset();
      if (oldId == event.id) return duplicate;
      // Of two cards, the newer wins; at the same second the lower id, as NIP-01 says.
      if (oldAt > event.createdAt || (oldAt == event.createdAt && oldId < event.id)) {
        return {Outcome::kRefused, Refusal{Why::kOlderCard}};
      }
      std::pair<Statement*, int64_t> drops[] = {{&st.dropEvent, oldSeq},
                                                {&st.dropTags, oldSeq},
                                                {&st.dropText, oldKey},
                                                {&st.dropCard, oldKey}};
      for (auto& [drop, key] : drops) {
        drop->reset();
        drop->bind(1, key);
        if (drop->step() != SQLITE_DONE) return failed;
      }
    }
    current.reset();
  }

  Statement& insertEvent = st.insertEvent;
  insertEvent.reset();
  insertEvent.bind(1, event.id);
  insertEvent.bind(2, event.pubkey);
  insertEvent.bind(3, event.kind);
  insertEvent.bind(4, event.createdAt);
  insertEvent.bind(5, event.raw);
  if (insertEvent.step() != SQLITE_DONE) return failed;
  if (sqlite3_changes(writer_) == 0) return duplicate;
  int64_t seq = sqlite3_last_insert_rowid(writer_);
  if (event.kind == kKindDirectMessage) {
    bool quotaFailed = false;
    std::optional<Refusal> refusal = takeQuota(event, quotaFailed);
    if (quotaFailed) return failed;
    if (refusal) return {Outcome::kRefused, *refusal};
  }

  // Only single-letter tags are filterable (NIP-01); long values are never looked up.
  std::set<std::pair<std::string, std::string>> indexed;
  for (const auto& tag : event.tags) {
    if (tag.size() >= 2 && tag[0].size() == 1 && tag[1].size() <= 256)
      indexed.emplace(tag[0], tag[1]);
  }
  for (const auto& [name, value] : indexed) {
    Statement& insertTag = st.insertTag;
    insertTag.reset();
    insertTag.bind(1, seq);
    insertTag.bind(2, name);
    insertTag.bind(3, value);
    insertTag.bind(4, event.createdAt);
    insertTag.bind(5, event.kind);
    if (insertTag.step() != SQLITE_DONE) return failed;
  }

  if (event.kind == kKindCard) {
    int64_t key = (event.createdAt << kSearchKeyShift) | (seq & ((1 << kSearchKeyShift) - 1));
    Statement& insertCard = st.insertCard;
    for (;; ++key) {
      insertCard.reset();
      insertCard.bind(1, key);
      insertCard.bind(2, event.pubkey);
      insertCard.bind(3, seq);
      insertCard.bind(4, event.createdAt);
      insertCard.bind(5, event.id);
      if (insertCard.step() != SQLITE_DONE) return failed;
      if (sqlite3_changes(writer_) == 1) break;
    }
    if (isSearchableCard(event)) {
      Statement& insertText = st.insertText;
      insertText.reset();
      insertText.bind(1, key);
      insertText.bind(2, event.searchText);
      if (insertText.step() != SQLITE_DONE) return failed;
    }
  }
  return {Outcome::kStored, std::nullopt};
}

sqlite3* SqliteStore::acquireReader() {
  {
    std::lock_guard lock(readersMutex_);
    if (!readers_.empty()) {
      sqlite3* db = readers_.back();
      readers_.pop_back();
      return db;
    }
  }
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path_.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr) !=
      SQLITE_OK) {
    sqlite3_close(db);
    return nullptr;
  }
  sqlite3_busy_timeout(db, 5000);
  // Replays read megabytes of stored events; mapping the file spares a copy of every page
  // through read() and keeps one shared copy in the page cache instead of one per reader.
  exec(db, "PRAGMA mmap_size=1073741824");
  return db;
}

void SqliteStore::releaseReader(sqlite3* db) {
  std::lock_guard lock(readersMutex_);
  readers_.push_back(db);
}

std::optional<Refusal> SqliteStore::takeQuota(const Event& event, bool& failed) {
  struct Statements {
    explicit Statements(sqlite3* db)
        : count(db, "SELECT count FROM dm_quota WHERE sender = ? AND recipient = ? AND day = ?"),
          add(db,
              "INSERT INTO dm_quota(sender, recipient, day, count) VALUES (?, ?, ?, 1) "
              "ON CONFLICT(sender, recipient) DO UPDATE SET "
              "count = CASE WHEN day = excluded.day THEN count + 1 ELSE 1 END, day = excluded.day"),
          forget(db, "DELETE FROM dm_quota WHERE day < ?"),
          // Led by the messages to the sender, which a stranger's key has few of.
          wrote(db,
                "SELECT 1 FROM tags t CROSS JOIN events e ON e.seq = t.ev WHERE t.name = 'p' "
                "AND t.value = ? AND t.kind = 4444 AND e.pubkey = ? LIMIT 1") {}
    Statement count, add, forget, wrote;
  };
  static thread_local std::unique_ptr<Statements> statements;
  static thread_local int64_t lastDay = -1;
  if (!statements) statements = std::make_unique<Statements>(writer_);
  Statements& st = *statements;

  // The relay's clock, not created_at: a sender chooses created_at and could spread a flood
  // over days that never come.
  int64_t day = (options_.now ? options_.now() : nowSeconds()) / 86400;
  if (day != lastDay) {
    // Yesterday's counts are worth nothing; one row a pair of people would otherwise stay.
    st.forget.reset();
    st.forget.bind(1, day);
    if (st.forget.step() != SQLITE_DONE) {
      failed = true;
      return std::nullopt;
    }
    lastDay = day;
  }
  std::set<std::string> recipients;
  for (const auto& tag : event.tags) {
    if (tag.size() >= 2 && tag[0] == "p") recipients.insert(tag[1]);
  }
  // Every recipient counts: a second "p" tag must not slip a message past the first one's quota.
  for (const auto& recipient : recipients) {
    st.count.reset();
    st.count.bind(1, event.pubkey);
    st.count.bind(2, recipient);
    st.count.bind(3, day);
    int rc = st.count.step();
    int64_t sent = rc == SQLITE_ROW ? st.count.integer(0) : 0;
    st.count.reset();
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) {
      failed = true;
      return std::nullopt;
    }
    if (sent >= options_.directMessagesPerRecipientPerDay) {
      return Refusal{Why::kDailyQuota};
    }
    if (sent >= options_.directMessagesToStrangerPerDay) {
      st.wrote.reset();
      st.wrote.bind(1, event.pubkey);
      st.wrote.bind(2, recipient);
      rc = st.wrote.step();
      st.wrote.reset();
      if (rc != SQLITE_ROW && rc != SQLITE_DONE) {
        failed = true;
        return std::nullopt;
      }
      if (rc == SQLITE_DONE) return Refusal{Why::kDailyQuota};
    }
  }
  for (const auto& recipient : recipients) {
    st.add.reset();
    st.add.bind(1, event.pubkey);
    st.add.bind(2, recipient);
    st.add.bind(3, day);
    if (st.add.step() != SQLITE_DONE) {
      failed = true;
      return std::nullopt;
    }
  }
  return std::nullopt;
}

Store::QueryResult SqliteStore::query(const std::vector<Filter>& filters,
                                      const std::string& viewer, size_t maxBytes) {
  QueryResult result;
  sqlite3* db = acquireReader();
  if (!db) {
    result.failed = true;
    return result;
  }
  struct Row {
    int64_t createdAt;
    std::string id;
    std::string raw;
  };
  std::vector<Row> rows;
  std::unordered_set<int64_t> taken;
  // Each filter's share of the bytes follows its limit: the client's own history and its inbox
  // each get theirs, however large the other's events are.
  int64_t totalLimit = 0;
  for (const auto& filter : filters) totalLimit += std::max<int64_t>(filter.limit, 0);

  // One read transaction, so that every filter sees the same snapshot.
  result.failed = !exec(db, "BEGIN");
  for (const auto& filter : filters) {
    if (result.failed || totalLimit == 0) break;
    size_t share = maxBytes == SIZE_MAX
                       ? SIZE_MAX
                       : static_cast<size_t>(static_cast<long double>(maxBytes) *
                                             std::max<int64_t>(filter.limit, 0) / totalLimit);
    MergedQueries merged(db, filterQueries(filter, viewer));
    size_t bytes = 0;
    merged.forEach(filter.limit, [&](const Stream& s) {
      // An event that an earlier filter gave already counts there only.
      if (!taken.insert(s.seq).second) return true;
      std::string raw = s.stmt->text(2);
      if (bytes + raw.size() > share) {
        result.truncated = true;
        return false;
      }
      bytes += raw.size();
      rows.push_back({s.createdAt, std::string(s.id), std::move(raw)});
      return true;
    });
    result.failed = merged.failed();
  }
  exec(db, "COMMIT");
  releaseReader(db);
  if (result.failed) return QueryResult{{}, 0, false, true};
  std::sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) {
    return a.createdAt != b.createdAt ? a.createdAt > b.createdAt : a.id < b.id;
  });
  result.events.reserve(rows.size());
  for (auto& row : rows) {
    result.bytes += row.raw.size();
    result.events.push_back(std::move(row.raw));
  }
  return result;
}

Store::ItemsResult SqliteStore::queryItems(const Filter& filter, const std::string& viewer) {
  ItemsResult result;
  sqlite3* db = acquireReader();
  if (!db) {
    result.failed = true;
    return result;
  }
  result.failed = !exec(db, "BEGIN");
  if (!result.failed) {
    // The queries' rows merged newest first, each event once, up to the filter's limit.
    MergedQueries merged(db, filterQueries(filter, viewer));
    merged.forEach(filter.limit, [&](const Stream& s) {
      result.items.emplace_back(s.createdAt, s.id);
      return true;
    });
    result.failed = merged.failed();
  }  // its statements end before the transaction does
  exec(db, "COMMIT");
  releaseReader(db);
  if (result.failed) return ItemsResult{{}, true};
  return result;
}

std::string SqliteStore::explain(const Filter& filter, const std::string& viewer) {
  std::vector<SqlQuery> queries = filterQueries(filter, viewer);
  if (queries.empty()) return "";
  sqlite3* db = acquireReader();
  if (!db) return "";
  std::string plan;
  for (const auto& q : queries) {
    Statement stmt(db, "EXPLAIN QUERY PLAN " + q.sql);
    bindAll(stmt, q.values);
    while (stmt.ok() && stmt.step() == SQLITE_ROW) plan += stmt.text(3) + "\n";
  }
  releaseReader(db);
  return plan;
}

Result<int64_t> SqliteStore::countEvents() {
  sqlite3* db = acquireReader();
  if (!db) return Status::error("cannot open a connection to read the database");
  std::optional<int64_t> count;
  {
    Statement stmt(db, "SELECT count(*) FROM events");
    if (stmt.step() == SQLITE_ROW) count = stmt.integer(0);
  }
  releaseReader(db);
  if (!count) return Status::error("cannot count the events");
  return *count;
}

Result<RelayCounts> SqliteStore::counts() {
  RelayCounts counts;
  sqlite3* db = acquireReader();
  if (!db) return Status::error("cannot open a connection to read the database");
  bool read = true;
  auto count = [db, &read](const char* sql) {
    Statement stmt(db, sql);
    if (stmt.step() == SQLITE_ROW) return stmt.integer(0);
    read = false;
    return int64_t{0};
  };
  // One snapshot for the three, so that they agree with each other.
  exec(db, "BEGIN");
  counts.users = count("SELECT count(*) FROM identities");
  // Withdrawn cards keep their row in `cards` but never get searchable text.
  counts.cards = count("SELECT count(*) FROM card_text");
  counts.dms = count("SELECT count(*) FROM events WHERE kind = 4444");
  exec(db, "COMMIT");
  releaseReader(db);
  if (!read) return Status::error("cannot count the identities, cards and direct messages");
  return counts;
}

}  // namespace pairloom
