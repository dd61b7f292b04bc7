#include "cli/entry.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string_view>
#include <system_error>

#include "cli/command_line.h"
#include "cli/command_table.h"
#include "cli/completion_runtime.h"
#include "protocol/errors.h"
#include "term/console.h"
#include "text/controls.h"

namespace vorn_cli {
namespace {

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  for (std::size_t pos = text.find(from); pos != std::string::npos; pos = text.find(from, pos + to.size())) {
    text.replace(pos, from.size(), to);
  }
}

int input_error(std::string message) {
  replace_all(message, "Unused Tokens", "Unrecognized argument(s)");
  // The message may quote the words and paths it was given.
  std::cerr << "ERROR: " << text::neutralize_controls(message) << '\n' << std::flush;
  return 2;
}

int uncaught_error(std::string_view kind, std::string_view message) {
  std::cout.flush();
  // The message may quote the daemon's own bytes (a packet kind, a parser's
  // view of a bad packet): they are shown, never sent to the terminal as
  // control sequences.
  std::cerr << kProgramName << ": " << kind << ": " << text::neutralize_controls(message) << '\n' << std::flush;
  return 1;
}

// SIGPIPE is ignored, so a failed write to standard output shows up here.
// A reader that went away ("| head -1") took what it wanted: the client
// ends quietly with the status of its command, so a pipeline judges the
// command and not its reader. Any other failure (a full disk) lost output
// and fails the command.
int finish(int status) {
  std::cout.flush();
  int error = stdout_write_error();
  errno = 0;
  if (std::fflush(stdout) != 0 && error == 0) error = errno;
  const bool failed = error != 0 || std::ferror(stdout) || !std::cout;
  if (!failed || error == EPIPE || status != 0) return status;
  std::cerr << kProgramName << ": OSError: cannot write to standard output";
  if (error != 0) std::cerr << ": " << std::strerror(error);
  std::cerr << '\n' << std::flush;
  return 1;
}

}  // namespace

int run_cli(const std::vector<std::string>& words) {
  int status = 0;
  try {
    status = run_command_line(words);
  } catch (const InvalidValueError& error) {
    status = input_error(error.what());
  } catch (const ProtocolError& error) {
    status = uncaught_error("ProtocolError", error.what());
  } catch (const std::system_error& error) {
    status = uncaught_error("OSError", error.what());
  } catch (const std::exception& error) {
    status = uncaught_error("Error", error.what());
  }
  return finish(status);
}

int run_client(int argc, char** argv) {
  // A reader that went away (a closed pipe, a quit pager, a shell that
  // stopped listening) makes the write fail as an error of that write
  // instead of killing the client.
  std::signal(SIGPIPE, SIG_IGN);
  // Completion runs at every key press: it is answered before anything of
  // the command tree is built.
  if (argc > 1 && std::string_view(argv[1]) == kCompleteWord) {
    return completion_runtime::main(std::vector<std::string>(argv + 2, argv + argc));
  }
  return run_cli(std::vector<std::string>(argv + 1, argv + argc));
}

}  // namespace vorn_cli
