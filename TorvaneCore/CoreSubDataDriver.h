// The sub-data layer of Jfile transfers: each bound channel moves the unit its
// Jfile slot armed (a block head or a block's data) over the channel's
// session, stop-and-wait, as packets of at most 1400 bytes. The sending side
// sends a packet, waits for its acknowledgement and resends it 1100, 2000,
// 3200 and then every 4000 ms, until SendTimeout seconds have passed since it
// first went; the receiving side arms for each packet in turn, takes a
// held-back one, and gives up after ReceiveTimeout seconds without a packet.
// A unit that went through (or failed) is reported to its Jfile slot, whose
// thread is told with CoreSingleMsg.
//
// This is the logic of the sub-data thread, driven by CoreSingleMsg (one
// channel now: from the receive threads when a packet or acknowledgement
// came, from the Jfile thread when it armed a unit) and by the daemon's
// CoreAllChangeMsg (every channel, at most once per 400 ms: resends and
// time-outs). Each channel is handled under its lock; what is to be sent is
// built there and sent after the lock is left.
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/compat.h"

class CoreEngine;
struct CoreConfig;
struct CoreSubDataChannel;
struct SubDataActions;

class CoreSubDataDriver {
 public:
  // `state_code` (may be null) gets the side of the channel in hand: 2001
  // sending, 2000 receiving.
  CoreSubDataDriver(CoreEngine& engine, std::atomic<uint32_t>* state_code);

  // One thread message: CoreSingleMsg (lParam a channel index) or
  // CoreAllChangeMsg.
  void Take(uint32_t message, WPARAM wparam, LPARAM lparam);
  // Handles one channel now, on the calling thread. A receive thread that
  // has just taken the acknowledgement of a channel's packet sends the next
  // packet this way instead of waking the sub-data thread for it.
  void HandleNow(int32_t index);

 private:
  void Scan();
  void HandleChannel(int32_t index);
  bool OwnerAlive(const CoreSubDataChannel& channel);
  void StepSending(CoreSubDataChannel& channel, SubDataActions& actions);
  void StepReceiving(CoreSubDataChannel& channel, SubDataActions& actions);
  void SendPacket(CoreSubDataChannel& channel, SubDataActions& actions);
  void ArmForNext(CoreSubDataChannel& channel, SubDataActions& actions);
  void UnitEnded(CoreSubDataChannel& channel, int32_t result, SubDataActions& actions);
  void Close(CoreSubDataChannel& channel, SubDataActions& actions);
  void Carry(const SubDataActions& actions);

  CoreEngine& engine_;
  const CoreConfig& config_;
  std::atomic<uint32_t>* state_code_;
  int64_t now_ = 0;
  uint32_t tick_ = 0;
  bool scanned_ = false;
  uint32_t last_scan_tick_ = 0;
};
