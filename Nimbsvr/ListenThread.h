// The listen thread: accepts connections on the command port's listen
// sockets (IPv4 and IPv6), lets each through the node's IP guard, and hands
// every admitted one to the command thread, which gives it a session slot.
// A refused connection, or one the command thread has no room for, is shut
// down and closed at once, without a word to the peer.
#pragma once

#include <atomic>
#include <cstdint>

#include "Nimbsvr/NimbThread.h"
#include "base/EpollSet.h"
#include "base/OwnedSocket.h"

class CmdSessionTable;
class MainCmdThread;
class NimbIpGuard;

class ListenThread : public NimbThread {
 public:
  // How long one wait for a connection lasts.
  static constexpr int kWaitMs = 2000;
  // A pause after this many accepted connections in one series.
  static constexpr int kAcceptBurst = 500;
  static constexpr uint32_t kBurstPauseMs = 10;
  static constexpr int kIpv6SendBuffer = 4000;

  ListenThread(CmdSessionTable& sessions, MainCmdThread& commands, NimbIpGuard& guard)
      : sessions_(sessions), commands_(commands), guard_(guard) {}
  ~ListenThread() override { Stop(20); }

  // The listen sockets to serve (either may be INVALID_SOCKET); they stay
  // owned by the caller. False when the wait set could not be made.
  bool Prepare(SOCKET ipv4, SOCKET ipv6);

  int64_t AdmittedIpv4() const { return admitted_ipv4_.load(std::memory_order_relaxed); }
  int64_t AdmittedIpv6() const { return admitted_ipv6_.load(std::memory_order_relaxed); }

 protected:
  void Run() override;
  void Wake() override { waits_.Wake(); }

 private:
  // Accepts until the socket would block or accept fails.
  void AcceptSeries(SOCKET listener, bool ipv6);
  void TakeConnection(OwnedSocket connection, bool ipv6);

  CmdSessionTable& sessions_;
  MainCmdThread& commands_;
  NimbIpGuard& guard_;
  EpollSet waits_;
  SOCKET listeners_[2] = {INVALID_SOCKET, INVALID_SOCKET};
  std::atomic<int64_t> admitted_ipv4_{0};
  std::atomic<int64_t> admitted_ipv6_{0};
};
