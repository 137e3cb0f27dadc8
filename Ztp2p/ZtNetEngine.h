// What the net thread does with each received datagram and on each periodic
// pass, apart from the socket: acceptance and dispatch, the session
// handshake and announcements, the half transfers with their windows,
// resends and time-outs, channel release, and the leave datagrams at the end.
//
// Everything outside (clocks, sending, thread messages, the block and hash
// locks a release gives back, the "is this address mine" test) goes through
// ZtNetEnv, so that tests can run two engines over a simulated link with a
// simulated clock. Every channel is handled under its lock; the engine never
// holds two channel locks at once.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <span>

#include "Ztp2p/KX_ZtIpAddr.h"
#include "Ztp2p/ZtChannel.h"
#include "Ztp2p/ZtHandshake.h"
#include "base/endpoint.h"
#include "Ztp2p/ZtRelaxed.h"
#include "platform/compat.h"

namespace ztp2p {

// Thread message to the task thread: a half's job ended, a session became
// established, or a channel was released (wParam channel, lParam 1 requester
// half, 0 server half).
inline constexpr uint32_t kZtMsgChannelWork = 1104;
// Thread message to the task thread: the one-second tick.
inline constexpr uint32_t kZtMsgTick = 1105;
// Thread message to the task thread: stop.
inline constexpr uint32_t kZtMsgStop = 1124;
// Thread message to the task thread, carrying no work: a half's data job
// (wParam, lParam as for kZtMsgChannelWork) is about to end, so the thread
// may look for that end before it sleeps. Sent only where wake-ups are slow.
inline constexpr uint32_t kZtMsgEndNear = 1106;
// How many bytes a data job has left when its end counts as near: what a
// fast link moves in about one slow wake-up.
inline constexpr uint32_t kZtEndNearBytes = 64 * 1024;

class ZtNetEnv {
 public:
  virtual ~ZtNetEnv() = default;
  virtual uint32_t Tick() = 0;     // milliseconds, wrapping
  virtual int64_t Seconds() = 0;   // since 1970
  // Sends one datagram; the byte count sent, negative on error. Between
  // BeginBatch and Flush an environment may hold datagrams back and send
  // them together at the flush; it then answers the full length here and
  // repeats a short send itself, once, after a yield.
  virtual int SendTo(const Endpoint& to, std::span<const uint8_t> datagram) = 0;
  virtual void BeginBatch() {}
  virtual void Flush() {}
  virtual void Yield() = 0;
  virtual void PostTask(uint32_t message, WPARAM wparam, LPARAM lparam) = 0;
  // Whether the address belongs to this machine.
  virtual bool IsLocalAddress(const Endpoint& address) = 0;
  // A released channel gives back its claimed block (as not finished) and
  // the hash-list lock.
  virtual void ReleaseBlockClaim(uint16_t channel, uint32_t block) = 0;
  virtual void ReleaseHashLock(uint16_t channel) = 0;
};

// The values the engine works with, fixed when the net thread starts.
struct ZtNetSettings {
  uint8_t family = 4;  // 4 or 6
  bool localNetMode = false;
  bool udpTransferMode = true;
  uint16_t parallelNumber = 12;
  uint16_t windowSlots = 18;
  int32_t handshakeTimeout = 40;  // seconds
  int32_t idleTimeout = 48;       // seconds
  uint32_t windowLow = 200;       // milliseconds
  uint32_t windowHigh = 800;
  int32_t resendLimitSetting = 40;
  uint16_t wakeKey = 0;
  uint16_t boundPort = 0;
  uint16_t portCount = 0;
  uint16_t pasvCount = 0;
  uint16_t extCount = 0;
  uint8_t outsideAddress[16] = {};  // IPv4 host order in bytes 0..3 (little-endian), or IPv6
  ZtIdentity identity;
};

// Values shared with the host while the threads run: settings that take
// effect at once, and the byte counters.
struct ZtNetShared {
  ZtRelaxed<int32_t> sendLimit{0};
  ZtRelaxed<int32_t> receiveLimit{0};
  ZtRelaxed<uint8_t> sameAddressExclusion{0};
  std::atomic<int64_t> receivedBytes{0};
  std::atomic<int64_t> sentBytes{0};
  std::atomic<int64_t> lostPackets{0};
  std::atomic<uint32_t> portConnections{0};
  std::atomic<uint32_t> pasvConnections{0};
  // The caller's ZtGlobalCounters (received, sent); null when not given.
  std::atomic<int64_t*> callerReceived{nullptr};
  std::atomic<int64_t*> callerSent{nullptr};
  // The net thread's recent wake-ups, averaged (ZtWaitSpin::WakeNs).
  ZtRelaxed<uint32_t> wakeNs{0};
};

// Debug codes of the net thread.
inline constexpr uint32_t kZtNetDebugDatagram = 10100;
inline constexpr uint32_t kZtNetDebugWakeRequester = 10200;
inline constexpr uint32_t kZtNetDebugWakeServer = 10300;
inline constexpr uint32_t kZtNetDebugPassRequester = 10400;
inline constexpr uint32_t kZtNetDebugPassServer = 10500;

// The resend limit L of a datagram from the resend limit setting.
uint32_t ZtResendLimit(int32_t setting);

// The 12-byte wake-up datagram that the task thread sends to the core's own
// port: half 1 or 0 starts that half's job, 255 sends a new port channel's
// session request.
void ZtBuildWakeDatagram(uint8_t out[kZtHeaderBytes], uint16_t wake_key, uint16_t channel,
                         uint8_t half, uint16_t session_counter);

class ZtNetEngine {
 public:
  ZtNetEngine(ZtNetEnv& env, const ZtNetSettings& settings, ZtNetShared& shared,
              ZtChannel* channels, uint16_t channel_count, KX_ZtIpAddr& peers);

