#include "nostr/search_text.h"

#include <algorithm>
#include <cctype>
#include <set>

#include "ascii.h"

namespace pairloom {
namespace {

enum class CharClass { kSeparator, kWord, kCjk };

// Decodes one code point at `pos`, advancing it; the input is known-valid UTF-8, but a stray byte
// is still consumed as one separator so the loop always ends.
char32_t decode(std::string_view text, size_t& pos) {
  auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  unsigned char first = byte(pos);
  size_t length = first < 0x80 ? 1 : (first >> 5) == 6 ? 2 : (first >> 4) == 14 ? 3 : 4;
  if (first >= 0x80 && (first < 0xC0 || pos + length > text.size())) {
    ++pos;
    return 0;
  }
  char32_t cp = length == 1   ? first
                : length == 2 ? (first & 0x1F)
                : length == 3 ? (first & 0x0F)
                              : (first & 0x07);
  for (size_t i = 1; i < length; ++i) cp = (cp << 6) | (byte(pos + i) & 0x3F);
  pos += length;
  return cp;
}

CharClass classify(char32_t cp) {
  if (cp < 0x80)
    return std::isalnum(static_cast<int>(cp)) ? CharClass::kWord : CharClass::kSeparator;
  if ((cp >= 0x3400 && cp <= 0x4DBF) || (cp >= 0x4E00 && cp <= 0x9FFF) ||
      (cp >= 0xF900 && cp <= 0xFAFF) || (cp >= 0x20000 && cp <= 0x3FFFF) ||
      (cp >= 0x3040 && cp <= 0x30FF) || (cp >= 0xAC00 && cp <= 0xD7AF)) {
    return CharClass::kCjk;
  }
  // General punctuation, CJK punctuation, full-width forms and other symbol blocks.
  if ((cp >= 0x2000 && cp <= 0x2BFF) || (cp >= 0x3000 && cp <= 0x303F) ||
      (cp >= 0xFE30 && cp <= 0xFE4F) || (cp >= 0xFF00 && cp <= 0xFFEF) || cp == 0xA0 ||
      (cp >= 0xA1 && cp <= 0xBF) || cp == 0xD7 || cp == 0xF7 || cp >= 0x1F000) {
    return CharClass::kSeparator;
  }
  return CharClass::kWord;
}

// Splits text into runs: words as they are, CJK runs as a list of their characters.
template <typename OnWord, typename OnCjkRun>
void splitRuns(std::string_view text, OnWord onWord, OnCjkRun onCjkRun) {
  size_t pos = 0;
  std::string word;
  std::vector<std::string> cjk;
  auto flush = [&] {
    if (!word.empty()) onWord(word);
    if (!cjk.empty()) onCjkRun(cjk);
    word.clear();
    cjk.clear();
  };
  while (pos < text.size()) {
    size_t start = pos;
    CharClass c = classify(decode(text, pos));
    std::string_view piece = text.substr(start, pos - start);
    if (c == CharClass::kWord) {
      if (!cjk.empty()) flush();
      word += piece;
    } else if (c == CharClass::kCjk) {
      if (!word.empty()) flush();
      cjk.emplace_back(piece);
    } else {
      flush();
    }
  }
  flush();
}

// Every new card is compared with every live search, token by token, on the thread that sends
// OKs after it: the fold is inline arithmetic rather than a library call per byte.
constexpr char foldAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

bool equalIgnoringAsciiCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return x == y || foldAscii(x) == foldAscii(y);
         });
}

}  // namespace

std::string indexText(std::string_view text) {
  std::string out;
  auto add = [&](std::string_view token) {
    if (!out.empty()) out += ' ';
    out += token;
  };
  splitRuns(
      text, [&](const std::string& word) { add(word); },
      [&](const std::vector<std::string>& run) {
        if (run.size() == 1) add(run[0]);
        for (size_t i = 0; i + 1 < run.size(); ++i) add(run[i] + run[i + 1]);
      });
  return out;
}

std::vector<SearchTerm> searchTerms(std::string_view query) {
  std::vector<SearchTerm> terms;
  auto add = [&](std::string text, bool prefix) {
    if (text.size() > kMaxSearchTermBytes) {
      size_t cut = kMaxSearchTermBytes;
      // Back to the start of a character: continuation bytes are 10xxxxxx.
      while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
      text.resize(cut);
      prefix = true;
    }
    bool known = std::any_of(terms.begin(), terms.end(), [&](const SearchTerm& term) {
      return term.prefix == prefix && equalIgnoringAsciiCase(term.text, text);
    });
    if (!known) terms.push_back({std::move(text), prefix});
  };
  splitRuns(
      query, [&](const std::string& word) { add(word, word.size() > 1); },
      [&](const std::vector<std::string>& run) {
        // A lone character can only be found as the start of a stored pair.
        if (run.size() == 1) add(run[0], true);
        for (size_t i = 0; i + 1 < run.size(); ++i) add(run[i] + run[i + 1], false);
      });
  return terms;
}

