// The net thread of a transfer core: it owns the core's UDP socket for
// reading, waits on it with a 62 ms readiness wait (after a short run of
// polls while datagrams come close together), drains it, hands every
// datagram to the net engine, runs the engine's periodic pass every 121 ms,
// counts the speeds, and posts the one-second tick to the task thread. At
// its end it sends the leave datagrams.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <sys/socket.h>

#include "Ztp2p/ZtNetEngine.h"
#include "Ztp2p/ZtThreadState.h"
#include "Ztp2p/ZtUdpOffload.h"
#include "platform/compat.h"

namespace ztp2p {

class KX_ZtCore2;

// The real surroundings of the engine: the socket, the system clocks and
// the task thread's message queue. Datagrams sent in a batch go out with
// one system call at the flush (or when the batch is full); with segmenting
// on, each run of equal-size datagrams to one peer in it is one message of
// that call, which the kernel cuts back into the same datagrams.
class ZtSocketNetEnv : public ZtNetEnv {
 public:
  // The task thread's id is read at each post: the task thread stores it
  // when it begins, which may be after this thread began.
  ZtSocketNetEnv(SOCKET socket, const ZtRelaxed<uint32_t>* task_thread_id, bool segmenting = false)
      : socket_(socket), taskThread_(task_thread_id), segmenting_(segmenting) {}

  uint32_t Tick() override;
  int64_t Seconds() override;
  int SendTo(const Endpoint& to, std::span<const uint8_t> datagram) override;
  void BeginBatch() override { batching_ = true; }
  void Flush() override;
  void Yield() override;
  void PostTask(uint32_t message, WPARAM wparam, LPARAM lparam) override;
  bool IsLocalAddress(const Endpoint& address) override;
  void ReleaseBlockClaim(uint16_t channel, uint32_t block) override;
  void ReleaseHashLock(uint16_t channel) override;
  // Whether runs still leave as segmented sends (a path that refuses them
  // turns this off for good).
  bool Segmenting() const { return segmenting_; }

  // What a release gives back, and the "address of this machine" test.
  std::function<void(uint16_t, uint32_t)> onReleaseBlock;
  std::function<void(uint16_t)> onReleaseHashLock;
  std::function<bool(const Endpoint&)> isLocal;

 private:
  // Datagrams queued before a flush must send them. The answers to a batch
  // taken from several peers mostly fit whole, so that each peer's answers
  // leave together (ZtGroupByPeer).
  static constexpr size_t kSendBatch = 64;
  static_assert(kSendBatch <= kZtGroupMaxDatagrams);
  struct Outgoing {
    sockaddr_storage to;
    socklen_t toLength;
    uint16_t length;
    uint8_t bytes[kZtMaxDatagramBytes];
  };
  int SendNow(const sockaddr_storage& to, socklen_t length, const uint8_t* bytes, size_t size);
  bool SamePeer(size_t a, size_t b) const;
  // The datagram at `position` of the order a flush sends in.
  Outgoing& Queued(size_t position) { return out_[order_[position]]; }
  size_t ResendRun(msghdr& message, const ZtSendRun& run);
  void SendEach(const ZtSendRun& run, size_t from);

  SOCKET socket_;
  const ZtRelaxed<uint32_t>* taskThread_;
  // Written and read by the net thread only.
  bool segmenting_;
  bool batching_ = false;
  size_t queued_ = 0;
  Outgoing out_[kSendBatch];
  size_t order_[kSendBatch] = {};
};

// Figures the loop keeps up to date for the host.
struct ZtSpeedFigures {
  ZtRelaxed<uint32_t> downloadSpeed{0};  // bytes per second
  ZtRelaxed<uint32_t> uploadSpeed{0};
};

struct ZtNetLoopConfig {
  SOCKET socket = INVALID_SOCKET;
  ZtNetEngine* engine = nullptr;
  ZtThreadState* state = nullptr;
  ZtNetShared* shared = nullptr;
  ZtSpeedFigures* speeds = nullptr;
  ZtNetEnv* env = nullptr;
  uint32_t speedInterval = 1000;  // ms; 0 = no speed counting
  // The thread whose queue stands for the notify window, and the message
  // posted to it after each speed count (both 0: none).
  uint32_t notifyWindow = 0;
  uint32_t notifyMessage = 0;
  // The socket may hand over several datagrams of one flow in one receive
  // (the probe allowed it).
  bool coalescedReceive = false;
};

// The address the task thread sends its wake-ups to: the core's own port on
// the loopback address that "localhost" has in the core's family, else
// 127.0.0.1 or ::1.
Endpoint ZtWakeTarget(uint8_t family, uint16_t bound_port);
// Sends one wake-up datagram from the core's socket; a short send is
// repeated once after a yield.
void ZtSendWakeUp(SOCKET socket, const Endpoint& target, uint16_t wake_key, uint16_t channel,
                  uint8_t half, uint16_t session_counter);

// Runs the loop on the calling thread until the state's stop flag is set.
void ZtRunNetLoop(const ZtNetLoopConfig& config);

// The thread procedure: runs the net thread of the state's core.
int ZtNetThread(ZtThreadState* state);

}  // namespace ztp2p
