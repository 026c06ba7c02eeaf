#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace pairloom {

// Which of the page's notifications the desktop's notification service shows under which of its
// ids, so that a newer notification with the same tag replaces the shown one instead of stacking,
// and a click or a close on either side reaches the other. `Item` stands for one notification of
// the page (compared with ==); the book keeps what it holds alive and lets go of it once neither
// side shows it any more.
//
// The service names its id only when it answers a Notify call, so at most one call per tag is
// under way: a notification that comes meanwhile waits, and only the newest waiting one is sent.
// WebKit closes the older notification of a tag right before it shows the newer one, so a close
// is only settled (sent to the service) once the caller's current turn is over: a show of the
// same tag in between replaces the notification instead.
template <typename Item>
class NotificationBook {
 public:
  // Tags are counted, not their notifications: a page cannot make the book grow past this.
  static constexpr std::size_t kMaxTags = 256;

  struct Notify {
    Item item;
    std::uint32_t replaces;  // the service's id to replace, 0 for a new notification
  };

  struct Answered {
    std::optional<Notify> next;  // the waiting notification of the same tag, to send now
    std::uint32_t close = 0;     // a notification the page closed while it was on its way
  };

  // The page shows `item`. Answers the Notify call to make now, or nothing when it has to wait
  // for the call under way for its tag. An empty tag never replaces anything.
  std::optional<Notify> show(Item item, const std::string& tag) {
    const std::string key = tag.empty() ? "u" + std::to_string(++untagged_) : "t" + tag;
    auto found = entries_.find(key);
    if (found == entries_.end()) {
      if (entries_.size() >= kMaxTags && !evictOldestIdle()) return std::nullopt;
      found = entries_.emplace(key, Entry{}).first;
    }
    Entry& entry = found->second;
    entry.touched = ++clock_;
    entry.closing = false;
    if (entry.sending) {
      entry.waiting = std::move(item);
      return std::nullopt;
    }
    entry.sending = item;
    entry.sendingClosed = false;
    return Notify{std::move(item), entry.id};
  }

  // The service answered the Notify call for `item` with `id`; 0 when the call failed.
  Answered answered(const Item& item, std::uint32_t id) {
    Answered result;
    const auto found = find([&](const Entry& e) { return e.sending && *e.sending == item; });
    if (found == entries_.end()) return result;
    Entry& entry = found->second;
    const bool closedMeanwhile = entry.sendingClosed;
    if (id != 0) {
      entry.id = id;
      entry.shown = *entry.sending;
    }
    entry.sending.reset();
    entry.sendingClosed = false;
    if (entry.waiting) {
      // The waiting one replaces it, closed or not: no flicker.
      entry.sending = std::move(entry.waiting);
      entry.waiting.reset();
      result.next = Notify{*entry.sending, entry.id};
      return result;
    }
    if (closedMeanwhile && id != 0) {
      result.close = id;
      entry.id = 0;
      entry.shown.reset();
    }
    dropIfIdle(found);
    return result;
  }

  // The page closed `item`, or WebKit did to make way for a newer one. Answers true when the
  // service's notification is to be closed by `settle` once the current turn is over.
  bool closed(const Item& item) {
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      Entry& entry = it->second;
      if (entry.waiting && *entry.waiting == item) {
        entry.waiting.reset();
        return false;
      }
      if (entry.sending && *entry.sending == item) {
        entry.sendingClosed = true;
        return false;
      }
      if (entry.shown && *entry.shown == item) {
        entry.shown.reset();
        if (entry.sending) return false;  // the newer one on its way replaces it
        entry.closing = true;
        return true;
      }
    }
    return false;
  }

  // The service's ids of the notifications closed and not replaced since; the book forgets them.
  std::vector<std::uint32_t> settle() {
    std::vector<std::uint32_t> ids;
    for (auto it = entries_.begin(); it != entries_.end();) {
      if (it->second.closing && !it->second.sending) {
        if (it->second.id != 0) ids.push_back(it->second.id);
        it = entries_.erase(it);
      } else {
        ++it;
      }
    }
    return ids;
  }

  // The service closed its notification `id` (expired, dismissed, or closed on request).
  void serviceClosed(std::uint32_t id) {
    if (id == 0) return;
    const auto found = find([&](const Entry& e) { return e.id == id; });
    if (found == entries_.end()) return;
    found->second.id = 0;
    found->second.shown.reset();
    found->second.closing = false;
    dropIfIdle(found);
  }

  // The page's notification that the service shows as `id`, for a click on it.
  std::optional<Item> shownAs(std::uint32_t id) const {
    if (id == 0) return std::nullopt;
    for (const auto& [key, entry] : entries_) {
      if (entry.id == id && entry.shown) return entry.shown;
    }
    return std::nullopt;
  }

  std::size_t tags() const { return entries_.size(); }

 private:
  struct Entry {
    std::uint32_t id = 0;         // the service's notification of this tag; 0 while none shows
    std::optional<Item> shown;    // the page's notification that it shows
    std::optional<Item> sending;  // the one whose Notify call is under way
    bool sendingClosed = false;   // the page closed `sending` before the service answered
    std::optional<Item> waiting;  // the newest one after `sending`
    bool closing = false;         // `shown` was closed; the service's is closed at `settle`
    std::uint64_t touched = 0;
  };
  using Entries = std::map<std::string, Entry>;

  template <typename Match>
  typename Entries::iterator find(Match match) {
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      if (match(it->second)) return it;
    }
    return entries_.end();
  }

  void dropIfIdle(typename Entries::iterator it) {
    const Entry& entry = it->second;
    if (entry.id == 0 && !entry.sending && !entry.waiting) entries_.erase(it);
  }

  // Forgets the tag used longest ago that has no call under way: its notification stays on the
  // desktop, but a newer one of that tag will stack beside it and a click on it does nothing.
  bool evictOldestIdle() {
    auto oldest = entries_.end();
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      if (it->second.sending) continue;
      if (oldest == entries_.end() || it->second.touched < oldest->second.touched) oldest = it;
    }
    if (oldest == entries_.end()) return false;
    entries_.erase(oldest);
    return true;
  }

  Entries entries_;
  std::uint64_t untagged_ = 0;
  std::uint64_t clock_ = 0;
};

}  // namespace pairloom
