// The task thread of a transfer core: it serves the peers' session commands
// on every channel's server half, drives each requester half through the
// swip / hash-list / bitmap / read conversation that fetches the missing
// blocks, verifies and writes arriving blocks, lets idle requesters wait,
// frees closed channels and opens new sessions to peers of the peer table.
// It learns of finished transfers from the net thread's messages and hands
// new ones over with a wake-up datagram to the core's own port.
#pragma once

#include "Ztp2p/ZtThreadState.h"

namespace ztp2p {

// Progress codes the thread writes into its state block.
enum ZtTaskProgress : uint32_t {
  kZtTaskIdle = 0,
  kZtTaskTickMark = 10000,
  kZtTaskTickPort = 20000,
  kZtTaskTickPasv = 30000,
  kZtTaskTickOpen = 40000,
  kZtTaskTickPasses = 50000,
  kZtTaskServerPass = 60000,
  kZtTaskServerLocked = 60002,
  kZtTaskServerEstablished = 61110,
  kZtTaskServerVerb = 60401,
  kZtTaskRequesterPass = 70000,
  kZtTaskRequesterLocked = 70002,
  kZtTaskStop = 80100,
};

// Error code of a session that could not be opened.
inline constexpr int32_t kZtTaskOpenFailed = -1001;

// The thread procedure; runs until the stop message or the stop flag.
int ZtTaskThread(ZtThreadState* state);

}  // namespace ztp2p
