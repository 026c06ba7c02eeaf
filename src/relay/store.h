// Durable event storage on SQLite (WAL). One writer thread commits queued events in groups;
// queries run on the caller's thread with a pooled read connection. Thread-safe.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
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

  // Stored events matching any of `filters` that `viewer` may read, newest first, each filter
  // bounded by its own limit, without duplicates. Returns the events' JSON texts.
  std::vector<std::string> query(const std::vector<Filter>& filters, const std::string& viewer);

  // Number of stored events (for tests and benchmarks).
  int64_t countEvents();

 private:
  struct Pending {
    std::shared_ptr<const Event> event;
    SaveCallback done;
  };
  struct Row {
    int64_t createdAt;
    std::string id;
    std::string raw;
    int64_t seq;
  };

  explicit Store(std::string path);
  bool init(std::string& error);
  void writerLoop();
  SaveResult apply(const Event& event);
  void queryFilter(sqlite3* db, const Filter& filter, const std::string& viewer,
                   std::vector<Row>& rows);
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
