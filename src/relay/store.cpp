#include "store.h"

#include <sqlite3.h>

#include <algorithm>
#include <set>
#include <unordered_set>

namespace pairloom {
namespace {

constexpr size_t kMaxBatch = 4096;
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

// One prepared statement; finalised when it goes out of scope.
class Statement {
 public:
  Statement(sqlite3* db, const std::string& sql) {
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt_, nullptr) != SQLITE_OK) stmt_ = nullptr;
  }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement() { sqlite3_finalize(stmt_); }
  bool ok() const { return stmt_ != nullptr; }
  sqlite3_stmt* get() const { return stmt_; }
  void bind(int index, int64_t value) { sqlite3_bind_int64(stmt_, index, value); }
  void bind(int index, const std::string& value) {
    sqlite3_bind_text(stmt_, index, value.data(), static_cast<int>(value.size()), SQLITE_TRANSIENT);
  }
  int step() { return sqlite3_step(stmt_); }
  void reset() {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
  }
  int64_t integer(int column) const { return sqlite3_column_int64(stmt_, column); }
  std::string_view view(int column) const {
    auto data = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
    return data ? std::string_view(data, sqlite3_column_bytes(stmt_, column)) : std::string_view();
  }
  std::string text(int column) const {
    auto data = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
    return data ? std::string(data, sqlite3_column_bytes(stmt_, column)) : std::string();
  }

 private:
  sqlite3_stmt* stmt_ = nullptr;
};

bool exec(sqlite3* db, const char* sql) {
  return sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
}

using Bind = std::variant<int64_t, std::string>;

bool hasColumn(sqlite3* db, const char* table, const char* column) {
  Statement info(db, std::string("PRAGMA table_info(") + table + ")");
  while (info.ok() && info.step() == SQLITE_ROW) {
    if (info.text(1) == column) return true;
  }
  return false;
}

void addList(std::string& sql, std::vector<Bind>& binds, const char* column,
             const std::vector<std::string>& values) {
  sql += " AND ";
  sql += column;
  sql += " IN (";
  for (size_t i = 0; i < values.size(); ++i) {
    sql += i ? ",?" : "?";
    binds.emplace_back(values[i]);
  }
  sql += ')';
}

std::string placeholders(size_t count) {
  std::string out;
  for (size_t i = 0; i < count; ++i) out += i ? ",?" : "?";
  return out;
}

}  // namespace

Store::Store(std::string path) : path_(std::move(path)) {}

std::unique_ptr<Store> Store::open(const std::string& path, std::string& error) {
  std::unique_ptr<Store> store(new Store(path));
  if (!store->init(error)) return nullptr;
  store->writerThread_ = std::thread([s = store.get()] { s->writerLoop(); });
  return store;
}

bool Store::init(std::string& error) {
  if (sqlite3_open_v2(path_.c_str(), &writer_,
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                      nullptr) != SQLITE_OK) {
    error = "cannot open the database " + path_ + ": " + sqlite3_errmsg(writer_);
    return false;
  }
  sqlite3_busy_timeout(writer_, 5000);
  // WAL lets readers run beside the one writer; NORMAL still makes every commit survive a crash
  // of the process (only a power loss can take the newest commits back).
  if (!exec(writer_, "PRAGMA journal_mode=WAL") || !exec(writer_, "PRAGMA synchronous=NORMAL") ||
      !exec(writer_, kSchema) ||
      (!hasColumn(writer_, "tags", "kind") &&
       !(exec(writer_, "BEGIN IMMEDIATE") && exec(writer_, kTagsKindMigration) &&
         exec(writer_, "COMMIT"))) ||
      !exec(writer_, kTagsIndex)) {
    error = "cannot prepare the database " + path_ + ": " + sqlite3_errmsg(writer_);
    return false;
  }
  return true;
}

Store::~Store() {
  {
    std::lock_guard lock(queueMutex_);
    stopping_ = true;
  }
  queueReady_.notify_all();
  if (writerThread_.joinable()) writerThread_.join();
  for (sqlite3* db : readers_) sqlite3_close(db);
  sqlite3_close(writer_);
}

void Store::save(std::shared_ptr<const Event> event, SaveCallback done) {
  {
    std::lock_guard lock(queueMutex_);
    queue_.push_back({std::move(event), std::move(done)});
  }
  queueReady_.notify_one();
}

