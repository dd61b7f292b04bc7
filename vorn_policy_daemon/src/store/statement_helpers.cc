#include "store/statement_helpers.h"

namespace vorn_policy::store::detail {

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
  Result<Statement> prepared = store.Prepare(sql);
  if (!prepared.ok()) return prepared;
  Status bound = BindAll(*prepared, params);
  if (!bound.ok()) return bound;
  return prepared;
}

Status RunWrite(Store& store, std::string_view sql, std::initializer_list<Param> params) {
  Result<Statement> statement = PrepareBound(store, sql, params);
  if (!statement.ok()) return statement.status();
  Result<bool> stepped = statement->Step();
  if (!stepped.ok()) return stepped.status();
  return Status{};
}

}  // namespace vorn_policy::store::detail
