// Runs another program with an argument list (never through a shell) and
// collects what it prints.
#pragma once

#include <string>
#include <vector>

// Runs argv[0] (searched in PATH when it holds no "/") with standard input
// from /dev/null; standard output and error together go to `output` when it
// is given. The program's exit code, 128 + the signal when a signal ended it,
// -1 when it could not be started (the reason is then in `output`).
int RunProgram(const std::vector<std::string>& argv, std::string* output);
