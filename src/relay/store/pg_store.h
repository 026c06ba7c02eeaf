// The PostgreSQL back end of Store, for several relay processes sharing one database. One writer
// connection commits queued events in groups (as the SQLite back end does); queries use a small
// pool of read connections; a listening connection carries the ids that other processes stored,
// which are read back and handed to the foreign-event handler. A lost server is reconnected to
// with back-off; meanwhile saves are refused at once and queries fail. Only pg_store.cpp and
// Store::open use this header.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <set>
#include <thread>
#include <unordered_set>
#include <vector>

#include "store/pg_connection.h"
#include "store/store.h"

namespace pairloom {

class PgStore final : public Store {
 public:
  PgStore(std::string url, StoreOptions options);
  ~PgStore() override;

  // Connects, creates or updates the tables.
  Status init();
  // Starts the writer and the listener; once, after init succeeded.
  void start();

  void save(std::shared_ptr<const Event> event, SaveCallback done) override;
  QueryResult query(const std::vector<Filter>& filters, const std::string& viewer,
                    size_t maxBytes) override;
  ItemsResult queryItems(const Filter& filter, const std::string& viewer) override;
  std::string explain(const Filter& filter, const std::string& viewer) override;
  Result<int64_t> countEvents() override;
  void onForeignEvents(ForeignEventHandler handler) override;
  void noteIdentity(const std::string& pubkey) override;
  Result<RelayCounts> counts() override;

 private:
  struct Pending {
    std::shared_ptr<const Event> event;
    SaveCallback done;
  };
  enum class Step { kOk, kRetry, kFailed };

  void writerLoop();
  // Writes the identities noted since the last call; lost when the database is not there.
  void writeNotes(std::vector<std::string>& notes);
  // Commits `batch` in one transaction, filling `results`; kRetry when PostgreSQL chose this
  // transaction to undo (a deadlock or a serialisation failure with another process). With
  // `grouped`, the direct messages go in a few statements for all of them; without, every event
  // has its own statements and savepoint, so that one the database cannot take fails alone.
  Step commitBatch(std::vector<Pending>& batch, std::vector<SaveResult>& results, bool grouped);
  // Stores the direct messages `which` of `batch` inside the open transaction, with the same
  // outcome as apply() on each in turn, setting `results` and the `seqs` of those stored.
  // False when a statement failed (`failure` holds it): the transaction is then lost.
  bool storeMessages(const std::vector<Pending>& batch, const std::vector<size_t>& which,
                     const std::string& day, std::vector<SaveResult>& results,
                     std::vector<int64_t>& seqs, PgResult& failure);
  // Stores one event inside the open transaction; `undone` when the whole transaction is lost
  // (a deadlock, or the connection).
  SaveResult apply(const Event& event, bool& undone, int64_t& seq);
  void listenLoop();
  // Run on each new listening connection, after its LISTEN: the first time, notes where
  // delivery starts; after a lost connection, delivers what was stored meanwhile. False when
  // the connection failed.
  bool catchUp(PgConnection& conn);
  // Hands the rows (seq, raw) of `r`, in its order, to the foreign-event handler, each event
  // only the first time it is seen.
  void deliver(const PgResult& r);
  // Notes `seq` as handed on (or as this process's own); false when it was already. Called
  // with handledMutex_ held.
  bool markHandled(int64_t seq);
  std::unique_ptr<PgConnection> acquireReader();
  void releaseReader(std::unique_ptr<PgConnection> conn);
  // Sleeps up to `delay` or until the store stops; false when it stops.
  bool pause(std::chrono::milliseconds delay);

  const std::string url_;
  const StoreOptions options_;
  // Names this process in notifications, so that it does not deliver its own events twice.
  std::string origin_;
  std::unique_ptr<PgConnection> writer_;

  std::mutex queueMutex_;
  std::condition_variable queueReady_;
  // Only the back-off pauses wait on this one: were they on `queueReady_`, a save's single
  // wake-up could reach a pausing thread and leave the writer asleep with the save queued.
  std::condition_variable stopRequested_;
  std::deque<Pending> queue_;
  // Identities noted and not yet written, and those this process has noted already, so that a
  // reconnect costs no write.
  std::vector<std::string> notes_;
  std::unordered_set<std::string> noted_;
  bool stopping_ = false;
  std::thread writerThread_;
  std::thread listenThread_;

  std::mutex readersMutex_;
  std::vector<std::unique_ptr<PgConnection>> readers_;

  std::mutex handlerMutex_;
  ForeignEventHandler handler_;

  // The events of the last stretch of sequence numbers that this process delivered or stored
  // itself, so that a catch-up and the notifications overlapping it deliver each event once.
  // Numbers at or below `handledFloor_` are not kept.
  std::mutex handledMutex_;
  std::set<int64_t> handled_;
  int64_t handledFloor_ = -1;
  int64_t highestHandled_ = 0;
  // Only the listening thread reads and writes it.
  bool listened_ = false;
  int64_t quotaDay_ = -1;
};

}  // namespace pairloom
