#pragma once

// Request readers of the session lifecycle. Each takes the request's `data`
// exactly as sent (the dispatcher supplies {} when it is missing) and either
// returns the options or the code and message that reject the request. They
// read nothing but their argument.

#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/status.h"
#include "sessions/session_options.h"

namespace vorn_policy::service {

base::Result<sessions::SessionCreateOptions> ParseSessionCreateOptions(const base::Json& data);

// The member's string, `fallback` when absent, INVALID_FIELD_TYPE
// "<name> must be string" for any other kind.
base::Result<std::string> ReadCreateOptionalString(const base::Json& data, std::string_view name,
                                                   std::string_view fallback);

// Nothing when `data` has no member `key`; otherwise the member must be a
// non-empty string (a present null is a wrong kind, never an absent id).
base::Result<std::optional<std::string>> ReadOptionalIdField(const base::Json& data, std::string_view key);

// The shared shape of the readers that name one thing by its id: `data`
// must be an object ("<request_name> data must be object") whose member
// `key` is a non-empty string. The id is kept byte for byte, blanks and NULs
// included, so a lookup never matches a shorter id.
base::Result<std::string> ReadRequiredIdOptions(const base::Json& data, std::string_view request_name,
                                                std::string_view key);

// ReadRequiredIdOptions for `session_id`; `request_name` is
// "sessions.<action>".
base::Result<std::string> ReadSessionIdOptions(const base::Json& data, std::string_view request_name);

base::Result<std::string> ParseSessionPreCheckOptions(const base::Json& data);
base::Result<std::string> ParseSessionBackupOptions(const base::Json& data);
base::Result<std::string> ParseSessionApplyOptions(const base::Json& data);
base::Result<std::string> ParseSessionVerifyOptions(const base::Json& data);
base::Result<std::string> ParseSessionCommitOptions(const base::Json& data);
base::Result<std::string> ParseSessionMonitorOptions(const base::Json& data);
base::Result<sessions::SessionRollbackOptions> ParseSessionRollbackOptions(const base::Json& data);
base::Result<sessions::SessionCloseOptions> ParseSessionCloseOptions(const base::Json& data);

}  // namespace vorn_policy::service
