// The task thread of a transfer core: a loop over the task engine. It waits
// on its message queue, hands the net thread's "job ended" messages to the
// engine's half passes, samples its CPU times and runs the engine's tick on
// the one-second tick, and ends on the stop message or the stop flag. The
// engine hands jobs back to the net thread with a wake-up datagram to the
// core's own port.
#pragma once

#include "Ztp2p/ZtTaskContext.h"
#include "Ztp2p/ZtThreadState.h"
#include "base/endpoint.h"
#include "platform/compat.h"

namespace ztp2p {

class ZtTaskEngine;
struct ZtNetShared;

// The real surroundings of the task engine: the system clocks and the
// core's socket, from which wake-ups go to the core's own port.
class ZtSocketTaskEnv : public ZtTaskEnv {
 public:
  ZtSocketTaskEnv(SOCKET socket, uint8_t family, uint16_t bound_port, uint16_t wake_key);

  int64_t Seconds() override;
  uint32_t Tick() override;
  void WakeNetThread(uint16_t channel, uint8_t half, uint16_t session_counter) override;

 private:
  SOCKET socket_;
  Endpoint wakeTarget_;
  uint16_t wakeKey_;
};

// Sets the state's active and started flags and runs the loop on the
// calling thread until the stop message or the stop flag; at its end the
// engine takes its stop step and the active flag is cleared. After a step
// that handed a command or reply line to the net thread, and where the net
// thread finds wake-ups slow (`net.wakeNs`), the loop polls its queue a
// while before it sleeps: the line's acknowledgement or answer comes within
// a round trip, sooner than a slow wake-up. It polls the same way on the net
// thread's word that a data job's end is near (kZtMsgEndNear).
void ZtRunTaskLoop(ZtTaskEngine& engine, ZtThreadState& state, const ZtNetShared& net);

// The thread procedure: runs the task thread of the state's core.
int ZtTaskThread(ZtThreadState* state);

}  // namespace ztp2p
