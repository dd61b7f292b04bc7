// vorn_policy_cli: one operator command per process, or one completion
// request from a shell.

#include <csignal>
#include <cstring>
#include <string>
#include <vector>

#include "commands/app.h"
#include "completion/completion_runtime.h"

int main(int argc, char** argv) {
  // A reader that went away (a closed pipe, a quit pager, a shell that
  // stopped listening) makes the write fail as an error of that write
  // instead of killing the client.
  std::signal(SIGPIPE, SIG_IGN);
  // Completion runs at every key press: it is answered before anything of
  // the command tree is built.
  if (argc > 1 && std::strcmp(argv[1], "__complete") == 0) {
    return vorn_cli::completion_runtime::main(std::vector<std::string>(argv + 2, argv + argc));
  }
  return vorn_cli::run_cli(std::vector<std::string>(argv + 1, argv + argc));
}
