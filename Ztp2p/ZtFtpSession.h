// The sessions of the mini FTP daemon: each serves one player on 127.0.0.1
// the one file of a task while that task may still be downloading. A read
// names the block the player wants next as the task's stream position, and
// a block that is not there yet is waited for without holding the thread
// that serves the other sessions.
//
// The sessions are handed their environment: the block source (a transfer
// core's task, or a stand-in in tests), the settings and the time now, so
// that their logic runs in tests without a download or the real clock.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <poll.h>
#include <string>
#include <vector>

#include "Ztp2p/zt_ftp_lines.h"
#include "base/KX_Lock.h"
#include "base/OwnedSocket.h"

namespace ztp2p {

class KX_ZtCore2;

// What a session reads from: a task's file in 512 KB blocks.
class ZtFtpBlockSource {
 public:
  virtual ~ZtFtpBlockSource() = default;
  // The task's file name (for the default served name).
  virtual std::string TaskFileName() = 0;
  virtual int64_t FileSize() = 0;
  virtual uint32_t BlockCount() = 0;
  virtual uint32_t BlockLength(uint32_t index) = 0;
  // True for an index past the last block.
  virtual bool IsBlockFinished(uint32_t index) = 0;
  virtual bool ReadBlock(uint8_t* out, uint32_t index, uint32_t length) = 0;
  virtual bool IsRangeReady(int64_t offset, int64_t length) = 0;
  // The block a player reads next, and the block order (1: stream order
  // from that block), for the task's block scheduling.
  virtual void SetStreamPosition(uint32_t index) = 0;
  virtual void SetStreamMode(uint8_t mode) = 0;
  virtual bool LocalNetMode() = 0;
};

// A transfer core's task as a block source. The core must outlive it.
class ZtFtpCoreSource : public ZtFtpBlockSource {
 public:
  explicit ZtFtpCoreSource(KX_ZtCore2& core) : core_(core) {}
  std::string TaskFileName() override;
  int64_t FileSize() override;
  uint32_t BlockCount() override;
  uint32_t BlockLength(uint32_t index) override;
  bool IsBlockFinished(uint32_t index) override;
  bool ReadBlock(uint8_t* out, uint32_t index, uint32_t length) override;
  bool IsRangeReady(int64_t offset, int64_t length) override;
  void SetStreamPosition(uint32_t index) override;
  void SetStreamMode(uint8_t mode) override;
  bool LocalNetMode() override;

 private:
  KX_ZtCore2& core_;
};

inline constexpr uint32_t kZtFtpSessionCount = 5;
inline constexpr int64_t kZtFtpIdleSeconds = 80;
inline constexpr int64_t kZtFtpDataWaitSeconds = 25;
inline constexpr uint32_t kZtFtpPassMs = 35;
// Ports a passive data socket tries: base + 10 x session index + 0..999.
inline constexpr uint32_t kZtFtpPortsPerSession = 10;
inline constexpr uint32_t kZtFtpPortTries = 1000;
inline constexpr int kZtFtpDataBufferBytes = 512 * 1024;
// 127.0.0.1, the only address the daemon's sockets use.
inline constexpr uint32_t kZtFtpLoopback = 0x7F000001;
inline constexpr const char* kZtFtpLoopbackText = "127.0.0.1";

// What the daemon's host set; fixed while the daemon runs.
struct ZtFtpSettings {
  uint8_t announce = 1;  // "150 ..." when a data connection is taken up
  uint16_t dataPortBase = 2200;
  std::string user;
  std::string password;
  std::string servedName;
};

enum ZtFtpSessionState : int32_t {
  kFtpStateNew = 0,
  kFtpStateCommands = 1,
  kFtpStateAwaitData = 2,
  kFtpStateNextBlock = 3,
  kFtpStateSendBlock = 4,
};

// What every session of one daemon shares: read-only while it runs, except
// the debug flag, which the host may flip at any time.
struct ZtFtpSessionEnv {
  const ZtFtpSettings& settings;
  ZtFtpBlockSource& source;
  const std::atomic<uint8_t>& debug;
  std::string listing;  // made once when the sessions are made
};

class ZtFtpSession {
 public:
  ZtFtpSession(uint32_t index, const ZtFtpSessionEnv& env) : index_(index), env_(env) {}
  ZtFtpSession(const ZtFtpSession&) = delete;
  ZtFtpSession& operator=(const ZtFtpSession&) = delete;

  // The session's block buffer; false when memory is short.
  bool Allocate();

  // Accept thread: takes the control connection when the session is free
  // (checked again under the lock). `control` is left empty when taken.
  bool TryAssign(OwnedSocket& control, int64_t now);
  bool InUse() const { return inUse_.load(std::memory_order_acquire); }
  bool CloseRequested() const { return closeRequested_; }

