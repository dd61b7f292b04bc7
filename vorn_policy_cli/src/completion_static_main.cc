// vorn_policy_cli_completion: prints a completion script of the client for
// one shell, static (from the command table) or dynamic (asking the client
// at completion time), for any program name the scripts accept.

#include <exception>
#include <iostream>
#include <string>

#include <CLI/CLI.hpp>

#include "cli/command_table.h"
#include "cli/static_completion.h"

int main(int argc, char** argv) {
  CLI::App app("generate vorn_policy_cli shell completion", "vorn_policy_cli_completion");
  std::string shell;
  std::string mode = "static";
  std::string prog_name(vorn_cli::kProgramName);
  app.add_option("--shell", shell)->required()->check(CLI::IsMember({"bash", "zsh", "fish"}));
  app.add_option("--mode", mode)->capture_default_str()->check(CLI::IsMember({"static", "dynamic"}));
  app.add_option("--prog-name", prog_name)->capture_default_str();
  CLI11_PARSE(app, argc, argv);
  try {
    std::cout << vorn_cli::generate_completion(shell, mode, prog_name) << std::flush;
  } catch (const std::exception& error) {
    std::cerr << "vorn_policy_cli_completion: " << error.what() << '\n';
    return 1;
  }
  return std::cout ? 0 : 1;
}
