// Durable event storage on SQLite (WAL). One writer thread commits queued events in groups;
// queries run on the caller's thread with a pooled read connection. Thread-safe.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "event.h"
#include "protocol.h"

struct sqlite3;

namespace pairloom {

class Store {
 public:
  enum class Outcome { kStored, kDuplicate, kRefused, kFailed };
  struct SaveResult {
    Outcome outcome;
    std::string message;  // the OK message for the client
  };
  using SaveCallback = std::function<void(const SaveResult&)>;

  // Opens (creating when needed) the database at `path` and starts the writer thread.
  // Returns nullptr with `error` set on failure.
  static std::unique_ptr<Store> open(const std::string& path, std::string& error);

  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;
  // Drains the queue (every queued event is committed and answered) and closes the database.
  ~Store();

  // Queues `event` (verified and accepted by checkPublish) for the writer. `done` runs on the
  // writer thread after the transaction holding the event has committed (or failed).
  void save(std::shared_ptr<const Event> event, SaveCallback done);

  struct QueryResult {
    std::vector<std::string> events;  // JSON texts, newest first
    size_t bytes = 0;                 // their total size
    bool truncated = false;           // more would have matched, but not within maxBytes
    bool failed = false;              // the database could not be read
  };

  // Stored events matching any of `filters` that `viewer` may read, newest first (the lower id
  // first within a second), each filter bounded by its own limit, each event once. Reading stops
  // before the texts pass `maxBytes` in all, so one request never holds more than that.
  QueryResult query(const std::vector<Filter>& filters, const std::string& viewer,
                    size_t maxBytes = SIZE_MAX);

  // SQLite's plan for one filter's query, one step a line (for tests of the indexes).
  std::string explain(const Filter& filter, const std::string& viewer);

  // Number of stored events (for tests and benchmarks).
  int64_t countEvents();

 private:
  struct Pending {
    std::shared_ptr<const Event> event;
    SaveCallback done;
  };
  using Bind = std::variant<int64_t, std::string>;
  // The SQL text and its values for one filter; false when the filter can select nothing.
  struct FilterQuery {
    std::string sql;
    std::vector<Bind> binds;
  };

  explicit Store(std::string path);
  bool init(std::string& error);
  void writerLoop();
  SaveResult apply(const Event& event);
  static bool buildQuery(const Filter& filter, const std::string& viewer, FilterQuery& out);
  sqlite3* acquireReader();
  void releaseReader(sqlite3* db);

  std::string path_;
  sqlite3* writer_ = nullptr;
  int64_t searchSequence_ = 0;

  std::mutex queueMutex_;
  std::condition_variable queueReady_;
  std::deque<Pending> queue_;
  bool stopping_ = false;
  std::thread writerThread_;

  std::mutex readersMutex_;
  std::vector<sqlite3*> readers_;
};

}  // namespace pairloom