  // One received datagram (8..1412 bytes; others are ignored). The buffer is
  // scrambled back in place.
  void HandleDatagram(std::span<uint8_t> datagram, const Endpoint& from);
  // Handshake repetition, half checks and releases over every channel.
  void PeriodicPass();
  // At the end of the thread: two leave datagrams per established session.
  void SendLeaves();

  // Where the engine writes its progress codes (the thread state's field).
  void SetDebugCodeSink(ZtRelaxed<uint32_t>* sink) { debugCode_ = sink; }
  uint32_t ResendLimit() const { return resendLimit_; }

 private:
  // Dispatch
  bool IsOwnWakeSender(const Endpoint& from) const;
  void HandleWake(const ZtPacketHeader& h);
  void HandleSessionDatagram(const ZtPacketHeader& h, std::span<uint8_t> d,
                             const Endpoint& from);
  void HandleCloseOrLeave(ZtChannel& ch, const ZtPacketHeader& h);
  void NoteForgedClose(ZtChannel& ch, const ZtPacketHeader& h);
  void Release(ZtChannel& ch);
  void PeriodicChannel(ZtChannel& ch);

  // Half transfers
  void StartJob(ZtChannel& ch, bool requester);
  void OnMessage(ZtChannel& ch, ZtChannelHalf& half, const ZtPacketHeader& h,
                 std::span<const uint8_t> d);
  void OnData(ZtChannel& ch, ZtChannelHalf& half, const ZtPacketHeader& h,
              std::span<const uint8_t> d);
  void OnAck(ZtChannel& ch, ZtChannelHalf& half, const ZtPacketHeader& h);
  void OnHeld(ZtChannel& ch, ZtChannelHalf& half, const ZtPacketHeader& h);
  void CheckHalf(ZtChannel& ch, bool requester);
  void FinishJob(ZtChannel& ch, ZtChannelHalf& half);
  void DeliverHeld(ZtChannel& ch, ZtChannelHalf& half);
  bool DeliverSingle(ZtChannel& ch, ZtChannelHalf& half, const uint8_t* datagram, size_t length);
  void HoldDatagram(ZtChannelHalf& half, uint16_t n, std::span<const uint8_t> d);
  void PrepareReceiveSlots(ZtChannelHalf& half, uint16_t n);
  void FreeAckedSlot(ZtChannelHalf& half, ZtPacketSlot& slot);
  void RefillWindow(ZtChannel& ch, ZtChannelHalf& half);
  bool SendRateAllows(ZtChannelHalf& half);
  void BuildDataIntoSlot(ZtChannel& ch, ZtChannelHalf& half, ZtPacketSlot& slot);
  void ResendSlot(ZtChannel& ch, ZtPacketSlot& slot);
  void SendAck(ZtChannel& ch, bool requester, uint16_t seq);
  void SendHeld(ZtChannel& ch, bool requester, uint16_t seq, uint8_t check);
  void CountSent(ZtChannel& ch, ZtChannelHalf& half, uint32_t bytes);
  void CountReceived(ZtChannel& ch, ZtChannelHalf& half, uint32_t bytes);

