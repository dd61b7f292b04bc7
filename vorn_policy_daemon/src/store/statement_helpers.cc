/*
 * Binds positional parameters to a statement and runs one-step writes on top of the Store's kept
 * statements. PrepareBound takes the statement kept for the SQL text and binds it. RunWrite does
 * the same, then steps once.
 */
#include "store/statement_helpers.h"

namespace vorn_policy::store::detail {

// Indices start at 1, as SQLite numbers them. The first failing bind's status is returned and
// later parameters stay unbound.
Status BindAll(Statement& statement, std::initializer_list<Param> params) {
  int index = 1;
  for (const Param& param : params) {
    Status status;
    switch (param.kind) {
      case Param::Kind::kText:
        status = statement.BindText(index, param.text);
        break;
      case Param::Kind::kInt64:
        status = statement.BindInt64(index, param.value);
        break;
      case Param::Kind::kNull:
        status = statement.BindNull(index);
        break;
    }
    if (!status.ok()) return status;
    ++index;
  }
  return Status{};
}

Result<Statement> PrepareBound(Store& store, std::string_view sql, std::initializer_list<Param> params) {
  VORN_ASSIGN_OR_RETURN(Statement prepared, store.PrepareKept(sql));
  VORN_RETURN_IF_ERROR(BindAll(prepared, params));
  return prepared;
}

Status RunWrite(Store& store, std::string_view sql, std::initializer_list<Param> params) {
  VORN_ASSIGN_OR_RETURN(Statement statement, PrepareBound(store, sql, params));
  // Only the step's status is returned; whether it produced a row is dropped.
  return statement.Step().status();
}

}  // namespace vorn_policy::store::detail
