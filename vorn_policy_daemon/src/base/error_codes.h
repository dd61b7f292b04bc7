/*
 * Declares every answer, log and issue code as an inline constexpr string_view in
 * vorn_policy::codes, grouped by the area that raises it. Being inline, each constant is one
 * object across all translation units. Comparing it with another string_view compares bytes, case
 * included. Each text is its constant's name in upper snake case, kDbDirCreateFailed as
 * "DB_DIR_CREATE_FAILED" for example. Keep that pattern, so that a code read in a log or stored
 * event leads straight to its constant. No two constants share a text; a shared text would make
 * two failures look the same to a client.
 */
#pragma once

// Every code the daemon answers, logs or reports as a resource issue. The
// texts are part of the protocol and of stored events: clients branch on
// them, so a text never changes once released. Add a code here before its
// first use; never spell one as a literal elsewhere.

#include <string_view>

namespace vorn_policy::codes {

// The code of every successful answer; a Status that succeeded has none.
inline constexpr std::string_view kOk = "OK";

// Anything that should not happen: a broken invariant, a library exception.
inline constexpr std::string_view kInternalError = "INTERNAL_ERROR";
// Every failure in base/fs.cc carries this code: failed reads, writes, stats, opens, chmod and
// directory creation. Only the message tells them apart. It is the errno text, or the fixed "not a
// regular file" or "file too large".
inline constexpr std::string_view kIoError = "IO_ERROR";

// Requests and their fields.
inline constexpr std::string_view kInvalidJson = "INVALID_JSON";
// ParseJsonStrict gives INVALID_JSON, just above, to every text it cannot parse, a leading byte
// order mark and a stray NUL included. The codes from here down to kNotFound have texts of their
// own, so a client can branch on each one alone.
inline constexpr std::string_view kInvalidRequest = "INVALID_REQUEST";
inline constexpr std::string_view kMissingField = "MISSING_FIELD";
inline constexpr std::string_view kInvalidFieldType = "INVALID_FIELD_TYPE";
inline constexpr std::string_view kInvalidFieldValue = "INVALID_FIELD_VALUE";
inline constexpr std::string_view kUnknownAction = "UNKNOWN_ACTION";
// RESPONSE_TOO_LARGE is separate from OUTPUT_TOO_LARGE further down and from the "file too large"
// message of IO_ERROR. Keep the three apart when adding a size limit.
inline constexpr std::string_view kResponseTooLarge = "RESPONSE_TOO_LARGE";
// NOT_FOUND is a separate text from the POLICY_, SESSION_, PROFILE_ and TARGET_ NOT_FOUND codes
// below. A client matching one of them does not match the others.
inline constexpr std::string_view kNotFound = "NOT_FOUND";

// Socket server.
inline constexpr std::string_view kInvalidSocketPath = "INVALID_SOCKET_PATH";
inline constexpr std::string_view kSocketFailed = "SOCKET_FAILED";
inline constexpr std::string_view kBindFailed = "BIND_FAILED";
inline constexpr std::string_view kListenFailed = "LISTEN_FAILED";
inline constexpr std::string_view kAcceptFailed = "ACCEPT_FAILED";
inline constexpr std::string_view kSocketPermissionFailed = "SOCKET_PERMISSION_FAILED";
inline constexpr std::string_view kSendFailed = "SEND_FAILED";
inline constexpr std::string_view kServerStopped = "SERVER_STOPPED";

// Configuration, logging and start-up.
inline constexpr std::string_view kConfigStatFailed = "CONFIG_STAT_FAILED";
inline constexpr std::string_view kInvalidLogLevel = "INVALID_LOG_LEVEL";
inline constexpr std::string_view kInvalidLogFormat = "INVALID_LOG_FORMAT";
inline constexpr std::string_view kInvalidLogSink = "INVALID_LOG_SINK";
inline constexpr std::string_view kInvalidLogRotation = "INVALID_LOG_ROTATION";
inline constexpr std::string_view kLogInitFailed = "LOG_INIT_FAILED";
inline constexpr std::string_view kLogDirCreateFailed = "LOG_DIR_CREATE_FAILED";
inline constexpr std::string_view kLogDirPermissionFailed = "LOG_DIR_PERMISSION_FAILED";
inline constexpr std::string_view kLogFilePermissionFailed = "LOG_FILE_PERMISSION_FAILED";
inline constexpr std::string_view kDataDirCreateFailed = "DATA_DIR_CREATE_FAILED";
inline constexpr std::string_view kDbDirCreateFailed = "DB_DIR_CREATE_FAILED";

// TOML, JSON values, schemas and desired parameters.
inline constexpr std::string_view kInvalidToml = "INVALID_TOML";
// The TOML and schema codes are separate from INVALID_JSON, so a failure is tied to the format it
// came from.
inline constexpr std::string_view kUnsupportedTomlType = "UNSUPPORTED_TOML_TYPE";
inline constexpr std::string_view kInvalidNumber = "INVALID_NUMBER";
inline constexpr std::string_view kInvalidSchema = "INVALID_SCHEMA";
inline constexpr std::string_view kUnsupportedSchemaKeyword = "UNSUPPORTED_SCHEMA_KEYWORD";
inline constexpr std::string_view kSchemaValidateFailed = "SCHEMA_VALIDATE_FAILED";
inline constexpr std::string_view kInvalidDefaults = "INVALID_DEFAULTS";

// Parameter exchange.
inline constexpr std::string_view kUnsupportedParamType = "UNSUPPORTED_PARAM_TYPE";
inline constexpr std::string_view kInvalidStoredParams = "INVALID_STORED_PARAMS";
inline constexpr std::string_view kInvalidParams = "INVALID_PARAMS";
inline constexpr std::string_view kUnknownPolicy = "UNKNOWN_POLICY";
inline constexpr std::string_view kPlanSignatureRequired = "PLAN_SIGNATURE_REQUIRED";
inline constexpr std::string_view kSharedPolicyOwnerConflict = "SHARED_POLICY_OWNER_CONFLICT";

// Resource tree issues.
inline constexpr std::string_view kResourceCheckFailed = "RESOURCE_CHECK_FAILED";
// The codes from RESOURCE_CHECK_FAILED through MISSING_REFERENCE sit together under resource tree
// issues. A new issue kind belongs in this group, with its own text.
inline constexpr std::string_view kMissingDir = "MISSING_DIR";
inline constexpr std::string_view kInvalidDir = "INVALID_DIR";
inline constexpr std::string_view kMissingFile = "MISSING_FILE";
inline constexpr std::string_view kInvalidPath = "INVALID_PATH";
inline constexpr std::string_view kUnsafeScript = "UNSAFE_SCRIPT";
inline constexpr std::string_view kInvalidId = "INVALID_ID";
inline constexpr std::string_view kInvalidField = "INVALID_FIELD";
inline constexpr std::string_view kUnknownField = "UNKNOWN_FIELD";
inline constexpr std::string_view kRemovedField = "REMOVED_FIELD";
inline constexpr std::string_view kInvalidApiVersion = "INVALID_API_VERSION";
inline constexpr std::string_view kPolicyIdMismatch = "POLICY_ID_MISMATCH";
inline constexpr std::string_view kDuplicatePolicyId = "DUPLICATE_POLICY_ID";
inline constexpr std::string_view kDuplicateProfileId = "DUPLICATE_PROFILE_ID";
inline constexpr std::string_view kDuplicateProfilePolicy = "DUPLICATE_PROFILE_POLICY";
inline constexpr std::string_view kDuplicateTargetId = "DUPLICATE_TARGET_ID";
inline constexpr std::string_view kUnknownProfileParamsPolicy = "UNKNOWN_PROFILE_PARAMS_POLICY";
inline constexpr std::string_view kMissingReference = "MISSING_REFERENCE";

// State store.
inline constexpr std::string_view kSqliteOpenFailed = "SQLITE_OPEN_FAILED";
// The store's codes all begin with SQLITE_ or INVALID_, except the last three. Keep new store
// codes under this group so the prefix stays meaningful.
inline constexpr std::string_view kSqliteExecFailed = "SQLITE_EXEC_FAILED";
inline constexpr std::string_view kSqlitePrepareFailed = "SQLITE_PREPARE_FAILED";
inline constexpr std::string_view kSqliteBindFailed = "SQLITE_BIND_FAILED";
inline constexpr std::string_view kSqliteStepFailed = "SQLITE_STEP_FAILED";
inline constexpr std::string_view kSqliteResetFailed = "SQLITE_RESET_FAILED";
inline constexpr std::string_view kSqliteClearBindingsFailed = "SQLITE_CLEAR_BINDINGS_FAILED";
inline constexpr std::string_view kSqliteUnexpectedResult = "SQLITE_UNEXPECTED_RESULT";
inline constexpr std::string_view kSqliteSyncFailed = "SQLITE_SYNC_FAILED";
inline constexpr std::string_view kInvalidTransaction = "INVALID_TRANSACTION";
inline constexpr std::string_view kSchemaVersionMismatch = "SCHEMA_VERSION_MISMATCH";
inline constexpr std::string_view kInvalidState = "INVALID_STATE";
inline constexpr std::string_view kInvalidSessionState = "INVALID_SESSION_STATE";
inline constexpr std::string_view kInvalidSessionStageGoal = "INVALID_SESSION_STAGE_GOAL";
inline constexpr std::string_view kPolicyNotFound = "POLICY_NOT_FOUND";
inline constexpr std::string_view kSessionNotFound = "SESSION_NOT_FOUND";

// Script runs.
inline constexpr std::string_view kPipeFailed = "PIPE_FAILED";
inline constexpr std::string_view kForkFailed = "FORK_FAILED";
inline constexpr std::string_view kPollFailed = "POLL_FAILED";
inline constexpr std::string_view kWaitpidFailed = "WAITPID_FAILED";
inline constexpr std::string_view kFcntlFailed = "FCNTL_FAILED";
// OUTPUT_TOO_LARGE is separate from RESPONSE_TOO_LARGE.
inline constexpr std::string_view kOutputTooLarge = "OUTPUT_TOO_LARGE";
inline constexpr std::string_view kScriptRefused = "SCRIPT_REFUSED";

// Policies, sessions and the monitor.
inline constexpr std::string_view kPolicyNotActive = "POLICY_NOT_ACTIVE";
inline constexpr std::string_view kPolicyActionRejected = "POLICY_ACTION_REJECTED";
inline constexpr std::string_view kPolicyActionFailed = "POLICY_ACTION_FAILED";
inline constexpr std::string_view kPolicyMonitorUnsupported = "POLICY_MONITOR_UNSUPPORTED";
inline constexpr std::string_view kPolicyNotInMonitorState = "POLICY_NOT_IN_MONITOR_STATE";
inline constexpr std::string_view kPolicyResourceNotFound = "POLICY_RESOURCE_NOT_FOUND";
inline constexpr std::string_view kProfileNotFound = "PROFILE_NOT_FOUND";
inline constexpr std::string_view kTargetNotFound = "TARGET_NOT_FOUND";
inline constexpr std::string_view kQueryScriptFailed = "QUERY_SCRIPT_FAILED";
inline constexpr std::string_view kQueryOutputInvalid = "QUERY_OUTPUT_INVALID";
inline constexpr std::string_view kPolicyParamsConflict = "POLICY_PARAMS_CONFLICT";
inline constexpr std::string_view kMonitorSchedulerUnavailable = "MONITOR_SCHEDULER_UNAVAILABLE";
inline constexpr std::string_view kMonitorSchedulerAlreadyRunning = "MONITOR_SCHEDULER_ALREADY_RUNNING";
inline constexpr std::string_view kSessionClosed = "SESSION_CLOSED";
inline constexpr std::string_view kSessionStageRejected = "SESSION_STAGE_REJECTED";
inline constexpr std::string_view kPlanChanged = "PLAN_CHANGED";
inline constexpr std::string_view kConfirmationRequired = "CONFIRMATION_REQUIRED";

}  // namespace vorn_policy::codes
