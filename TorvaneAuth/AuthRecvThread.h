// The receive thread, the only reader of the server's UDP socket: it waits
// for datagrams (up to 800 ms at a time), hands each to the protocol and
// runs the protocol's closing and resend scans between waits.
#pragma once

#include <cstdint>

#include "TorvaneAuth/AuthProtocol.h"
#include "base/EpollSet.h"
#include "platform/threads.h"

class AuthRecvThread {
 public:
  static constexpr int kWaitMs = 800;
  static constexpr size_t kReceiveBytes = 1800;
  // After this many failed waits in a row the thread pauses briefly.
  static constexpr int kFailedWaitsBeforePause = 500;
  static constexpr uint32_t kPauseMs = 5;
  // Datagrams read in one go before the scans get their turn, so that a
  // socket that never runs dry cannot starve them.
  static constexpr int kDatagramsPerRound = 512;

  AuthRecvThread(AuthContext& context, AuthLink& link) : c_(context), protocol_(context, link) {}
  ~AuthRecvThread();
  AuthRecvThread(const AuthRecvThread&) = delete;
  AuthRecvThread& operator=(const AuthRecvThread&) = delete;

  // Starts reading `socket` (kept open by the caller until Join).
  bool Start(SOCKET socket);
  void RequestStop();
  void Join();

 private:
  void Run();
  void ReadDatagrams();

  AuthContext& c_;
  AuthProtocol protocol_;
  SOCKET socket_ = INVALID_SOCKET;
  EpollSet wait_;
  PlatformThread thread_;
};
