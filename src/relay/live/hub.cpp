#include "live/hub.h"

#include <algorithm>
#include <optional>
#include <set>

namespace pairloom {

EventTags indexTags(const Event& event) {
  EventTags out;
  for (const auto& tag : event.tags) {
    if (tag.size() >= 2) out[tag[0]].insert(tag[1]);
  }
  return out;
}

LiveFilter::LiveFilter(Filter filter) : filter_(std::move(filter)) {
  ids_.insert(filter_.ids.begin(), filter_.ids.end());
  authors_.insert(filter_.authors.begin(), filter_.authors.end());
  kinds_.insert(filter_.kinds.begin(), filter_.kinds.end());
  for (const auto& [name, values] : filter_.tags) {
    tags_.emplace_back(name, std::unordered_set<std::string_view>(values.begin(), values.end()));
  }
}

bool LiveFilter::matches(const Event& event, const EventTags* tags,
                         const CardTokens* cardTokens) const {
  if (!ids_.empty() && !ids_.count(event.id)) return false;
  if (!authors_.empty() && !authors_.count(event.pubkey)) return false;
  if (!kinds_.empty() && !kinds_.count(event.kind)) return false;
  if (filter_.since && event.createdAt < *filter_.since) return false;
  if (filter_.until && event.createdAt > *filter_.until) return false;
  for (const auto& [name, wanted] : tags_) {
    if (!tags) return false;
    auto have = tags->find(name);
    if (have == tags->end()) return false;
    // Walks the smaller of the two sets and looks its members up in the other.
    const auto& small = have->second.size() <= wanted.size() ? have->second : wanted;
    const auto& large = &small == &wanted ? have->second : wanted;
    bool found = std::any_of(small.begin(), small.end(),
                             [&](std::string_view value) { return large.count(value) != 0; });
    if (!found) return false;
  }
  if (!filter_.search.empty()) {
    if (!isSearchableCard(event) || filter_.searchTerms.empty()) return false;
    return cardTokens ? cardTokens->matches(filter_.searchTerms)
                      : matchesTerms(filter_.searchTerms, event.searchText);
  }
  return true;
}

void Hub::add(const std::string& key, const std::shared_ptr<Subscriber>& subscriber) {
  std::lock_guard lock(mutex_);
  auto [it, fresh] = members_.try_emplace(subscriber.get());
  if (!fresh && it->second.key == key) return;
  if (!fresh) {
    auto [begin, end] = byKey_.equal_range(it->second.key);
    for (auto entry = begin; entry != end; ++entry) {
      if (entry->second == subscriber.get()) {
        byKey_.erase(entry);
        break;
      }
    }
  }
  it->second.key = key;
  it->second.subscriber = subscriber;
  byKey_.emplace(key, subscriber.get());
}

void Hub::remove(const std::string& key, const Subscriber* subscriber) {
  std::lock_guard lock(mutex_);
  // Every entry of the key is looked at: the one of `subscriber`, and those of connections that
  // ended without being removed, wherever they stand among them.
  auto [begin, end] = byKey_.equal_range(key);
  for (auto it = begin; it != end;) {
    auto member = members_.find(it->second);
    bool gone = member == members_.end() || member->second.subscriber.expired();
    if (it->second == subscriber || gone) {
      if (member != members_.end() && it->second != subscriber) {
        unindex(member->first, member->second);
        members_.erase(member);
      }
      it = byKey_.erase(it);
    } else {
      ++it;
    }
  }
  if (auto member = members_.find(subscriber); member != members_.end()) {
    unindex(subscriber, member->second);
    members_.erase(member);
  }
}

void Hub::unindex(const Subscriber* raw, const Member& member) {
  if (member.anyKind) anyKind_.erase(raw);
  for (int64_t kind : member.kinds) {
    auto it = byKind_.find(kind);
    if (it == byKind_.end()) continue;
    it->second.erase(raw);
    if (it->second.empty()) byKind_.erase(it);
  }
}

void Hub::reindex(const Subscriber* raw, Member& member) {
  unindex(raw, member);
  member.kinds.clear();
  member.anyKind = false;
  if (member.subs) {
    for (const auto& [subId, sub] : *member.subs) {
      for (const auto& live : *sub.second) {
        const Filter& filter = live->filter();
        if (filter.kinds.empty()) member.anyKind = true;
        member.kinds.insert(member.kinds.end(), filter.kinds.begin(), filter.kinds.end());
      }
    }
  }
  std::sort(member.kinds.begin(), member.kinds.end());
  member.kinds.erase(std::unique(member.kinds.begin(), member.kinds.end()), member.kinds.end());
  if (member.anyKind) {
    member.kinds.clear();
    anyKind_.insert(raw);
  }
  for (int64_t kind : member.kinds) byKind_[kind].insert(raw);
}

void Hub::subscribe(const Subscriber* subscriber, SubscriptionRef ref,
                    std::shared_ptr<const std::vector<Filter>> filters) {
  // Made before taking the lock: a subscription may hold thousands of values.
  auto live = std::make_shared<LiveFilters>();
  live->reserve(filters->size());
  for (const Filter& filter : *filters) live->push_back(std::make_unique<const LiveFilter>(filter));
  std::lock_guard lock(mutex_);
  auto it = members_.find(subscriber);
  if (it == members_.end()) return;
  auto subs = it->second.subs ? std::make_shared<Subs>(*it->second.subs) : std::make_shared<Subs>();
  (*subs)[ref.subId] = {ref.generation, std::move(live)};
  it->second.subs = std::move(subs);
  reindex(subscriber, it->second);
}

void Hub::unsubscribe(const Subscriber* subscriber, const std::string& subId) {
  std::lock_guard lock(mutex_);
  auto it = members_.find(subscriber);
  if (it == members_.end() || !it->second.subs || !it->second.subs->count(subId)) return;
  auto subs = std::make_shared<Subs>(*it->second.subs);
  subs->erase(subId);
  it->second.subs = subs->empty() ? nullptr : std::move(subs);
  reindex(subscriber, it->second);
}

void Hub::collect(const Member& member, std::vector<Candidate>& out) {
  if (!member.subs) return;
  auto subscriber = member.subscriber.lock();
  if (!subscriber) return;
  out.push_back({std::move(subscriber), member.subs});
}

void Hub::publish(const std::shared_ptr<const Event>& event) {
  std::vector<Candidate> candidates;
  {
    std::lock_guard lock(mutex_);
    if (event->kind == kKindDirectMessage) {
      std::set<std::string> keys{event->pubkey};
      for (const auto& tag : event->tags) {
        if (tag.size() >= 2 && tag[0] == "p") keys.insert(tag[1]);
      }
      for (const auto& key : keys) {
        auto [begin, end] = byKey_.equal_range(key);
        for (auto it = begin; it != end; ++it) {
          if (auto member = members_.find(it->second); member != members_.end()) {
            collect(member->second, candidates);
          }
        }
      }
    } else {
      auto visit = [&](const Subscriber* raw) {
        if (auto member = members_.find(raw); member != members_.end()) {
          collect(member->second, candidates);
        }
      };
      if (auto named = byKind_.find(event->kind); named != byKind_.end()) {
        candidates.reserve(named->second.size() + anyKind_.size());
        for (const Subscriber* raw : named->second) visit(raw);
      }
      for (const Subscriber* raw : anyKind_) visit(raw);
    }
  }
  // Made at the first search filter met, and only then: most events meet none.
  std::optional<CardTokens> cardTokens;
  // Likewise the event's tags by name, at the first filter with tag conditions.
  std::optional<EventTags> tags;
  auto matches = [&](const std::unique_ptr<const LiveFilter>& live) {
    if (!live->filter().search.empty() && !cardTokens && isSearchableCard(*event)) {
      cardTokens.emplace(event->searchText);
    }
    if (live->hasTags() && !tags) tags.emplace(indexTags(*event));
    return live->matches(*event, tags ? &*tags : nullptr, cardTokens ? &*cardTokens : nullptr);
  };
  for (auto& candidate : candidates) {
    std::vector<SubscriptionRef> matched;
    for (const auto& [subId, sub] : *candidate.subs) {
      const auto& filters = *sub.second;
      bool match = std::any_of(filters.begin(), filters.end(), matches);
      if (match) matched.push_back({subId, sub.first});
    }
    if (!matched.empty()) candidate.subscriber->deliver(event, std::move(matched));
  }
}

size_t Hub::size() {
  std::lock_guard lock(mutex_);
  return members_.size();
}

}  // namespace pairloom
