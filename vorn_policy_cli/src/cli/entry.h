#pragma once

// The client's entry: one completion request from a shell, answered before
// anything else is built, or one operator command, with the "ERROR: " line
// and status 2 for input errors, a diagnostic and status 1 for errors
// nothing else catches, and the check that standard output took
// everything (a reader that went away is no error of the command). Called
// once per process from main.

#include <string>
#include <vector>

namespace vorn_cli {

// The words after the program name; returns the exit status.
int run_cli(const std::vector<std::string>& words);

// The process's whole command line; returns the exit status.
int run_client(int argc, char** argv);

}  // namespace vorn_cli
