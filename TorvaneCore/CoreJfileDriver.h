// The Jfile layer: each used Jfile slot moves one byte range of one file over
// its sub-data channel. The sending side cuts the range into blocks and hands
// each as two units, a 32-byte block head and then the block's data,
// scrambled with the transfer's key; it keeps to the slot's speed limit. The
// receiving side checks each head (marker, check byte, transfer id, block
// number, length) and each block (check value and sum of the plain data),
// writes the block into the host's file name with ".jf$" added, and syncs it
// before the bytes count as done. An end head closes the range. Any failure
// finishes the transfer; the slot then waits for the host's free call, which
// releases it and its channel.
//
// This is the logic of the Jfile thread, driven by CoreSingleMsg (one slot
// now: from the sub-data thread when a unit ended, from itself between
// blocks, from the host's open and free calls) and by the daemon's
// CoreAllChangeMsg (every slot, at most once per 500 ms: the speed limit's
// waits, the host's free calls, silent channels). Only this thread works on a
// slot once it is open, so the slot's plain fields need no lock; its channel
// is entered under the channel's lock, never together with another lock.
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/compat.h"

class CoreEngine;
struct CoreConfig;
struct CoreJfileSubChannel;

class CoreJfileDriver {
 public:
  // `state_code` (may be null) gets 2001 while a slot is in hand.
  CoreJfileDriver(CoreEngine& engine, std::atomic<uint32_t>* state_code);

  // One thread message: CoreSingleMsg (lParam a slot index) or
  // CoreAllChangeMsg.
  void Take(uint32_t message, WPARAM wparam, LPARAM lparam);

 private:
  enum class UnitState { kPending, kDone, kFailed };

  void Scan();
  void HandleSlot(int32_t index);
  void Release(CoreJfileSubChannel& slot);
  void Open(CoreJfileSubChannel& slot, int32_t index);
  bool OpenFile(CoreJfileSubChannel& slot);
  void HeadPhase(CoreJfileSubChannel& slot, int32_t index);
  void TakeHead(CoreJfileSubChannel& slot, int32_t index);
  void DataPhase(CoreJfileSubChannel& slot, int32_t index);
  bool WriteBlock(CoreJfileSubChannel& slot);
  void NextBlock(CoreJfileSubChannel& slot, int32_t index);
  void SendNextBlock(CoreJfileSubChannel& slot, int32_t index);
  UnitState AwaitUnit(CoreJfileSubChannel& slot);
  bool Arm(CoreJfileSubChannel& slot, int32_t index, uint32_t offset, uint32_t length);
  bool SpeedAllows(const CoreJfileSubChannel& slot) const;
  void Finish(CoreJfileSubChannel& slot);
  void PostSelf(int32_t index);

  CoreEngine& engine_;
  const CoreConfig& config_;
  std::atomic<uint32_t>* state_code_;
  int64_t now_ = 0;
  uint32_t tick_ = 0;
  bool scanned_ = false;
  uint32_t last_scan_tick_ = 0;
};
