#pragma once

#include <optional>
#include <string>
#include <utility>

namespace vorn_policy::base {

// Success is exactly an empty code; every failure carries a non-empty code.
struct Status {
  std::string code;
  std::string message;

  bool IsOk() const { return code.empty(); }
};

inline Status OkStatus() { return Status{}; }

inline Status MakeStatus(std::string code, std::string message) {
  return Status{std::move(code), std::move(message)};
}

// A value held only on success, together with the status fields.
template <typename T>
struct Result {
  std::optional<T> value;
  bool ok = false;
  std::string code;
  std::string message;

  static Result Ok(T v) {
    Result r;
    r.value.emplace(std::move(v));
    r.ok = true;
    return r;
  }
  static Result Fail(std::string code, std::string message) {
    Result r;
    r.code = std::move(code);
    r.message = std::move(message);
    return r;
  }
  static Result Fail(const Status& status) { return Fail(status.code, status.message); }

  bool IsOk() const { return code.empty(); }
  Status status() const { return Status{code, message}; }
};

}  // namespace vorn_policy::base
