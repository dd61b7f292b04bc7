#pragma once

// Shared steps of the store operations: every operation is one literal
// statement whose parameters are bound in index order, ?1 first, stopping at
// the first failing bind.

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string_view>

#include "store/store.h"

namespace vorn_policy::store::detail {

// One positional parameter: a text, a 64-bit integer or SQL NULL.
struct Param {
  enum class Kind { kText, kInt64, kNull };
  Kind kind = Kind::kNull;
  std::string_view text;
  std::int64_t value = 0;

  static Param Text(std::string_view t) { return Param{Kind::kText, t, 0}; }
  static Param Int64(std::int64_t v) { return Param{Kind::kInt64, {}, v}; }
  // Present (also when empty) binds the text; absent binds NULL.
  static Param OptionalText(std::optional<std::string_view> t) {
    return t.has_value() ? Text(*t) : Param{Kind::kNull, {}, 0};
  }
};

Status BindAll(Statement& statement, std::initializer_list<Param> params);

// The connection's kept statement for `sql`, bound ?1..?n.
Result<Statement> PrepareBound(Store& store, std::string_view sql, std::initializer_list<Param> params);

// Bind the kept statement, step once (a row or done are both success).
Status RunWrite(Store& store, std::string_view sql, std::initializer_list<Param> params);

}  // namespace vorn_policy::store::detail
