// Starting other programs: one spawn with the set-up every start needs (standard input from
// /dev/null, output to a file or a pipe, no descriptor of ours left open, default signal
// dispositions and an empty signal mask), and a run that waits for the program within a bound.
//
// Thread-safe: the functions keep no state.
#pragma once
#include <sys/types.h>

#include <string>
#include <vector>

namespace kv {

struct tag_spawn_spec {
  std::vector<std::string> argv;  // argv[0] is the program; without a '/' it is looked up in PATH
  std::string folder;             // working folder; empty keeps the caller's
  int output_fd = -1;             // standard output and error; -1: output_file
  std::string output_file;        // appended to (made 0644); empty: /dev/null
};

// Starts the program; 0 with `pid` set, or the error number (logged with the program).
[[nodiscard]] int spawn_program(const tag_spawn_spec& spec, pid_t& pid);

// Runs a program by argument list (no shell) and waits up to timeout_ms for it (then SIGKILL).
// Standard output and error go to *output when given, else to the file output_file when given,
// else to /dev/null. Standard input is /dev/null. Returns false when it could not be started or
// did not end in time; exit_code gets the exit status (128 + signal for a signal).
bool run_program(const std::vector<std::string>& argv, std::string* output, const std::string& output_file,
                 unsigned timeout_ms, int& exit_code);

}  // namespace kv
