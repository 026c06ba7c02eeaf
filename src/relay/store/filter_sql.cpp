#include "store/filter_sql.h"

#include <algorithm>
#include <optional>

#include "nostr/search_text.h"

namespace pairloom {
namespace {

constexpr const char* kColumns = "SELECT e.created_at, e.id, e.raw, e.seq";
// PostgreSQL sends whole results: the rows carry the size, and the store fetches the texts of
// the rows it keeps.
constexpr const char* kSizeColumns = "SELECT e.created_at, e.id, octet_length(e.raw), e.seq";

std::string placeholders(size_t count) {
  std::string out;
  for (size_t i = 0; i < count; ++i) out += i ? ",?" : "?";
  return out;
}

template <typename T>
bool contains(const std::vector<T>& list, const T& value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

// Builds one query: a leading access path (which fixes the order), then conditions.
class QueryBuilder {
 public:
  QueryBuilder(std::string from, std::vector<SqlValue> values, std::string order)
      : order_(std::move(order)) {
    query_.sql = std::string(kColumns) + " FROM " + std::move(from);
    query_.values = std::move(values);
  }

  void in(const char* column, const std::vector<std::string>& list) {
    query_.sql += std::string(" AND ") + column + " IN (" + placeholders(list.size()) + ")";
    for (const auto& v : list) query_.values.emplace_back(v);
  }
  void in(const char* column, const std::vector<int64_t>& list) {
    query_.sql += std::string(" AND ") + column + " IN (" + placeholders(list.size()) + ")";
    for (int64_t v : list) query_.values.emplace_back(v);
  }
  // The event has a tag `name` with one of `values`; looked up through the event's own tags.
  void hasTag(const std::string& name, const std::vector<std::string>& values,
              const std::string& seq = "e.seq") {
    query_.sql += " AND EXISTS (SELECT 1 FROM tags x WHERE x.ev = " + seq +
                  " AND x.name = ? AND x.value IN (" + placeholders(values.size()) + "))";
    query_.values.emplace_back(name);
    for (const auto& v : values) query_.values.emplace_back(v);
  }
  // `row` is the table whose id and created_at the conditions read: the event's own, or a row
  // that copies them.
  void common(const Filter& filter, const std::string& row = "e") {
    if (!filter.ids.empty()) in((row + ".id").c_str(), filter.ids);
    if (filter.since) {
      query_.sql += " AND " + row + ".created_at >= ?";
      query_.values.emplace_back(*filter.since);
    }
    if (filter.until) {
      query_.sql += " AND " + row + ".created_at <= ?";
      query_.values.emplace_back(*filter.until);
    }
  }
  SqlQuery finish(int64_t limit) {
    query_.sql += order_ + " LIMIT ?";
    query_.values.emplace_back(limit);
    return std::move(query_);
  }

 private:
  SqlQuery query_;
  std::string order_;
};

const std::vector<std::string>* tagValues(const Filter& filter, std::string_view name) {
  for (const auto& [tag, values] : filter.tags) {
    if (tag == name) return &values;
  }
  return nullptr;
}

// Events of `kinds` (none of them direct messages) as the filter selects them.
SqlQuery publicQuery(const Filter& filter, const std::vector<int64_t>& kinds, const char* join) {
  if (!filter.tags.empty()) {
    // Tag lookups walk the tag index newest first; the kind is in the index, so a walk for
    // cards never passes anyone's direct messages.
    const auto& [name, values] = filter.tags[0];
    std::vector<SqlValue> lead{name};
    for (const auto& v : values) lead.emplace_back(v);
    QueryBuilder q(std::string("tags t ") + join + " events e ON e.seq = t.ev WHERE t.name = ? AND t.value IN (" +
                       placeholders(values.size()) + ")",
                   std::move(lead), " ORDER BY t.created_at DESC, e.id");
    q.in("t.kind", kinds);
    if (!filter.authors.empty()) q.in("e.pubkey", filter.authors);
    for (size_t i = 1; i < filter.tags.size(); ++i)
      q.hasTag(filter.tags[i].first, filter.tags[i].second);
    q.common(filter);
    return q.finish(filter.limit);
  }
  QueryBuilder q("events e WHERE TRUE", {}, " ORDER BY e.created_at DESC, e.id");
  if (!filter.authors.empty()) q.in("e.pubkey", filter.authors);
  q.in("e.kind", kinds);
  q.common(filter);
  return q.finish(filter.limit);
}

// PostgreSQL numbers its placeholders; no "?" occurs in the texts but as one.
void numberPlaceholders(SqlQuery& query) {
  std::string sql;
  int n = 0;
  for (char c : query.sql) {
    if (c == '?') {
      sql += '$' + std::to_string(++n);
    } else {
      sql += c;
    }
  }
  query.sql = std::move(sql);
}

std::vector<SqlQuery> selectQueries(const Filter& filter, std::string_view viewerView,
                                    SqlDialect dialect) {
  // SQLite takes CROSS JOIN as the order to join in; PostgreSQL plans the order itself.
  const char* join = dialect == SqlDialect::kSqlite ? "CROSS JOIN" : "JOIN";
  std::vector<SqlQuery> out;
  if (!filter.canMatch() || filter.limit <= 0) return out;
  for (const auto& [name, values] : filter.tags) {
    if (values.empty()) return out;
  }
  const std::string viewer(viewerView);
  auto wanted = [&](int64_t kind) { return filter.kinds.empty() || contains(filter.kinds, kind); };

  if (!filter.search.empty()) {
    if (!wanted(kKindCard)) return out;
    if (dialect == SqlDialect::kPostgres) {
      // Selected, ordered and cut on the card row alone (it copies the event's author, id and
      // time), so that the planner can choose per search: for a common token, walk the newest
      // cards and test their tokens until the limit; for a rarer one, take the matches from the
      // GIN index and sort them. Only the cards kept are joined to their events: the bigrams of
      // one Chinese word always come together, so the planner's guess of how many cards hold
      // all of them is far too low, and a join before the limit joined thousands. Withdrawn
      // cards have no tokens, and a search has at least one.
      QueryBuilder q("cards c WHERE c.tokens @> ?::text[]",
                     {tokenArray(termTokens(filter.searchTerms))},
                     " ORDER BY c.created_at DESC, c.id");
      if (!filter.authors.empty()) q.in("c.pubkey", filter.authors);
      for (const auto& [name, values] : filter.tags) q.hasTag(name, values, "c.seq");
      q.common(filter, "c");
      SqlQuery cards = q.finish(filter.limit);
      cards.sql.replace(0, std::string_view(kColumns).size(), "SELECT c.seq, c.created_at, c.id");
      cards.sql = std::string(kColumns) + " FROM (" + cards.sql +
                  ") c JOIN events e ON e.seq = c.seq ORDER BY c.created_at DESC, c.id";
      out.push_back(std::move(cards));
      return out;
    }
    QueryBuilder q(
        "card_text f JOIN cards c ON c.search_key = f.rowid JOIN events e ON e.seq = c.seq "
        "WHERE card_text MATCH ?",
        {matchExpression(filter.searchTerms)}, " ORDER BY f.rowid DESC");
    if (!filter.authors.empty()) q.in("e.pubkey", filter.authors);
    for (const auto& [name, values] : filter.tags) q.hasTag(name, values);
    q.common(filter);
    out.push_back(q.finish(filter.limit));
    return out;
  }

  std::vector<int64_t> kinds = filter.kinds;
  if (kinds.empty()) kinds.assign(std::begin(kStoredKinds), std::end(kStoredKinds));
  bool directMessages = contains(kinds, kKindDirectMessage);
  std::erase(kinds, kKindDirectMessage);

  if (directMessages && !filter.ids.empty()) {
    // The ids bound the rows; each direct message among them is checked against the viewer.
    kinds.push_back(kKindDirectMessage);
    SqlQuery q = publicQuery(filter, kinds, join);
    std::string check =
        " AND (e.kind <> 4444 OR e.pubkey = ? OR EXISTS (SELECT 1 FROM tags r WHERE r.ev = e.seq "
        "AND r.name = 'p' AND r.value = ?))";
    size_t orderAt = q.sql.rfind(" ORDER BY");
    q.sql.insert(orderAt, check);
    // The two values go just before the LIMIT's.
    q.values.insert(q.values.end() - 1, {SqlValue(viewer), SqlValue(viewer)});
    out.push_back(std::move(q));
    return out;
  }
  if (!kinds.empty()) out.push_back(publicQuery(filter, kinds, join));
  if (!directMessages || viewer.empty()) return out;

  const std::vector<std::string>* recipients = tagValues(filter, "p");
  // Received: led by the viewer's own "p" entries in the tag index. With authors named, those
  // other than the viewer (the viewer's own messages come from the sent query).
  bool received = !recipients || contains(*recipients, viewer);
  std::vector<std::string> senders;
  for (const auto& a : filter.authors) {
    if (a != viewer) senders.push_back(a);
  }
  if (received && !filter.authors.empty() && senders.empty()) received = false;
  if (received) {
    QueryBuilder q(
        std::string("tags t ") + join +
            " events e ON e.seq = t.ev WHERE t.name = 'p' AND t.value = ? AND t.kind = 4444",
        {viewer}, " ORDER BY t.created_at DESC, e.id");
    if (!senders.empty()) q.in("e.pubkey", senders);
    for (const auto& [name, values] : filter.tags) {
      if (name != "p") q.hasTag(name, values);
    }
    q.common(filter);
    out.push_back(q.finish(filter.limit));
  }

  // Sent: led by the viewer's own entries in the author index. When the received query takes
  // every message to the viewer (no authors named), those are not asked for twice.
  bool sent = filter.authors.empty() || contains(filter.authors, viewer);
  std::optional<std::vector<std::string>> sentTo;
  if (recipients) {
    sentTo.emplace();
    for (const auto& r : *recipients) {
      if (!(received && filter.authors.empty() && r == viewer)) sentTo->push_back(r);
    }
    if (sentTo->empty()) sent = false;
  }
  if (sent) {
    QueryBuilder q("events e WHERE e.pubkey = ? AND e.kind = 4444", {viewer},
                   " ORDER BY e.created_at DESC, e.id");
    if (sentTo) q.hasTag("p", *sentTo);
    for (const auto& [name, values] : filter.tags) {
      if (name != "p") q.hasTag(name, values);
    }
    q.common(filter);
    out.push_back(q.finish(filter.limit));
  }
  return out;
}

}  // namespace

std::vector<SqlQuery> filterQueries(const Filter& filter, std::string_view viewer,
                                    SqlDialect dialect) {
  std::vector<SqlQuery> out = selectQueries(filter, viewer, dialect);
  if (dialect == SqlDialect::kPostgres) {
    for (auto& q : out) {
      q.sql.replace(0, std::string_view(kColumns).size(), kSizeColumns);
      numberPlaceholders(q);
    }
  }
  return out;
}

}  // namespace pairloom
