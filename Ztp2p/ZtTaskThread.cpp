#include "Ztp2p/ZtTaskThread.h"

#include <sched.h>

#include "Ztp2p/KX_ZtCore2.h"
#include "Ztp2p/ZtNetEngine.h"
#include "Ztp2p/ZtNetThread.h"
#include "Ztp2p/ZtTaskEngine.h"
#include "Ztp2p/ZtWaitSpin.h"
#include "platform/clock.h"
#include "platform/thread_messages.h"

namespace ztp2p {

ZtSocketTaskEnv::ZtSocketTaskEnv(SOCKET socket, uint8_t family, uint16_t bound_port, uint16_t wake_key)
    : socket_(socket), wakeTarget_(ZtWakeTarget(family, bound_port)), wakeKey_(wake_key) {}

int64_t ZtSocketTaskEnv::Seconds() { return GetTimeOfDay(); }

uint32_t ZtSocketTaskEnv::Tick() { return GetTickCount(); }

void ZtSocketTaskEnv::WakeNetThread(uint16_t channel, uint8_t half, uint16_t session_counter) {
  ZtSendWakeUp(socket_, wakeTarget_, wakeKey_, channel, half, session_counter);
}

namespace {

// How long the loop polls for the answer to a line it handed over, or for
// the end of a data job that the net thread says is near.
constexpr uint64_t kAnswerPollNs = 150'000;

// Polls the queue, yielding between polls so that the net thread gets the
// CPU where both share one, until a message is there or the time is up.
void PollForMessage(const ZtThreadState& state) {
  const uint64_t until = ZtMonotonicNs() + kAnswerPollNs;
  while (!PeekMessage(nullptr, false) && !state.stop && ZtMonotonicNs() < until) sched_yield();
}

}  // namespace

void ZtRunTaskLoop(ZtTaskEngine& engine, ZtThreadState& state, const ZtNetShared& net) {
  EnsureMessageQueue();
  state.active = 1;
  state.started = 1;
  while (!state.stop) {
    state.debugCode = kZtTaskIdle;
    state.lastTick = GetTickCount();
    if (engine.TakeLineHandedOver() && ZtWaitSpin::WakeUpsSlow(net.wakeNs)) PollForMessage(state);
    MSG m;
    const bool got = GetMessage(&m);
    if (state.stop) break;
    if (!got) continue;  // a quit message does not end the loop
    if (m.message == kZtMsgStop) {
      state.debugCode = kZtTaskStop;
      break;
    }
    if (m.message == kZtMsgTick) {
      ZtSampleThreadTimes(state);
      engine.OnTick();
    } else if (m.message == kZtMsgChannelWork && m.wParam <= UINT16_MAX) {
      engine.OnChannelWork(static_cast<uint16_t>(m.wParam), m.lParam != 0);
    } else if (m.message == kZtMsgEndNear) {
      PollForMessage(state);
    }
  }
  engine.OnStop();
  state.active = 0;
}

int ZtTaskThread(ZtThreadState* state) {
  if (!state || !state->core) return 0;
  state->core->RunTaskThread(*state);
  return 0;
}

}  // namespace ztp2p
