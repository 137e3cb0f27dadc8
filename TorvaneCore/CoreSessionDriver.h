// The opening side of every session (connect, login, keep-alives), the
// sending and resending of the queued reliable packets of both sides, every
// session time-out, and the release of slots: the logic of the command
// thread, the only thread that releases a slot. It is driven by CoreSingleMsg
// (one slot now) and by the daemon's CoreAllChangeMsg (a scan of all slots,
// at most one per 800 ms; between scans, the slots whose probe runs).
//
// Each slot is decided on under its lock; what is to be sent is built there
// and sent after the lock has been left.
#pragma once

#include <cstdint>
#include <span>

#include "platform/compat.h"

class CoreEngine;
struct CoreConfig;
struct CoreHeader;
struct CoreOutgoing;
struct CorePasvChannel;
struct CorePortChannel;
struct SlotActions;

class CoreSessionDriver {
 public:
  explicit CoreSessionDriver(CoreEngine& engine);

  // One thread message: CoreSingleMsg (wParam 1 a port slot, 0 a pasv slot;
  // lParam its index) or CoreAllChangeMsg. `loop_word` is the calling
  // thread's loop counter, mixed into new session keys.
  void Take(uint32_t message, WPARAM wparam, LPARAM lparam, uint32_t loop_word);
  // At the end every logged-in session is told, once, without an answer.
  void CloseLoggedInSessions();

 private:
  // False when the last scan was too recent.
  bool Scan();
  void StepProbes();
  void HandlePort(int32_t index, bool time_scan);
  void StepPort(CorePortChannel& slot, int32_t index, bool time_scan, SlotActions& actions);
  void LoggedInPort(CorePortChannel& slot, int32_t index, bool time_scan, SlotActions& actions);
  void LoggingIn(CorePortChannel& slot, int32_t index, SlotActions& actions);
  void Connecting(CorePortChannel& slot, int32_t index, SlotActions& actions);
  void PrepareConnect(CorePortChannel& slot, int32_t index);
  bool StepTimedOut(CorePortChannel& slot, SlotActions& actions);
  using AddStepPacket = void (CoreSessionDriver::*)(SlotActions&, CorePortChannel&, int32_t);
  void SendStep(CorePortChannel& slot, int32_t index, SlotActions& actions, AddStepPacket add);
  void ResendStep(CorePortChannel& slot, int32_t index, SlotActions& actions, AddStepPacket add);
  bool ResendDue(uint32_t& send_tick, uint32_t count);
  void AddConnect(SlotActions& actions, CorePortChannel& slot, int32_t index);
  void AddLogin(SlotActions& actions, CorePortChannel& slot, int32_t index);
  void ReleasePort(CorePortChannel& slot, int32_t index, SlotActions& actions);

  void HandlePasv(int32_t index, bool time_scan);
  void StepPasv(CorePasvChannel& slot, int32_t index, bool time_scan, SlotActions& actions);
  void ReleasePasv(CorePasvChannel& slot, int32_t index, SlotActions& actions);

  template <typename Slot>
  void Release(Slot& slot, int32_t index, SlotActions& actions);
  template <typename Slot>
  void RunProbe(Slot& slot, int32_t index, SlotActions& actions);
  template <typename Slot>
  void RunReliable(Slot& slot, int32_t index, SlotActions& actions);
  template <typename Slot>
  void FirstReliableSend(Slot& slot, int32_t index, SlotActions& actions);
  template <typename Slot>
  void AddReliable(SlotActions& actions, Slot& slot, int32_t index);
  template <typename Slot>
  void AddCommand(SlotActions& actions, Slot& slot, int32_t index, uint8_t command, uint16_t a, uint16_t b,
                  uint16_t c);
  template <typename Slot>
  void AddPacket(SlotActions& actions, Slot& slot, const CoreHeader& header,
                 std::span<const uint8_t> payload = {});
  template <typename Slot>
  void CloseIfLoggedIn(Slot& slot, int32_t index);
  void Send(const CoreOutgoing& out);
  void Carry(const SlotActions& actions, bool port, int32_t index);
  void MarkPeerRefused(int32_t peer, bool refused);
  void MarkPeerJoined(int32_t peer);

  CoreEngine& engine_;
  const CoreConfig& config_;
  int64_t now_ = 0;
  uint32_t tick_ = 0;
  uint32_t loop_word_ = 0;
  bool scanned_ = false;
  uint32_t last_scan_tick_ = 0;
  int64_t last_time_scan_ = 0;
};
