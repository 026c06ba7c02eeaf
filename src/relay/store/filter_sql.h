// The SQL that selects the stored events of one REQ filter for one reader. Pure: builds texts and
// values, runs nothing; the store runs them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "nostr/protocol.h"

namespace pairloom {

using SqlValue = std::variant<int64_t, std::string>;

// The two databases differ in placeholders ("?" against "$1"), in how a join order is forced, and
// in card search (an FTS5 table against a token array with a GIN index).
enum class SqlDialect { kSqlite, kPostgres };

// One SELECT of rows (created_at, id, raw, seq), newest first; in PostgreSQL's dialect the third
// column is the byte size of raw instead (the lower id first within a
// second), ending in LIMIT, with its values in placeholder order.
struct SqlQuery {
  std::string sql;
  std::vector<SqlValue> values;
};

// The queries whose rows, merged newest first, each event once, and cut at the filter's limit,
// are exactly the stored events that `filter` selects and `viewer` may read (mayRead; "" for a
// connection that has not authenticated). Each walks an index in the order it returns rows, so
// the limit ends the walk. Direct messages come only from queries led by the viewer's own key,
// as author or as "p" recipient: nobody else's messages are walked on the viewer's behalf. The
// one exception is a filter with ids, whose list bounds the rows; each is checked. Empty when
// the filter can select nothing for this viewer.
std::vector<SqlQuery> filterQueries(const Filter& filter, std::string_view viewer,
                                   SqlDialect dialect = SqlDialect::kSqlite);

}  // namespace pairloom
