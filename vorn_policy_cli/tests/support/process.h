#pragma once

// Running the client binary (or a shell) as a child process: with pipes,
// capturing its output and exit status, or on a pseudo-terminal.

#include <termios.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vorn_cli::testing {

// The client binary built beside the tests.
std::string cli_binary();

// Environment changes for a child: a value sets the variable, nullopt
// removes it.
using EnvChanges = std::map<std::string, std::optional<std::string>>;

struct ProcessResult {
  int status = -1;  // exit status, or 128 + signal
  std::string out;
  std::string err;
};

struct ProcessOptions {
  EnvChanges env;
  std::string stdin_text;
  bool close_stdin_early = false;  // stdin gets EOF at once, stdin_text ignored
  bool stdout_closed = false;      // stdout is a pipe whose reader has gone
  std::filesystem::path cwd;
  std::chrono::milliseconds timeout{10000};
};

ProcessResult run_process(const std::vector<std::string>& argv, const ProcessOptions& options = {});

// Runs the client with `args` after its name.
ProcessResult run_cli(const std::vector<std::string>& args, const ProcessOptions& options = {});

// A child whose standard input, output and error are one pseudo-terminal.
class PtyProcess {
 public:
  PtyProcess(const std::vector<std::string>& argv, const EnvChanges& env);
  ~PtyProcess();
  PtyProcess(const PtyProcess&) = delete;
  PtyProcess& operator=(const PtyProcess&) = delete;

  void write(std::string_view text);
  // Reads until `needle` appears in the output at or after offset `from`;
  // false on time-out or end of output.
  bool wait_for(std::string_view needle, std::chrono::milliseconds timeout = std::chrono::milliseconds(5000),
                std::size_t from = 0);
  // Reads to the end and returns the exit status.
  int wait_exit(std::chrono::milliseconds timeout = std::chrono::milliseconds(5000));
  const std::string& output() const { return output_; }
  int pid() const { return pid_; }
  // The terminal's modes as the programs on it see them.
  termios modes() const;

 private:
  bool read_some(std::chrono::milliseconds timeout);
  int master_ = -1;
  int pid_ = -1;
  std::string output_;
};

}  // namespace vorn_cli::testing
