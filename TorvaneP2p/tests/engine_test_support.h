// A client state with a fake core and the message thread's handler, for the
// engine's tests without a network: lines are queued as received packets,
// drained, and what the engine sent is read back from the fake core.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "TorvaneP2p/data/TorvaneClientState.h"
#include "TorvaneP2p/engine/PeerLineHandler.h"
#include "TorvaneP2p/tests/fake_client_core.h"
#include "TorvaneP2p/tests/test_support.h"

namespace client_test {

// The engine's clock in these tests, set by hand.
struct ManualClock {
  static uint32_t tick;
  static int64_t seconds;
  static uint32_t Tick() { return tick; }
  static int64_t Seconds() { return seconds; }
};

// The Zt link of a made-up file (hash words from the name's length).
std::string MadeUpZtLink(const std::string& name, int64_t size);

class EngineWorld {
 public:
  EngineWorld();
  ~EngineWorld();

  // A share with a made-up Zt link (or the given link).
  void AddShare(const std::string& name, int64_t size, uint8_t type = kShareTypeZt, const std::string& link = "");
  // A logged-in session on each side at `index`.
  FakeSession& LoggedIn(int32_t index, uint8_t is_port, uint32_t ipv4 = 0x0A000002);
  // Queues the line on the session and drains.
  void Feed(const std::string& line, int32_t index, uint8_t is_port, uint8_t packet_type = kCorePacketData);
  // The lines queued for the log, moved into the log list.
  std::vector<std::string> LogLines();
  // The texts the engine sent since the last call.
  std::vector<FakeSend> TakeSends();

  QueueSink sink;
  TempFolder folder;
  TorvaneClientState state{sink, folder.Path()};
  FakeClientCore core;
  std::unique_ptr<PeerLineHandler> handler;
};

}  // namespace client_test
