// vorn_policy_cli: one operator command per process.

#include <csignal>
#include <string>
#include <vector>

#include "commands/app.h"

int main(int argc, char** argv) {
  // A reader that went away (a closed pipe, a quit pager) makes the write
  // fail as an error of that write instead of killing the client.
  std::signal(SIGPIPE, SIG_IGN);
  const std::vector<std::string> words(argv + 1, argv + argc);
  return vorn_cli::run_cli(words);
}