std::string matchExpression(const std::vector<SearchTerm>& terms) {
  std::string expr;
  for (const auto& term : terms) {
    if (!expr.empty()) expr += ' ';
    expr += '"';
    for (char c : term.text) {
      if (c == '"') expr += '"';
      expr += c;
    }
    expr += '"';
    if (term.prefix) expr += '*';
  }
  return expr;
}

namespace {

// `mark` and then `text` with ASCII case folded. (Built by appending: GCC 12 warns falsely
// about `"^" + string` when optimising.)
std::string token(char mark, std::string_view text) {
  std::string out;
  out.reserve(text.size() + 1);
  out += mark;
  out += lowerAscii(text);
  return out;
}

}  // namespace

std::vector<std::string> indexTokens(std::string_view indexed) {
  std::set<std::string> tokens;
  size_t pos = 0;
  while (pos < indexed.size()) {
    size_t end = std::min(indexed.find(' ', pos), indexed.size());
    std::string_view word = indexed.substr(pos, end - pos);
    pos = end + 1;
    if (word.empty()) continue;
    tokens.insert(token('=', word));
    for (size_t cut = 1; cut <= std::min(word.size(), kMaxSearchTermBytes); ++cut) {
      // Only whole characters: the next byte must not continue one.
      if (cut < word.size() && (static_cast<unsigned char>(word[cut]) & 0xC0) == 0x80) continue;
      tokens.insert(token('^', word.substr(0, cut)));
    }
  }
  return {tokens.begin(), tokens.end()};
}

std::vector<std::string> termTokens(const std::vector<SearchTerm>& terms) {
  std::vector<std::string> out;
  for (const auto& term : terms) out.push_back(token(term.prefix ? '^' : '=', term.text));
  return out;
}

std::string tokenArray(const std::vector<std::string>& values) {
  std::string out = "{";
  for (const auto& value : values) {
    if (out.size() > 1) out += ',';
    out += '"';
    for (char c : value) {
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    out += '"';
  }
  return out + "}";
}

bool matchesTerms(const std::vector<SearchTerm>& terms, std::string_view indexed) {
  return std::all_of(terms.begin(), terms.end(), [&](const SearchTerm& term) {
    size_t pos = 0;
    while (pos < indexed.size()) {
      size_t end = std::min(indexed.find(' ', pos), indexed.size());
      std::string_view token = indexed.substr(pos, end - pos);
      if (term.prefix ? token.size() >= term.text.size() &&
                            equalIgnoringAsciiCase(token.substr(0, term.text.size()), term.text)
                      : equalIgnoringAsciiCase(token, term.text)) {
        return true;
      }
      pos = end + 1;
    }
    return false;
  });
}

CardTokens::CardTokens(std::string_view indexed) : folded_(indexed) {
  for (char& c : folded_) c = foldAscii(c);
  std::string_view all = folded_;
  size_t pos = 0;
  while (pos < all.size()) {
    size_t end = std::min(all.find(' ', pos), all.size());
    if (end > pos) tokens_.push_back(all.substr(pos, end - pos));
    pos = end + 1;
  }
  std::sort(tokens_.begin(), tokens_.end());
  tokens_.erase(std::unique(tokens_.begin(), tokens_.end()), tokens_.end());
}

bool CardTokens::matches(const std::vector<SearchTerm>& terms) const {
  return std::all_of(terms.begin(), terms.end(), [&](const SearchTerm& term) {
    // Terms are cut to kMaxSearchTermBytes, so the folded copy fits on the stack.
    if (term.text.size() > kMaxSearchTermBytes) return matchesTerms({term}, folded_);
    char buffer[kMaxSearchTermBytes];
    std::transform(term.text.begin(), term.text.end(), buffer, foldAscii);
    std::string_view want(buffer, term.text.size());
    // The first token not below `want` is `want` itself when it is there, and the first token
    // that starts with it when any does: every such token sorts right after it.
    auto it = std::lower_bound(tokens_.begin(), tokens_.end(), want);
    if (it == tokens_.end()) return false;
    return term.prefix ? it->starts_with(want) : *it == want;
  });
}

}  // namespace pairloom
