#pragma once

// Completion scripts run in the real shells, non-interactively where the
// shell allows it: bash through COMP_WORDS, fish through `complete -C`, zsh
// through a pseudo-terminal and its line editor.

#include <filesystem>
#include <string>
#include <vector>

#include "support/process.h"
#include "support/temp_dir.h"

namespace vorn_cli::testing {

bool shell_available(const std::string& shell);

// A scratch home with the client's directory first on PATH, for shells that
// keep state in the home directory.
class ShellSandbox {
 public:
  ShellSandbox();
  const std::filesystem::path& home() const { return dir_.path(); }
  // Puts `dir` on PATH before the client's directory.
  void prepend_path(const std::filesystem::path& dir);
  EnvChanges env() const { return env_; }
  void set_env(const std::string& name, const std::string& value) { env_[name] = value; }

 private:
  TempDir dir_;
  EnvChanges env_;
};

// The candidates bash or fish offers for `line` (words separated by single
// blanks; a trailing blank starts a new empty word) with `script` loaded.
std::vector<std::string> bash_candidates(const ShellSandbox& sandbox, const std::string& script,
                                         const std::string& prog, const std::string& line);
std::vector<std::string> fish_candidates(const ShellSandbox& sandbox, const std::string& script, const std::string& line);

// Types `line` and a TAB into an interactive zsh, started in the sandbox's
// home, with `script` installed as
// the completion of its first line's "#compdef" command; true when `expected`
// shows up in what zsh draws after the TAB. `screen` gets the whole output.
bool zsh_tab_shows(const ShellSandbox& sandbox, const std::string& script, const std::string& line,
                   const std::string& expected, std::string* screen = nullptr);

}  // namespace vorn_cli::testing
