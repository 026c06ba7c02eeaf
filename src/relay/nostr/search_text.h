// Text preparation for card search. The index's unicode61 tokenizer handles words of alphabetic
// scripts; Chinese, Japanese and Korean runs have no spaces, so they are written into the index as
// overlapping two-character tokens, which finds two-character terms that trigrams would miss.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace pairloom {

// One search term: a word or a two-character CJK token. `prefix` terms also match longer tokens.
struct SearchTerm {
  std::string text;
  bool prefix = false;

  bool operator==(const SearchTerm&) const = default;
};

// What a search may ask for. Every term is one more lookup in the index and one more pass over
// each card for live subscriptions, and a prefix term reads every token that starts with it.
inline constexpr size_t kMaxSearchTerms = 16;
// A longer word is cut to this many bytes (whole characters) and searched as a prefix.
inline constexpr size_t kMaxSearchTermBytes = 64;

// The text to store in the full-text index for `text` (valid UTF-8).
std::string indexText(std::string_view text);

// The distinct terms of a user's search text (ASCII case ignored, first spelling kept); empty
// when nothing in it is searchable. A single letter or digit is an exact term, not a prefix:
// as a prefix it would read a good part of the index.
std::vector<SearchTerm> searchTerms(std::string_view query);

// An FTS5 MATCH expression requiring every term (quoted, so no query syntax leaks through).
std::string matchExpression(const std::vector<SearchTerm>& terms);

// The same tokens as text values, for a database that matches by array containment instead of a
// full-text index: each token of `indexed` (ASCII case folded) as "=" + token, and each of its
// prefixes up to kMaxSearchTermBytes (whole characters) as "^" + prefix, so that prefix terms are
// index lookups too. Distinct, in no particular order.
std::vector<std::string> indexTokens(std::string_view indexed);
// What a card's tokens must contain to match every one of `terms`.
std::vector<std::string> termTokens(const std::vector<SearchTerm>& terms);
// A PostgreSQL array literal of `values` ({"a","b"}, quoted and escaped).
std::string tokenArray(const std::vector<std::string>& values);

// True when every term occurs in `indexed` (a result of indexText), compared without ASCII case.
// Allocates nothing, but reads the whole text for each term.
bool matchesTerms(const std::vector<SearchTerm>& terms, std::string_view indexed);

// The tokens of one card's indexed text, ASCII case folded, sorted and distinct. Live searches
// never pass through the index: every new card is matched against every open search, so it is
// split once and each search then costs a lookup per term instead of a pass over the text.
// Copying is cheap enough to allow but never needed; moving keeps the views valid.
class CardTokens {
 public:
  // `indexed` is a result of indexText.
  explicit CardTokens(std::string_view indexed);
  CardTokens(const CardTokens&) = delete;
  CardTokens& operator=(const CardTokens&) = delete;
  CardTokens(CardTokens&&) = default;
  CardTokens& operator=(CardTokens&&) = default;

  // The same answer as matchesTerms(terms, indexed); allocates nothing for terms within
  // kMaxSearchTermBytes, which are all that searchTerms makes.
  bool matches(const std::vector<SearchTerm>& terms) const;

 private:
  std::string folded_;
  // Views into folded_, whose buffer a move hands over unchanged.
  std::vector<std::string_view> tokens_;
};

}  // namespace pairloom
