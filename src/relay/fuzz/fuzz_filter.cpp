// Any bytes as the filters of a REQ, then every accepted filter matched against a small set of
// stored events (a card, a direct message, a deleted card): filter reading and matching, the
// search terms of the filter included, and live matching checked against it.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "live/hub.h"
#include "nostr/protocol.h"

namespace {

std::vector<pairloom::Event> storedEvents() {
  using pairloom::Event;
  std::vector<Event> events(3);
  const std::string a(64, 'a');
  const std::string b(64, 'b');
  events[0].id = std::string(64, '1');
  events[0].pubkey = a;
  events[0].kind = 31000;
  events[0].createdAt = 1700000000;
  events[0].tags = {{"d", "card"}, {"name", "小明"}, {"about", "做比特币钱包 Rust embedded"},
                    {"t", "rust"}};
  events[1].id = std::string(64, '2');
  events[1].pubkey = a;
  events[1].kind = 4444;
  events[1].createdAt = 1700000001;
  events[1].content = "AQID";
  events[1].tags = {{"p", b}};
  events[2] = events[0];
  events[2].id = std::string(64, '3');
  events[2].tags.push_back({"deleted"});
  for (Event& e : events) pairloom::refreshRaw(e);
  return events;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace pairloom;
  static const Limits limits;
  static const std::vector<Event> events = storedEvents();
  std::string frame = "[\"REQ\",\"s\",";
  frame.append(reinterpret_cast<const char*>(data), size);
  frame += "]";
  ParsedFrame parsed = parseClientFrame(frame, limits);
  if (!parsed.message) return 0;
  for (const Filter& filter : parsed.message->filters) {
    if (!filter.search.empty()) matchExpression(filter.searchTerms);
    // Live matching holds the same filter in hash sets; it must select exactly the same events.
    LiveFilter live(filter);
    for (const Event& event : events) {
      bool matches = filter.matches(event);
      EventTags tags = indexTags(event);
      if (live.matches(event, &tags, nullptr) != matches) __builtin_trap();
      mayRead(event, std::string(64, 'b'));
    }
  }
  return 0;
}
