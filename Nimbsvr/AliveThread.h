// The alive thread: the only reader of the node's UDP alive sockets (IPv4 and
// IPv6, on the command port's number). It drains each socket as datagrams
// come, hands every one to the alive service and sends the answer, if any,
// back on the socket it came from.
#pragma once

#include <atomic>
#include <cstdint>

#include "Nimbsvr/AliveService.h"
#include "Nimbsvr/NimbThread.h"
#include "base/EpollSet.h"
#include "platform/compat.h"

class AliveThread : public NimbThread {
 public:
  // The longest wait before the stop flag is looked at again.
  static constexpr int kWaitMs = 2000;
  // Datagrams are read up to this size; anything longer is no probe.
  static constexpr size_t kDatagramBytes = 200;
  // Datagrams taken from one socket per wake-up.
  static constexpr int kBurstIpv4 = 10000;
  static constexpr int kBurstIpv6 = 4096;
  // After this many failed waits, or bad datagrams, in a row the thread
  // gives the processor away.
  static constexpr int kFailuresInRow = 5000;
  static constexpr uint32_t kFailurePauseMs = 2;

  AliveThread() = default;
  ~AliveThread() override { Stop(20); }

  // The tables the answers come from; set before Start.
  void SetEnvironment(const AliveEnvironment& environment) { service_ = AliveService(environment); }
  // The sockets to read (either may be INVALID_SOCKET); they stay owned by
  // the caller. False when the wait set could not be made.
  bool Prepare(SOCKET ipv4, SOCKET ipv6);

  // Written by the thread, read by the status figures.
  int64_t Ipv4Datagrams() const { return ipv4_datagrams_.load(std::memory_order_relaxed); }
  int64_t Ipv6Datagrams() const { return ipv6_datagrams_.load(std::memory_order_relaxed); }
  int64_t AnswersSent() const { return answers_.load(std::memory_order_relaxed); }
  int64_t BadDatagrams() const { return bad_.load(std::memory_order_relaxed); }

 protected:
  void Run() override;
  void Wake() override { waits_.Wake(); }

 private:
  void ReadDatagrams(SOCKET s);
  void HandleDatagram(SOCKET s, const uint8_t* data, size_t size, const sockaddr_storage& from, socklen_t length);

  EpollSet waits_;
  SOCKET ipv4_ = INVALID_SOCKET;
  AliveService service_;  // this thread only, once started
  int bad_in_row_ = 0;    // this thread only
  std::atomic<int64_t> ipv4_datagrams_{0};
  std::atomic<int64_t> ipv6_datagrams_{0};
  std::atomic<int64_t> answers_{0};
  std::atomic<int64_t> bad_{0};
};
