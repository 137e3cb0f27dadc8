// Drives one torvane_headless process inside a rig host: its commands go
// through a named pipe, its answers are read from its log file. For the rig
// tests and the benchmark.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/rig/net_rig.h"
#include "tests/rig/progress_deadline.h"

namespace headless {

class ToolSession {
 public:
  ToolSession() = default;
  ToolSession(const ToolSession&) = delete;
  ToolSession& operator=(const ToolSession&) = delete;
  ~ToolSession() { Quit(); }

  // Starts the tool in the host with `args` (after the program path) and
  // waits for "ready". `work` is a folder for the pipe and the log.
  bool Start(rig::NetRig& rig, int host, const std::string& tool, const std::vector<std::string>& args,
             const std::string& work, std::string* why) {
    pipe_path_ = work + "/commands";
    log_path_ = work + "/tool.log";
    unlink(pipe_path_.c_str());
    if (mkfifo(pipe_path_.c_str(), 0600) != 0) return Fail(why, "mkfifo failed");
    std::vector<std::string> argv = {tool};
    argv.insert(argv.end(), args.begin(), args.end());
    argv.push_back("--commands");
    argv.push_back(pipe_path_);
    if (!rig.StartProgramIn(host, process_, argv, log_path_, why)) return false;
    if (!WaitLine("ready", std::chrono::seconds(30))) return Fail(why, "the tool never got ready:\n" + Log());
    writer_ = open(pipe_path_.c_str(), O_WRONLY | O_CLOEXEC);
    return writer_ >= 0 || Fail(why, "the command pipe did not open");
  }

  // Sends one command; the lines it printed up to its "ok" or "error" line,
  // that line last. Empty when the tool went silent for `timeout` before
  // that line: a command that takes long (a wait for a transfer) prints
  // lines as it gets on, and each one gives it the time again.
  std::vector<std::string> Command(const std::string& command, std::chrono::milliseconds timeout) {
    const std::string line = command + "\n";
    if (writer_ < 0 || write(writer_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return {};
    std::vector<std::string> out;
    rig::ProgressDeadline<size_t> deadline(timeout, 0);
    while (deadline.Moving(out.size())) {
      for (std::string& l : NewLines()) {
        out.push_back(std::move(l));
        if (out.back().rfind("ok", 0) == 0 || out.back().rfind("error", 0) == 0) return out;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return {};
  }

  // Reaps a tool that was killed from outside: no command is written, since
  // a write to its pipe would now raise SIGPIPE in the caller.
  void Reap() {
    if (writer_ >= 0) close(writer_);
    writer_ = -1;
    if (!process_.Wait(std::chrono::seconds(10), &exit_status_)) process_.Stop();
  }

  // Ends the tool; its exit status, -1 when it had to be killed. A sanitizer
  // that found a fault or a leak makes the status non-zero.
  int Quit() {
    if (writer_ >= 0) {
      Command("quit", std::chrono::seconds(20));
      close(writer_);
      writer_ = -1;
    }
    if (!process_.Wait(std::chrono::seconds(10), &exit_status_)) {
      process_.Stop();
      exit_status_ = -1;
    }
    return exit_status_;
  }

  std::string Log() const {
    std::ifstream in(log_path_);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  pid_t pid() const { return process_.pid(); }

 private:
  static bool Fail(std::string* why, const std::string& text) {
    if (why != nullptr) *why = text;
    return false;
  }

  // Whole lines written to the log since the last call.
  std::vector<std::string> NewLines() {
    const std::string text = Log();
    std::vector<std::string> lines;
    while (read_ < text.size()) {
      const size_t end = text.find('\n', read_);
      if (end == std::string::npos) break;
      lines.push_back(text.substr(read_, end - read_));
      read_ = end + 1;
    }
    return lines;
  }

  bool WaitLine(const std::string& wanted, std::chrono::milliseconds timeout) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
      for (const std::string& l : NewLines())
        if (l == wanted) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  rig::NsProcess process_;
  std::string pipe_path_;
  std::string log_path_;
  size_t read_ = 0;
  int writer_ = -1;
  int exit_status_ = -1;
};

}  // namespace headless
