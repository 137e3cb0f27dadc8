// What the tests of the service programs share: the socket a program in the
// service form tells its state to, and the check of its shipped unit file.
#pragma once

#include <filesystem>
#include <initializer_list>
#include <string>

#include "base/OwnedSocket.h"

namespace rig {
class NetRig;
class NsProcess;
}

namespace service_test {

// A datagram socket of the test that a service program started after
// Listen tells its notices to (through NOTIFY_SOCKET).
class NotifyListener {
 public:
  NotifyListener() = default;
  ~NotifyListener();
  NotifyListener(const NotifyListener&) = delete;
  NotifyListener& operator=(const NotifyListener&) = delete;

  // Binds a socket at `path` and points NOTIFY_SOCKET at it; false when it
  // could not bind.
  bool Listen(const std::string& path);
  // The next notice, "" when none comes within `timeout_ms`.
  std::string NextNotice(int timeout_ms);

 private:
  OwnedSocket socket_;
};

// Programs started from now on leave no core file when a test kills them
// with a fatal signal.
void ForbidCoreFiles();

// The shipped unit at `unit_path`, its ExecStart moved from
// `installed_program` to `built_program` and written to `copy`, passes
// `systemd-analyze verify` without a remark and holds each of
// `required_lines` as a line of its own.
void ExpectUnitPassesVerify(const std::string& unit_path, const std::string& installed_program,
                            const std::string& built_program, const std::filesystem::path& copy,
                            std::initializer_list<const char*> required_lines);

// Kills the running program with SIGSEGV; it must end by the signal within
// `timeout_ms` and leave a report whose name begins with `report_prefix` in
// `log_folder`, holding each of `parts`.
void ExpectFatalSignalReport(rig::NsProcess& process, int timeout_ms, const std::filesystem::path& log_folder,
                             const std::string& report_prefix, std::initializer_list<const char*> parts);

// A server's named shared memory seen through the file that stands for it
// in a folder a test gives the programs as their /dev/shm (read and write,
// as the administration tool maps it); null when there is no such file.
class SharedMemoryFile {
 public:
  SharedMemoryFile(const std::filesystem::path& file, size_t bytes);
  ~SharedMemoryFile();
  SharedMemoryFile(const SharedMemoryFile&) = delete;
  SharedMemoryFile& operator=(const SharedMemoryFile&) = delete;
  void* get() const { return view_; }

 private:
  void* view_ = nullptr;
  size_t bytes_ = 0;
};

// Makes `folder` a fresh folder that programs may take as their /dev/shm.
void MakeSharedMemoryFolder(const std::filesystem::path& folder);

// Runs `program` in the rig's first host with --help and with arguments it
// does not know: --help prints the usage and ends with 0, every unknown
// argument prints the usage and ends with 2, and none of them writes
// anything into the home they name (`home` must not exist).
void ExpectHelpAndUnknownArgumentsStartNothing(rig::NetRig& rig, const std::string& program,
                                               const std::filesystem::path& home);

// Starts `program` in its console form in the rig's first host, with
// `home`; once it says `started_text` one Enter ends the program (exit code
// 0, "The service is stopped" last), with no second key. What it printed
// goes to `output`; its /dev/shm is the fresh folder `shm_folder`.
void ExpectEnterEndsTheConsoleForm(rig::NetRig& rig, const std::string& program, const std::filesystem::path& home,
                                   const std::filesystem::path& output, const std::filesystem::path& shm_folder,
                                   const std::string& started_text);

}  // namespace service_test
