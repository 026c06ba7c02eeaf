// live/: which open subscriptions a newly stored event reaches, and the fan-out thread that
// delivers it. Uses nostr/ only.
//
// Live delivery: which open subscriptions of which connections a newly stored event reaches.
// Transport-free; a connection takes part through the Subscriber interface. Thread-safe: the
// network threads add and remove connections and subscriptions while a fan-out thread calls
// publish().
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "nostr/event.h"
#include "nostr/protocol.h"

namespace pairloom {

// One open subscription as live delivery names it: a REQ that replaces another under the same
// id gets a new generation, so events meant for the old one are told apart.
struct SubscriptionRef {
  std::string subId;
  uint64_t generation = 0;

  bool operator==(const SubscriptionRef&) const = default;
};

// The tags of one event by name, made once per event that meets a filter with tag conditions.
using EventTags = std::unordered_map<std::string_view, std::unordered_set<std::string_view>>;
EventTags indexTags(const Event& event);

// A filter as live matching holds it: its values in hash sets, so that an event costs a lookup
// per tag (or per value, whichever is fewer), never one per tag and value. Matches exactly what
// Filter::matches does. Neither copied nor moved: the sets view the filter's own strings.
class LiveFilter {
 public:
  explicit LiveFilter(Filter filter);
  LiveFilter(const LiveFilter&) = delete;
  LiveFilter& operator=(const LiveFilter&) = delete;

  // `tags` is made from `event` with indexTags when hasTags(); `cardTokens` as for
  // Filter::matches.
  bool matches(const Event& event, const EventTags* tags, const CardTokens* cardTokens) const;
  bool hasTags() const { return !tags_.empty(); }
  const Filter& filter() const { return filter_; }

 private:
  const Filter filter_;
  std::unordered_set<std::string_view> ids_;
  std::unordered_set<std::string_view> authors_;
  std::unordered_set<int64_t> kinds_;
  std::vector<std::pair<std::string_view, std::unordered_set<std::string_view>>> tags_;
};

class Subscriber {
 public:
  virtual ~Subscriber() = default;
  // Called from publish() with `event` and those of the connection's subscriptions that match
  // it. Must not block and must not call back into the hub: hand the work to the connection.
  virtual void deliver(const std::shared_ptr<const Event>& event,
                       std::vector<SubscriptionRef> matches) = 0;
};

class Hub {
 public:
  Hub() = default;
  Hub(const Hub&) = delete;
  Hub& operator=(const Hub&) = delete;

  // Registers `subscriber` as authenticated for `key`. The hub keeps it only weakly.
  void add(const std::string& key, const std::shared_ptr<Subscriber>& subscriber);
  // Forgets `subscriber` and its subscriptions, and any entry of `key` whose connection is gone.
  void remove(const std::string& key, const Subscriber* subscriber);
  // Opens or replaces the subscription `ref.subId` of a registered subscriber.
  void subscribe(const Subscriber* subscriber, SubscriptionRef ref,
                 std::shared_ptr<const std::vector<Filter>> filters);
  void unsubscribe(const Subscriber* subscriber, const std::string& subId);

  // Delivers `event` to every subscription that matches it and whose connection may read it:
  // a direct message reaches only the connections of its author and its recipients, any other
  // event only the connections with a subscription that names its kind or no kind. The text
  // that search filters match a card against is made once per event. The matching runs on the
  // caller's thread, without the lock held; call it off the network threads.
  void publish(const std::shared_ptr<const Event>& event);

  // Registered connections (for tests).
  size_t size();

 private:
  using LiveFilters = std::vector<std::unique_ptr<const LiveFilter>>;
  using Subs = std::map<std::string, std::pair<uint64_t, std::shared_ptr<const LiveFilters>>>;
  struct Member {
    std::string key;
    std::weak_ptr<Subscriber> subscriber;
    // Replaced, never changed in place: publish() takes the table with one reference under the
    // lock, not a copy of every subscription, and matches it after letting go.
    std::shared_ptr<const Subs> subs;
    // Where the member stands in the kind index (see byKind_).
    std::vector<int64_t> kinds;
    bool anyKind = false;
  };
  struct Candidate {
    std::shared_ptr<Subscriber> subscriber;
    std::shared_ptr<const Subs> subs;
  };
  void collect(const Member& member, std::vector<Candidate>& out);
  // Files `member` in the kind index by what its subscriptions can match now.
  void reindex(const Subscriber* raw, Member& member);
  void unindex(const Subscriber* raw, const Member& member);

  std::mutex mutex_;
  std::unordered_multimap<std::string, const Subscriber*> byKey_;
  std::unordered_map<const Subscriber*, Member> members_;
  // Every client keeps a subscription to its own direct messages open, which no other kind can
  // match: a new card is matched only against the connections whose subscriptions name its kind
  // (byKind_) or have a filter that names none (anyKind_), never against every connection. A
  // member in anyKind_ is in no set of byKind_, so that nobody is visited twice.
  std::unordered_map<int64_t, std::unordered_set<const Subscriber*>> byKind_;
  std::unordered_set<const Subscriber*> anyKind_;
};

}  // namespace pairloom
