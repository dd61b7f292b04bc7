#pragma once

// The wire envelope: a request packet read into its id, module, action and
// data, and the progress and final packets that answer it written out. The
// three texts of a request are cut at their first NUL, since everything
// after the envelope treats them as C strings.
//
// Pure functions of their arguments; callable from any thread.

#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/status.h"

namespace vorn_policy::service {

struct RequestFields {
  std::string id;
  std::string module;
  std::string action;
  base::Json data = base::Json::object();
};

// The parsed request packet; `value` is held only on success.
using ParsedRequest = base::Result<RequestFields>;

// What one final packet is written from: `ok`, `code` and `message` come
// from the status, a success answering with the code "OK".
struct FinalResponse {
  std::string id;
  base::Status status = base::UnsetStatus();
  base::Json data = base::Json::object();
};

ParsedRequest ParseRequest(std::string_view packet);
base::Result<std::string> ReadRequiredStringField(const base::Json& object, std::string_view key);
std::string SerializeProgressPacket(std::string_view request_id, std::string_view stage, std::string_view policy_id,
                                    std::string_view status, std::string_view message);
std::string SerializeFinalPacket(const FinalResponse& response);

// ok false, the three texts and empty object data.
FinalResponse MakeErrorResponse(std::string_view id, std::string_view code, std::string_view message);

// Present only when `value` is an object whose member `key` is a string.
std::optional<std::string> ReadOptionalStringField(const base::Json& value, std::string_view key);

}  // namespace vorn_policy::service
