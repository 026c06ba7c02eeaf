// The SQLite back end of Store (WAL mode, one writer thread that commits queued events in groups,
// pooled read connections). Only sqlite_store.cpp and Store::open use this header.
#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <unordered_set>

#include "store/store.h"

struct sqlite3;

namespace pairloom {

class SqliteStore final : public Store {
 public:
  SqliteStore(std::string path, StoreOptions options);
  ~SqliteStore() override;

  // Opens the database and prepares its tables.
  Status init();
  // Starts the writer thread; once, after init succeeded.
  void start();

  void save(std::shared_ptr<const Event> event, SaveCallback done) override;
  QueryResult query(const std::vector<Filter>& filters, const std::string& viewer,
                    size_t maxBytes) override;
  ItemsResult queryItems(const Filter& filter, const std::string& viewer) override;
  std::string explain(const Filter& filter, const std::string& viewer) override;
  Result<int64_t> countEvents() override;
  void noteIdentity(const std::string& pubkey) override;
  Result<RelayCounts> counts() override;

 private:
  // A save, or (without an event) an identity note.
  struct Pending {
    std::shared_ptr<const Event> event;
    SaveCallback done;
    std::string identity;
  };

  void writerLoop();
  // Copies committed pages from the WAL into the database file whenever the writer's commits
  // have grown the WAL past a threshold, so that neither the copy nor its fsyncs hold up the
  // commits (and with them the OKs) of the events queued meanwhile.
  void checkpointLoop();
  static int onWalCommit(void* self, sqlite3* db, const char* name, int pages);
  // Stores one event inside the writer's open transaction.
  SaveResult apply(const Event& event);
  // The refusal when storing `event` would pass its sender's daily quota for a recipient; else
  // counts it (inside the same transaction) and returns "".
  std::optional<Refusal> takeQuota(const Event& event, bool& failed);
  sqlite3* acquireReader();
  void releaseReader(sqlite3* db);

  const std::string path_;
  const StoreOptions options_;
  sqlite3* writer_ = nullptr;

  std::mutex queueMutex_;
  std::condition_variable queueReady_;
  std::deque<Pending> queue_;
  // Identities already noted by this process, so that a reconnect costs no write.
  std::unordered_set<std::string> noted_;
  bool stopping_ = false;
  std::thread writerThread_;

  sqlite3* checkpointer_ = nullptr;
  std::mutex checkpointMutex_;
  std::condition_variable checkpointWanted_;
  bool checkpointDue_ = false;
  bool checkpointStopping_ = false;
  std::thread checkpointThread_;

  std::mutex readersMutex_;
  std::vector<sqlite3*> readers_;
};

}  // namespace pairloom
