/*
 * Runs real shells on completion scripts to see what they offer. ShellSandbox gives each run a
 * home inside a temporary directory, with the XDG directories under it and PATH led by the
 * client's directory. bash_candidates and fish_candidates run their shell once non-interactively
 * and return the sorted candidates it prints. zsh_tab_shows drives an interactive zsh on a
 * pseudo-terminal, presses Tab and watches the screen.
 */
#include "support/shells.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <sstream>

namespace vorn_cli::testing {
namespace {

std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::vector<std::string> split_words(const std::string& line) {
  std::vector<std::string> words;
  std::size_t start = 0;
  // Splits at each single blank, so two blanks in a row give an empty word and a trailing blank
  // gives a final empty one. For example, "vorn " becomes {"vorn", ""}, which tells bash to
  // complete a new empty word.
  for (std::size_t blank; (blank = line.find(' ', start)) != std::string::npos; start = blank + 1) {
    words.push_back(line.substr(start, blank - start));
  }
  words.push_back(line.substr(start));
  return words;
}

std::filesystem::path write_script(const ShellSandbox& sandbox, const std::string& name, const std::string& script) {
  const std::filesystem::path path = sandbox.home() / "scripts" / name;
  write_file(path, script);
  return path;
}

}  // namespace

bool shell_available(const std::string& shell) {
  // Only these two fixed directories are checked, not PATH.
  for (const char* dir : {"/usr/bin/", "/bin/"}) {
    if (::access((std::string(dir) + shell).c_str(), X_OK) == 0) return true;
  }
  return false;
}

ShellSandbox::ShellSandbox() {
  const std::string client_dir = std::filesystem::path(cli_binary()).parent_path().string();
  const char* path = std::getenv("PATH");
  // The client's own directory comes first, so the client's name finds the built binary before any
  // other; /usr/bin:/bin is used when PATH is unset.
  env_["PATH"] = client_dir + ":" + (path != nullptr ? path : "/usr/bin:/bin");
  env_["HOME"] = dir_.path().string();
  env_["XDG_CONFIG_HOME"] = (dir_.path() / ".config").string();
  env_["XDG_DATA_HOME"] = (dir_.path() / ".local/share").string();
  env_["XDG_CACHE_HOME"] = (dir_.path() / ".cache").string();
  env_["TERM"] = "xterm";
}

void ShellSandbox::prepend_path(const std::filesystem::path& dir) {
  // PATH always has a value here because the constructor sets it.
  env_["PATH"] = dir.string() + ":" + *env_["PATH"];
}

std::vector<std::string> bash_candidates(const ShellSandbox& sandbox, const std::string& script,
                                         const std::string& prog, const std::string& line) {
  const std::filesystem::path file = write_script(sandbox, "bash-completion", script);
  // Inside the script, $0 is the completion file and $1 is `prog`. The function registered for
  // `prog` is read from `complete -p` with sed. After the shift, the line's words fill COMP_WORDS,
  // so the line must begin with the command: "vorn st" gives COMP_WORDS=(vorn st) and
  // COMP_CWORD=1. COMP_POINT puts the cursor at the end of the line.
  std::vector<std::string> argv = {
      "/bin/bash", "--norc", "--noprofile", "-c",
      "source \"$0\"; fn=$(complete -p \"$1\" | sed -E 's/.* -F ([^ ]+) .*/\\1/'); shift;"
      " COMP_WORDS=(\"$@\"); COMP_CWORD=$(( $# - 1 )); COMP_LINE=\"$*\"; COMP_POINT=${#COMP_LINE};"
      " \"$fn\"; printf '%s\\n' \"${COMPREPLY[@]}\"",
      file.string(), prog};
  for (const std::string& word : split_words(line)) argv.push_back(word);
  ProcessOptions options;
  options.env = sandbox.env();
  std::vector<std::string> lines = split_lines(run_process(argv, options).out);
  // Empty lines are removed because printf prints one empty line when COMPREPLY is empty.
  std::sort(lines.begin(), lines.end());
  lines.erase(std::remove(lines.begin(), lines.end(), ""), lines.end());
  return lines;
}

std::vector<std::string> fish_candidates(const ShellSandbox& sandbox, const std::string& script,
                                         const std::string& line) {
  const std::filesystem::path file = write_script(sandbox, "completion.fish", script);
  ProcessOptions options;
  options.env = sandbox.env();
  const ProcessResult result =
      run_process({"/usr/bin/fish", "--no-config", "-c", "source $argv[1]; complete -C $argv[2]", file.string(), line},
                  options);
  std::vector<std::string> candidates;
  for (const std::string& entry : split_lines(result.out)) candidates.push_back(entry.substr(0, entry.find('\t')));
  std::sort(candidates.begin(), candidates.end());
  return candidates;
}

bool zsh_tab_shows(const ShellSandbox& sandbox, const std::string& script, const std::string& line,
                   const std::string& expected, std::string* screen) {
  // The script's first line must be "#compdef <prog>"; 9 is the length of "#compdef ". The file is
  // named "_" plus prog, the name compinit autoloads.
  const std::string prog = script.substr(9, script.find('\n') - 9);  // after "#compdef "
  const std::filesystem::path functions = sandbox.home() / "zfunc";
  write_file(functions / ("_" + prog), script);
  EnvChanges env = sandbox.env();
  env["ZDOTDIR"] = sandbox.home().string();
  PtyProcess zsh({"/usr/bin/zsh", "-f", "-i"}, env);
  // The quotes inside READY''-TO-TYPE keep the echoed command line from containing the marker, so
  // only print's output matches. The -d option puts the completion dump inside the sandbox.
  zsh.write("cd " + sandbox.home().string() + "; PS1='%% '; fpath=(" + functions.string() + " $fpath); autoload -Uz compinit; compinit -u -d " +
            (sandbox.home() / ".zcompdump").string() + "; print READY''-TO-TYPE\n");
  bool shown = false;
  // compinit alone takes seconds where process start-up is slow; a shell
  // that never gets ready still fails the test, only later.
  if (zsh.wait_for("READY-TO-TYPE", std::chrono::milliseconds(30000))) {
    // Marking the output size first means `expected` counts only if it appears after the Tab.
    const std::size_t mark = zsh.output().size();
    zsh.write(line + "\t");
    shown = zsh.wait_for(expected, std::chrono::milliseconds(5000), mark);
  }
  // The shell is killed on the way out; waiting for a clean exit only costs time.
  if (screen != nullptr) *screen = zsh.output();
  return shown;
}

}  // namespace vorn_cli::testing
