// Any bytes as a card's text and as a typed search: the tokeniser, the search terms, the index
// match expression and the in-memory matcher.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "nostr/search_text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace pairloom;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  // The input splits at its first tab into a search and a card text.
  size_t tab = text.find('\t');
  std::string_view query = text.substr(0, tab);
  std::string_view card = tab == std::string_view::npos ? text : text.substr(tab + 1);
  std::string indexed = indexText(card);
  auto terms = searchTerms(query);
  matchExpression(terms);
  matchesTerms(terms, indexed);
  matchesTerms(searchTerms(card), indexed);
  return 0;
}
