// vorn_policy_cli: one operator command per process, or one completion
// request from a shell.

#include "cli/entry.h"

int main(int argc, char** argv) { return vorn_cli::run_client(argc, argv); }
