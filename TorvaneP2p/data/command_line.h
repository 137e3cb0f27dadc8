// The client's command line: "1 <link>" hands a link to the new-task command
// (through the clipboard and WM_NEW_TASK_FROM_CLIPBOARD); "0 <path>.zt"
// checks a file against its hash file and ends the program. Anything of 3
// characters or fewer is no request at all.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

class ClientWindowSink;

// Time between the last message box and the end of the program.
inline constexpr uint32_t kCommandLineQuitDelayMs = 1500;

struct CommandLineRequest {
  enum Kind { kNothing, kError, kLink, kCheckFile };
  Kind kind = kNothing;
  std::string text;         // the link, the path, or the error message
  bool quit_first = false;  // an error whose quit is posted before its message
};

// Reads the command line (blanks around it are ignored) as "%d %3000s".
CommandLineRequest ParseCommandLine(std::string_view command_line);
// The program's arguments "<mode> <argument>": the argument is one link or
// one path, blanks and all (blanks around it are ignored; at most 3000
// characters of it are taken).
CommandLineRequest ParseProgramArguments(int argc, const char* const* argv);

// The full check of a downloaded file against its ".zt" hash file: asks
// first, then gives the message to show (empty when the user cancelled).
std::string CheckFileAgainstHashFile(const std::string& hash_path, ClientWindowSink& sink);

// True when the program is ending (a quit has been posted): the caller
// then skips the rest of its start-up.
bool HandleCommandLine(std::string_view command_line, ClientWindowSink& sink);
bool HandleCommandLine(const CommandLineRequest& request, ClientWindowSink& sink);

// The program's usage text.
std::string ProgramUsage();

// Checks the program's arguments before anything is made: -1 when the
// program goes on, else its exit code after the usage was printed: 0 for
// --help (or -h), 2 for arguments it does not know (anything but
// "0 <path>" and "1 <link>").
int CheckProgramArguments(int argc, const char* const* argv);
