// The frame of the server programs: one program runs as a service under
// systemd or, for operators and tests, in a console, from a home folder that
// holds all its files. A server program describes itself and plugs its start
// and stop sequences in through ServiceProgram; the frame does the rest:
//
//   Program [w...] [--home DIR]
//   Program --help
//
// - Any other argument is refused with the usage and exit code 2, before
//   anything is written; --help prints the usage and ends with 0.
// - An argument that begins with "w" or "W" runs the console form: the
//   program starts, says so, and stops and ends when a key is read from
//   standard input (Enter on a terminal) or on SIGINT, SIGTERM or SIGHUP.
//   End of input is no key: with input from /dev/null the program runs
//   until a signal.
// - Without it the service form runs: after a successful start the frame
//   tells systemd READY=1 (sd_notify, when NOTIFY_SOCKET is set) and waits
//   for SIGTERM (or SIGINT, SIGHUP); then it tells STOPPING=1 and stops.
//   A failed start tells its error as STATUS= and ends with exit code 1.
// - The home folder is DIR, else the program's own folder. It is made when
//   missing, and every sample file the program ships that is missing there
//   is written, so a new home starts with no hand editing.
// - A fatal signal (SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT) writes a text
//   report (memory figures, the program's thread states, a backtrace) next to
//   the program's log under a time-stamped name, then lets the default
//   action run, so the system's core dump still happens.
//
// The frame blocks the stop signals before the program starts any thread,
// so every thread inherits the mask and only the frame sees them; it also
// ignores SIGPIPE and raises the open-file limit to its hard limit.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// One file a program ships for a new home: its name in the home (with "/")
// and its bytes.
struct SampleFile {
  const char* name;
  const char* data;
  size_t size;

  std::string_view Content() const { return {data, size}; }
};

struct ServiceProgramTexts {
  const char* started;            // printed after a successful console start
  const char* failed;             // printed after a failed start
  const char* crash_title;        // first words of the crash report's first record
  const char* crash_report_stem;  // home-relative; a time stamp and ".txt" follow
};

class ServiceProgram {
 public:
  virtual ~ServiceProgram() = default;

  virtual const ServiceProgramTexts& Texts() const = 0;
  virtual std::span<const SampleFile> SampleFiles() const = 0;
  // Called before the start with the names of the sample files this run
  // wrote into `home` (none on a later run): the program may fit them to
  // the machine.
  virtual void SamplesWritten(const std::string& home, const std::vector<std::string>& names) {
    (void)home;
    (void)names;
  }
  // The start sequence, in `home` (absolute, ending in "/"). False with one
  // line in `error` (zero-terminated, at most `error_size` bytes); whatever
  // was started before the failure stays until Stop.
  virtual bool Start(const std::string& home, char* error, size_t error_size) = 0;
  // Stops everything Start started; also after a partial start.
  virtual void Stop() = 0;
  // Writes the program's thread states as text lines into `out` (at most
  // `size` bytes with the terminating zero). Called from the fatal-signal
  // handler: it must take no lock and allocate nothing.
  virtual void DumpThreadStates(char* out, size_t size) const = 0;
};

// Size of the error buffer the frame hands to Start.
inline constexpr size_t kServiceErrorBytes = 1024;

struct ServiceArguments {
  bool valid = true;
  bool help = false;
  bool console = false;
  std::string home;   // as given; empty: the program's folder
  std::string error;  // why the arguments are not valid
};

// "--home DIR" (or "--home=DIR") may come anywhere, and one argument that
// begins with "w" or "W" (the console form); "--help" or "-h" asks for the
// usage. Anything else makes the arguments not valid.
ServiceArguments ParseServiceArguments(int argc, const char* const* argv);

// The usage text of a server program named `program`.
std::string ServiceUsage(std::string_view program);

// Runs the program as the arguments say; the process's exit code: 0 after a
// clean stop or the usage asked for, 1 when the home could not be prepared
// or the start failed, 2 for bad arguments.
int RunServiceProgram(ServiceProgram& program, int argc, const char* const* argv);

// The home folder in absolute form with a trailing "/": `given`, else the
// program's folder. Empty when neither can be made absolute.
std::string ResolveServiceHome(const std::string& given);
// Makes the home and its folders and writes the missing sample files, each
// readable by the server's user alone (their names into `written` when
// given). False with the reason in `why`.
bool PrepareServiceHome(const std::string& home, std::span<const SampleFile> samples, std::string* why,
                        std::vector<std::string>* written = nullptr);
