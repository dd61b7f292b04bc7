#pragma once

// What a command's handler is called with: the typed values of its
// parameters and what its row of the command table says about it. The
// table binds each parameter to a member of Args, so a handler reads
// members, never parameter names: a misspelt one does not compile.
// Handlers return the exit status. Single-threaded.

#include <optional>
#include <string>
#include <string_view>

#include "render/paging.h"

namespace vorn_cli {

// One member per parameter meaning; a command fills those its row binds
// and leaves the others at their defaults.
struct Args {
  std::string session_id;                  // positional session id
  std::string policy_id;                   // positional policy id
  std::optional<std::string> resource_id;  // positional target, profile or policy id; absent if left out
  std::string target;                      // the target to create a session for
  std::optional<std::string> policy;       // the one policy of a session's parameters
  std::optional<std::string> of_session;   // events of this session
  std::optional<std::string> of_policy;    // events of this policy
  std::string format;                      // how parameters are shown: "table", "toml", "json"
  std::string input;                       // a document to read; "-" is standard input
  std::string output;                      // where to write; "-" is standard output
  std::string shell;                       // "bash", "zsh", "fish"
  std::string mode;                        // completion: "static", "dynamic"
  bool dry_run = false;
  bool yes = false;
  bool no_rollback = false;
  // How an answer is paged: the command's own choice where it pages at all.
  PagerMode pager = PagerMode::kNever;
};

struct Invocation {
  Args args;
  // The command's words, "session create", for messages that name it.
  std::string command;
  // Where one handler serves several commands: the daemon module, action
  // and id member its row names.
  std::string_view module;
  std::string_view action;
  std::string_view id_field;
  // An ok answer naming failed or skipped policies gives exit status 1.
  bool judges_policies = false;
};

using Handler = int (*)(const Invocation& call);

}  // namespace vorn_cli
