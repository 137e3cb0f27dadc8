// The mini FTP daemon: serves the one file of a transfer core's task to a
// player on the same machine, on 127.0.0.1 only, while the task may still be
// downloading. The player's reads steer the download: each block it asks
// for becomes the task's stream position, and a block not yet there is
// waited for. One accept thread takes connections; one session thread
// serves up to five sessions in turns.
//
// Login: with the user name and password empty (the defaults), any program
// on this machine that can reach 127.0.0.1 may read the file. A host that
// serves a file that not every local user may read must set both.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "Ztp2p/ZtFtpSession.h"
#include "base/OwnedSocket.h"
#include "platform/threads.h"

namespace ztp2p {

class KX_ZtCore2;

// Start status values.
enum ZtFtpStartStatus : int32_t {
  kFtpStartRefused = 0,  // already running, no core, data port base below 1024 or control port 0
  kFtpStartNoSocket = -1,
  kFtpStartBindFailed = -2,
  kFtpStartNoMemory = -3,
  kFtpStartNoSessionThread = -4,
  kFtpStartNoAcceptThread = -5,
};

class KX_ZtFtp {
 public:
  static constexpr uint16_t kDefaultControlPort = 2100;
  static constexpr uint16_t kDefaultDataPortBase = 2200;
  static constexpr uint16_t kLowestDataPortBase = 1024;
  static constexpr size_t kMaxLoginBytes = 63;
  static constexpr size_t kMaxServedNameBytes = 511;
  // The buffer sizes the exports promise to fill.
  static constexpr size_t kFilenameBufferBytes = kMaxServedNameBytes + 1;
  static constexpr size_t kAddressBufferBytes = 10;

  KX_ZtFtp();
  virtual ~KX_ZtFtp();
  KX_ZtFtp(const KX_ZtFtp&) = delete;
  KX_ZtFtp& operator=(const KX_ZtFtp&) = delete;

  // Every field to its default: ports 2100 and 2200, announce on, empty
  // user name, password and served name, nothing attached.
  void Init();
  // The task to serve; null detaches. The core must outlive the running
  // daemon. False while running.
  bool AttachCore(KX_ZtCore2* core);
  // Any block source in place of a core (tests). False while running.
  bool AttachSource(ZtFtpBlockSource* source);
  // False while running, and for a user name or password longer than 63
  // bytes or a served name longer than 511 (nothing is changed then). A
  // null or empty served name is made from the task's file name at the
  // start; a null user name or password is empty.
  bool SetPara(uint16_t control_port, uint16_t data_port_base, uint8_t announce, const char* served_name,
               const char* user, const char* password);
  // True when running; `status` (may be null) tells why not.
  bool Start(int32_t* status);
  // Ends both threads and every session, then back to the defaults: a
  // restart needs SetPara and the core again. A thread not ended within the
  // library's thread deadline is logged, and waited for.
  void Stop();
  bool IsRunning() const;

  // The served name into `out` (cut to `size` - 1 bytes).
  void GetFilename(char* out, size_t size) const;
  // "127.0.0.1" into `out` (at least 10 bytes) and the control port.
  void GetAddrAndPort(char* out, size_t size, uint16_t* port) const;
  // Nonzero turns the sessions' debug lines on (standard error).
  void SetDebugMode(int mode);

  uint16_t ControlPort() const { return controlPort_; }
  const std::string& ServedName() const { return settings_.servedName; }

  // The thread bodies (ZtFtpAcceptThread, ZtFtpSessionThread).
  void RunAcceptThread();
  void RunSessionThread();

 private:
  // The control bytes of one thread, polled by the thread and by Stop.
  struct ThreadFlags {
    std::atomic<uint8_t> running{0};
    std::atomic<uint8_t> stop{0};
    std::atomic<uint8_t> started{0};
    std::atomic<uint8_t> debug{0};
    bool Active() const { return running.load() != 0 || started.load() != 0; }
    void Clear();
  };

  bool Fail(int32_t* status, int32_t code);
  bool StartThreads(int32_t* status);
  bool WaitUntilBegun(const ThreadFlags& flags, const char* name) const;
  void WaitForThreadsToEnd();
  void AcceptPending();

  ThreadFlags accept_;
  OwnedSocket listen_;
  ThreadFlags session_;
  std::unique_ptr<ZtFtpSessionTable> sessions_;  // null while stopped
  uint16_t controlPort_ = kDefaultControlPort;
  ZtFtpSettings settings_;
  KX_ZtCore2* core_ = nullptr;  // not owned
  std::unique_ptr<ZtFtpCoreSource> coreSource_;
  ZtFtpBlockSource* source_ = nullptr;  // coreSource_ or a test's source
  PlatformThread acceptThread_;
  PlatformThread sessionThread_;
};

// The thread procedures.
int ZtFtpAcceptThread(KX_ZtFtp* ftp);
int ZtFtpSessionThread(KX_ZtFtp* ftp);

}  // namespace ztp2p
