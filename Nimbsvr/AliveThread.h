// The alive thread: the only reader of the node's UDP alive sockets (IPv4 and
// IPv6, on the command port's number). It takes every datagram as it comes
// and counts it in its record; probes are not answered yet.
#pragma once

#include "Nimbsvr/NimbThread.h"
#include "base/EpollSet.h"
#include "platform/compat.h"

class AliveThread : public NimbThread {
 public:
  static constexpr int kWaitMs = 1000;
  static constexpr size_t kDatagramBytes = 2048;

  AliveThread() = default;
  ~AliveThread() override { Stop(20); }

  // The sockets to read (either may be INVALID_SOCKET); they stay owned by
  // the caller. False when the wait set could not be made.
  bool Prepare(SOCKET ipv4, SOCKET ipv6);

 protected:
  void Run() override;
  void Wake() override { waits_.Wake(); }

 private:
  void ReadDatagrams(SOCKET s);

  EpollSet waits_;
};
