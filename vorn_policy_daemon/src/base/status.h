#pragma once

// The outcome of every fallible call in the daemon. No exception crosses a
// module's interface: a call returns a Status, or a Result that holds either
// its value or the Status that explains why there is none. Both are plain
// values, safe to copy and to hand from one thread to another.
//
// A Status is a success exactly when its code is empty. A failure carries
// one of the codes of base/error_codes.h and a message for people; a callee's
// failure is passed up unchanged (VORN_RETURN_IF_ERROR, VORN_ASSIGN_OR_RETURN).
// A success may carry a message too: the result records of the request
// bodies keep the text of their answer there ("pre_check finished").

#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "base/error_codes.h"

namespace vorn_policy::base {

class Status {
 public:
  // A success without a message.
  Status() = default;
  // An empty code makes a success that carries `message`.
  Status(std::string_view code, std::string message) : code_(code), message_(std::move(message)) {}

  bool ok() const { return code_.empty(); }
  // Empty on success.
  const std::string& code() const { return code_; }
  const std::string& message() const { return message_; }

 private:
  std::string code_;
  std::string message_;
};

inline Status OkStatus() { return Status(); }
inline Status OkStatus(std::string message) { return Status(std::string_view(), std::move(message)); }

// What a result record holds before its producer sets it: a failure, so a
// record that nobody filled in never reads as a success.
inline Status UnsetStatus() { return Status(codes::kInternalError, "no result was set"); }

// The code an answer shows for `status`: "OK" for a success.
inline std::string_view AnswerCode(const Status& status) {
  return status.ok() ? codes::kOk : std::string_view(status.code());
}

// A value, or the failure that stands in its place. ok() is the one
// predicate; value() may be read only when it is true.
template <typename T>
class [[nodiscard]] Result {
 public:
  // A success holding `value`.
  Result(T value) : value_(std::move(value)) {}  // NOLINT: implicit on purpose, like a return value
  // A failure. A success status has no value to go with it, so it would
  // break ok() => value(); it becomes an INTERNAL_ERROR instead.
  Result(Status status) : status_(std::move(status)) {  // NOLINT
    if (status_.ok()) status_ = Status(codes::kInternalError, "result without a value");
  }

  bool ok() const { return status_.ok(); }
  const Status& status() const& { return status_; }
  Status status() && { return std::move(status_); }

  T& value() & { return *value_; }
  const T& value() const& { return *value_; }
  T&& value() && { return std::move(*value_); }

  T& operator*() & { return *value_; }
  const T& operator*() const& { return *value_; }
  T&& operator*() && { return std::move(*value_); }
  T* operator->() { return &*value_; }
  const T* operator->() const { return &*value_; }

 private:
  Status status_;
  std::optional<T> value_;
};

namespace internal {

inline const Status& StatusOf(const Status& status) { return status; }
template <typename T>
const Status& StatusOf(const Result<T>& result) {
  return result.status();
}

}  // namespace internal

}  // namespace vorn_policy::base

#define VORN_STATUS_CONCAT_INNER_(a, b) a##b
#define VORN_STATUS_CONCAT_(a, b) VORN_STATUS_CONCAT_INNER_(a, b)

// Returns the Status of `expr` (a Status or a Result) from the enclosing
// function when it is a failure. The enclosing function returns a Status or
// any Result.
#define VORN_RETURN_IF_ERROR(expr)                                               \
  do {                                                                           \
    auto&& vorn_checked_ = (expr);                                               \
    if (!vorn_checked_.ok()) return ::vorn_policy::base::internal::StatusOf(vorn_checked_); \
  } while (false)

// Evaluates `expr` (a Result); on failure returns its Status from the
// enclosing function, else moves the value into `lhs`, which may declare a
// variable ("VORN_ASSIGN_OR_RETURN(auto rows, store.ListSessions(-1));").
#define VORN_ASSIGN_OR_RETURN(lhs, expr) \
  VORN_ASSIGN_OR_RETURN_IMPL_(VORN_STATUS_CONCAT_(vorn_result_, __LINE__), lhs, expr)

#define VORN_ASSIGN_OR_RETURN_IMPL_(result, lhs, expr) \
  auto result = (expr);                                \
  if (!result.ok()) return std::move(result).status(); \
  lhs = std::move(result).value()