  // Handshake and announcements
  void HandleHandshake(const ZtPacketHeader& h, std::span<uint8_t> d, const Endpoint& from);
  void OnRequest(const ZtPacketHeader& h, std::string_view text, const Endpoint& from);
  void AdmitRequest(const ZtPacketHeader& h, const ZtSessionRequest& r, const Endpoint& from);
  bool ExistingSessionAbsorbs(const ZtPacketHeader& h, const ZtSessionRequest& r,
                              const Endpoint& from);
  // The liveness probe of an established session (ZtLivenessProbe).
  void SendProbe(ZtChannel& ch);
  void NoteProbeAnswer(ZtChannel& ch, const ZtPacketHeader& h);
  // On the periodic pass: repeats the probe, or ends a silent session; true
  // when the channel was released.
  bool CheckProbe(ZtChannel& ch);
  void TakeWaitingRequest(uint16_t index);
  bool AcceptOnFreeChannel(const ZtPacketHeader& h, const ZtSessionRequest& r,
                           const Endpoint& from, std::string_view* refusal);
  void OnOk(ZtChannel& ch, const ZtPacketHeader& h, std::string_view text,
            const Endpoint& from);
  bool OnSucc(ZtChannel& ch, const ZtPacketHeader& h, const Endpoint& from);
  void OnRefusal(ZtChannel& ch, const ZtPacketHeader& h, const Endpoint& from);
  void SendRefusal(const ZtPacketHeader& h, const ZtSessionRequest& r, std::string_view text,
                   const Endpoint& to);
  void SendRequest(ZtChannel& ch);
  void RepeatHandshake(ZtChannel& ch);
  void BecomeEstablished(ZtChannel& ch);
  void AnnounceToOthers(uint16_t source);
  void HandleAnnounce(ZtChannel& ch, const ZtPacketHeader& h, std::span<uint8_t> d,
                      const Endpoint& from, Endpoint* offered);
  void SendHandshakeText(ZtChannel* store_in, const Endpoint& to, uint8_t marker,
                         uint8_t half, uint16_t sequence, uint16_t channel_index, uint8_t flag,
                         uint16_t session_counter, std::string_view text);

  // Common
  void Send(const Endpoint& to, std::span<const uint8_t> datagram);
  uint8_t MarkerOf(const ZtChannel& ch) const;
  void FillHeader(const ZtChannel& ch, uint8_t* out, uint8_t type, bool requester, uint16_t seq,
                  uint8_t payload_check, uint8_t flag) const;
  void PostWork(const ZtChannel& ch, bool requester);
  // Tells the task thread, once per data job, when the job's end is near.
  void HintEndNear(const ZtChannel& ch, ZtChannelHalf& half);
  void SetDebug(uint32_t code);
  bool IsOwnNode(const uint64_t id[2]) const;

  ZtNetEnv& env_;
  const ZtNetSettings& settings_;
  ZtNetShared& shared_;
  ZtChannel* channels_;
  uint16_t count_;
  KX_ZtIpAddr& peers_;
  uint32_t resendLimit_;
  ZtRelaxed<uint32_t>* debugCode_ = nullptr;
  // Establishment announcements are sent after the channel's lock is given
  // back (the engine never holds two channel locks).
  int32_t pendingAnnounce_ = -1;
  // Per channel: the request from a probed session's peer, taken when the
  // peer stays silent and forgotten when it answers.
  struct WaitingRequest {
    bool set = false;
    ZtPacketHeader header;
    ZtSessionRequest request;
    Endpoint from;
  };
  std::unique_ptr<WaitingRequest[]> waiting_;
};

}  // namespace ztp2p