  // Session thread only, from here on.
  void Step(int64_t now);
  // Frees the record: sockets shut down and closed, everything cleared.
  void Reset();
  // The sockets whose readiness would give this session work, and whether
  // it has work without waiting.
  void AddWaits(std::vector<pollfd>* fds, bool* now_ready) const;
  int32_t State() const { return state_; }

 private:
  void Reply(std::string_view text);
  void Debug(const char* format, ...) const __attribute__((format(printf, 2, 3)));
  void CloseDataConnection();
  // State 1 and the commands.
  void StepCommands(int64_t now);
  bool ReceiveCommandBytes(int64_t now);
  void Serve(const ZtFtpCommandLine& command, int64_t now);
  void ServeUser(const std::string& argument);
  void ServePass(const std::string& argument);
  void ServePasv();
  void ServePort(const std::string& argument);
  void ServeRetr(const std::string& argument, int64_t now);
  void ServeList(int64_t now);
  void ServeRest(const std::string& argument);
  void ServeSize(const std::string& argument);
  void ServeCwd(const std::string& argument);
  void ServeAskf(const std::string& argument);
  bool IsServedName(const std::string& argument) const;
  // A RETR or LIST: state 2 once a data connection is on its way.
  bool BeginDataTransfer(int64_t now);
  // Back to state 1 with the data connection closed and `reply` sent.
  void EndTransfer(std::string_view reply, int64_t now);
  // States 2 to 4.
  void StepAwaitData(int64_t now);
  bool OpenActiveConnection();
  bool TakePassiveConnection();
  bool ActiveConnectionReady(int64_t now);
  void SendListing(int64_t now);
  void StepTransfer(int64_t now);
  bool SetUpBlockRange();
  // True when the block was read and the range is ready to send.
  bool LoadNextBlock(int64_t now);
  // True when the whole range went out.
  bool SendBlockRange(int64_t now, uint32_t* sent_in_step);
  // Control readable or command bytes held: the player wants something.
  bool PlayerInterrupts();

  const uint32_t index_;
  const ZtFtpSessionEnv& env_;
  // Guards assigning and resetting the record; taken by the accept thread
  // (assign) and the session thread (reset). The rest of the record is the
  // session thread's while it is in use and the accept thread's while free.
  KX_Lock lock_;
  std::atomic<bool> inUse_{false};
  bool closeRequested_ = false;
  bool loggedIn_ = false;
  bool userAccepted_ = false;
  bool dataConnected_ = false;
  bool activeMode_ = false;
  bool listingPending_ = false;
  bool blockLoaded_ = false;
  bool waitingForBlock_ = false;
  uint16_t dataPort_ = 0;
  uint16_t activePort_ = 0;
  int32_t commandId_ = kFtpQuit;
  int32_t state_ = kFtpStateNew;
  OwnedSocket control_;
  OwnedSocket data_;  // the passive listening socket until a connection is taken
  uint32_t sendOffset_ = 0;
  uint32_t blockLength_ = 0;
  uint32_t blockIndex_ = 0;
  ZtFtpLineBuffer commands_;
  std::vector<uint8_t> block_;
  int64_t streamPosition_ = 0;  // byte offset in the file
  int64_t lastActivity_ = 0;
  int64_t retrTime_ = 0;
};

// The daemon's five sessions: the accept thread hands connections in, the
// session thread steps every session in turns.
class ZtFtpSessionTable {
 public:
  ZtFtpSessionTable(const ZtFtpSettings& settings, ZtFtpBlockSource& source, const std::atomic<uint8_t>& debug);
  ZtFtpSessionTable(const ZtFtpSessionTable&) = delete;
  ZtFtpSessionTable& operator=(const ZtFtpSessionTable&) = delete;

  // Makes the sessions with their block buffers; false when memory is short.
  bool Allocate();
  // Makes the connection non-blocking with a 512 KB receive buffer; the
  // first free session takes it, and with none free it is shut down and
  // closed at once (false).
  bool Admit(OwnedSocket control, int64_t now);
  // Waits up to `ms` until some session has work.
  void WaitForWork(uint32_t ms) const;
  // One step of every session in use, then the reset of those that close.
  void Pass(int64_t now);
  void ResetAll();
  uint32_t InUseCount() const;
  const ZtFtpSession& Session(uint32_t i) const { return *sessions_[i]; }

 private:
  ZtFtpSessionEnv env_;
  std::vector<std::unique_ptr<ZtFtpSession>> sessions_;
};

}  // namespace ztp2p
