// The state block of each of a transfer core's two threads. The thread
// itself sets the active and started flags; the stop sequence raises the
// stop flag; the host reads the progress figures while the thread runs.
#pragma once

#include <atomic>
#include <cstdint>

#include "Ztp2p/ZtRelaxed.h"
#include "platform/compat.h"

namespace ztp2p {

class KX_ZtCore2;

struct ZtThreadState {
  // The flags order what was written before them (a thread that sees
  // `started` also sees what its thread set up first).
  std::atomic<uint8_t> active{0};
  std::atomic<uint8_t> stop{0};
  std::atomic<uint8_t> started{0};
  std::atomic<uint8_t> kick{0};  // task thread only: a seed was added
  SOCKET socket = INVALID_SOCKET;
  ZtRelaxed<uint32_t> threadId{0};
  ZtRelaxed<uint32_t> lastTick{0};
  ZtRelaxed<uint32_t> debugCode{0};
  ZtRelaxed<int32_t> errorCode{0};  // task thread only
  ZtRelaxed<uint64_t> kernelTime{0};  // 100 ns units
  ZtRelaxed<uint64_t> userTime{0};
  KX_ZtCore2* core = nullptr;

  // Back to the state before a start (the core pointer stays).
  void Reset() {
    active = 0;
    stop = 0;
    started = 0;
    kick = 0;
    socket = INVALID_SOCKET;
    threadId = 0;
    lastTick = 0;
    debugCode = 0;
    errorCode = 0;
    kernelTime = 0;
    userTime = 0;
  }
};

// Samples the calling thread's kernel and user CPU times into the state.
void ZtSampleThreadTimes(ZtThreadState& state);

}  // namespace ztp2p