void Store::writerLoop() {
  std::vector<Pending> batch;
  std::vector<SaveResult> results;
  // Every event runs inside its own savepoint; prepared once, they cost a step each instead of a
  // parse each.
  Statement savepoint(writer_, "SAVEPOINT one");
  Statement release(writer_, "RELEASE one");
  Statement rollbackTo(writer_, "ROLLBACK TO one");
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
      if (!began) {
        results.push_back({Outcome::kFailed, "error: the event could not be stored"});
        continue;
      }
      run(savepoint);
      SaveResult result = apply(*item.event);
      if (result.outcome == Outcome::kFailed) run(rollbackTo);
      run(release);
      results.push_back(std::move(result));
    }
    if (began && !exec(writer_, "COMMIT")) {
      exec(writer_, "ROLLBACK");
      for (auto& r : results) r = {Outcome::kFailed, "error: the event could not be stored"};
    }
    for (size_t i = 0; i < batch.size(); ++i) batch[i].done(results[i]);
  }
}

Store::SaveResult Store::apply(const Event& event) {
  const SaveResult failed{Outcome::kFailed, "error: the event could not be stored"};
  const SaveResult duplicate{Outcome::kDuplicate, "duplicate: already have this event"};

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
        return {Outcome::kRefused, "invalid: 中继上已经有这个身份更新的名片"};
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
      insertText.bind(2, cardSearchText(event));
      if (insertText.step() != SQLITE_DONE) return failed;
    }
  }
  return {Outcome::kStored, ""};
}

