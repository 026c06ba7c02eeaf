// The SQL that selects the stored events of one REQ filter for one reader. Pure: builds texts and
// values, runs nothing; the store runs them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "protocol.h"

namespace pairloom {

using SqlValue = std::variant<int64_t, std::string>;

// One SELECT of rows (created_at, id, raw, seq), newest first (the lower id first within a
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
std::vector<SqlQuery> filterQueries(const Filter& filter, std::string_view viewer);

}  // namespace pairloom