sqlite3* Store::acquireReader() {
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

void Store::releaseReader(sqlite3* db) {
  std::lock_guard lock(readersMutex_);
  readers_.push_back(db);
}

Store::QueryResult Store::query(const std::vector<Filter>& filters, const std::string& viewer,
                                size_t maxBytes) {
  QueryResult result;
  sqlite3* db = acquireReader();
  if (!db) {
    result.failed = true;
    return result;
  }
  // Each filter's rows come newest first; merging them row by row keeps only what is sent in
  // memory, and stops at maxBytes without reading the rest.
  struct Stream {
    std::unique_ptr<Statement> stmt;
    bool has = false;
    int64_t createdAt = 0;
    // Points into the statement's row: valid until this stream steps again.
    std::string_view id;
    int64_t seq = 0;
  };
  auto advance = [&](Stream& s) {
    int rc = s.stmt->step();
    s.has = rc == SQLITE_ROW;
    if (s.has) {
      s.createdAt = s.stmt->integer(0);
      s.id = s.stmt->view(1);
      s.seq = s.stmt->integer(3);
    } else if (rc != SQLITE_DONE) {
      result.failed = true;
    }
  };
  // One read transaction, so that every filter sees the same snapshot.
  result.failed = !exec(db, "BEGIN");
  {
    std::vector<Stream> streams;
    for (const auto& filter : filters) {
      FilterQuery q;
      if (result.failed || !buildQuery(filter, viewer, q)) continue;
      Stream s;
      s.stmt = std::make_unique<Statement>(db, q.sql);
      if (!s.stmt->ok()) {
        result.failed = true;
        break;
      }
      for (size_t i = 0; i < q.binds.size(); ++i) {
        std::visit([&](const auto& v) { s.stmt->bind(static_cast<int>(i + 1), v); }, q.binds[i]);
      }
      advance(s);
      if (s.has) streams.push_back(std::move(s));
    }
    std::unordered_set<int64_t> seen;
    while (!result.failed) {
      Stream* next = nullptr;
      for (auto& s : streams) {
        if (s.has && (!next || s.createdAt > next->createdAt ||
                      (s.createdAt == next->createdAt && s.id < next->id))) {
          next = &s;
        }
      }
      if (!next) break;
      if (seen.insert(next->seq).second) {
        std::string raw = next->stmt->text(2);
        if (result.bytes + raw.size() > maxBytes) {
          result.truncated = true;
          break;
        }
        result.bytes += raw.size();
        result.events.push_back(std::move(raw));
      }
      advance(*next);
    }
  }
  exec(db, "COMMIT");
  releaseReader(db);
  if (result.failed) {
    result.events.clear();
    result.bytes = 0;
  }
  return result;
}

std::string Store::explain(const Filter& filter, const std::string& viewer) {
  FilterQuery q;
  if (!buildQuery(filter, viewer, q)) return "";
  sqlite3* db = acquireReader();
  if (!db) return "";
  std::string plan;
  {
    Statement stmt(db, "EXPLAIN QUERY PLAN " + q.sql);
    for (size_t i = 0; i < q.binds.size(); ++i) {
      std::visit([&](const auto& v) { stmt.bind(static_cast<int>(i + 1), v); }, q.binds[i]);
    }
    while (stmt.ok() && stmt.step() == SQLITE_ROW) plan += stmt.text(3) + "\n";
  }
  releaseReader(db);
  return plan;
}

bool Store::buildQuery(const Filter& filter, const std::string& viewer, FilterQuery& out) {
  if (!filter.canMatch() || filter.limit <= 0) return false;
  auto wantsKind = [&](int64_t kind) {
    return filter.kinds.empty() ||
           std::find(filter.kinds.begin(), filter.kinds.end(), kind) != filter.kinds.end();
  };
  // A filter that only selects the viewer's own messages ("#p" or authors naming just the
  // viewer) needs no read check. Of any other filter, direct messages are left out in the query
  // itself, so that asking for someone else's never walks their messages one by one; only a
  // list of ids, which bounds the rows, keeps them with a check of each.
  auto onlyViewer = [&](const std::vector<std::string>& keys) {
    return keys.size() == 1 && keys[0] == viewer;
  };
  bool ownOnly = onlyViewer(filter.authors) ||
                 std::any_of(filter.tags.begin(), filter.tags.end(), [&](const auto& tag) {
                   return tag.first == "p" && onlyViewer(tag.second);
                 });
  std::vector<int64_t> kinds = filter.kinds;
  bool checkEach = false;
  if (wantsKind(kKindDirectMessage) && !ownOnly) {
    if (!filter.ids.empty()) {
      checkEach = true;
    } else {
      if (kinds.empty()) kinds.assign(std::begin(kStoredKinds), std::end(kStoredKinds));
      std::erase(kinds, kKindDirectMessage);
      if (kinds.empty()) return false;
    }
  }
  std::string& sql = out.sql;
  std::vector<Bind>& binds = out.binds;
  std::string order;
  size_t firstTag = 0;
  const char* kindColumn = "e.kind";
  if (!filter.search.empty()) {
    if (!wantsKind(kKindCard)) return false;
    sql =
        "SELECT e.created_at, e.id, e.raw, e.seq FROM card_text f "
        "JOIN cards c ON c.search_key = f.rowid JOIN events e ON e.seq = c.seq "
        "WHERE card_text MATCH ?";
    binds.emplace_back(matchExpression(filter.searchTerms));
    order = " ORDER BY f.rowid DESC";
  } else if (!filter.tags.empty()) {
    // Tag lookups (the "#p" of direct messages) walk the tag index newest-first.
    const auto& [name, values] = filter.tags[0];
    if (values.empty()) return false;
    sql =
        "SELECT e.created_at, e.id, e.raw, e.seq FROM tags t CROSS JOIN events e ON e.seq = t.ev "
        "WHERE t.name = ? AND t.value IN (" +
        placeholders(values.size()) + ")";
    binds.emplace_back(name);
    for (const auto& v : values) binds.emplace_back(v);
    order = " ORDER BY t.created_at DESC, e.id";
    firstTag = 1;
    kindColumn = "t.kind";
  } else {
    sql = "SELECT e.created_at, e.id, e.raw, e.seq FROM events e WHERE 1";
    order = " ORDER BY e.created_at DESC, e.id";
  }
  if (!filter.ids.empty()) addList(sql, binds, "e.id", filter.ids);
  if (!filter.authors.empty()) addList(sql, binds, "e.pubkey", filter.authors);
  if (!kinds.empty()) {
    sql += std::string(" AND ") + kindColumn + " IN (" + placeholders(kinds.size()) + ")";
    for (int64_t k : kinds) binds.emplace_back(k);
  }
  if (filter.since) {
    sql += " AND e.created_at >= ?";
    binds.emplace_back(*filter.since);
  }
  if (filter.until) {
    sql += " AND e.created_at <= ?";
    binds.emplace_back(*filter.until);
  }
  for (size_t i = firstTag; i < filter.tags.size(); ++i) {
    const auto& [name, values] = filter.tags[i];
    if (values.empty()) return false;
    sql += " AND e.seq IN (SELECT ev FROM tags WHERE name = ? AND value IN (" +
           placeholders(values.size()) + "))";
    binds.emplace_back(name);
    for (const auto& v : values) binds.emplace_back(v);
  }
  if (checkEach) {
    sql +=
        " AND (e.kind <> 4444 OR e.pubkey = ? OR EXISTS (SELECT 1 FROM tags r WHERE r.ev = e.seq "
        "AND r.name = 'p' AND r.value = ?))";
    binds.emplace_back(viewer);
    binds.emplace_back(viewer);
  }
  sql += order + " LIMIT ?";
  binds.emplace_back(filter.limit);
  return true;
}

int64_t Store::countEvents() {
  sqlite3* db = acquireReader();
  if (!db) return -1;
  int64_t count = -1;
  {
    Statement stmt(db, "SELECT count(*) FROM events");
    if (stmt.step() == SQLITE_ROW) count = stmt.integer(0);
  }
  releaseReader(db);
  return count;
}

}  // namespace pairloom
