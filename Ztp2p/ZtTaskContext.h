// What the task thread's parts work on and share: the environment (clocks
// and the wake-up that hands a job to the net thread), the settings fixed
// for the run, the records shared with the core and the net thread, and the
// channel steps both halves take (hand a job over, write a line, release
// the channel, give back a claimed block or the hash lock, close a half).
//
// Every call that takes a channel is made with that channel's lock held.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "Ztp2p/KX_ZtDirFile.h"
#include "Ztp2p/KX_ZtIpAddr.h"
#include "Ztp2p/ZtChannel.h"
#include "Ztp2p/ZtNetEngine.h"
#include "Ztp2p/ZtRelaxed.h"
#include "Ztp2p/ZtThreadState.h"
#include "transfer_formats/zt_types.h"

namespace ztp2p {

// Progress codes the task thread writes into its state block.
enum ZtTaskProgress : uint32_t {
  kZtTaskIdle = 0,
  kZtTaskTickMark = 10000,
  kZtTaskTickPort = 20000,
  kZtTaskTickPasv = 30000,
  kZtTaskTickOpen = 40000,
  kZtTaskTickPasses = 50000,
  kZtTaskStop = 80100,
};

// Error code of a session that could not be opened.
inline constexpr int32_t kZtTaskOpenFailed = -1001;

// Every half's message buffer: a block, or a received command or reply.
inline constexpr uint32_t kZtHalfBufferBytes = 524288;

// Phases of a half (ZtChannelHalf::phase).
enum ZtHalfPhase : uint8_t {
  kZtPhaseSent = 0,        // a command or a block is on its way
  kZtPhaseReply = 1,       // requester: the reply is awaited; server: then the next command
  kZtPhaseClose = 88,      // server: close once the reply has gone
  kZtPhaseWait = 100,      // requester: idle; server: the block follows the reply
  kZtPhaseHashList = 101,  // server: the hash list follows the reply
};

// The task thread's surroundings: the system clocks and the core's socket
// in the thread, a simulated clock and link in tests.
class ZtTaskEnv {
 public:
  virtual ~ZtTaskEnv() = default;
  virtual int64_t Seconds() = 0;  // since 1970
  virtual uint32_t Tick() = 0;    // milliseconds, wrapping
  // The wake-up datagram to the net thread: `half` 1 starts the requester
  // half's job, 0 the server half's, kZtWakeHandshakeHalf a new session.
  virtual void WakeNetThread(uint16_t channel, uint8_t half, uint16_t session_counter) = 0;
};

// Values fixed when the task thread starts.
struct ZtTaskSettings {
  bool ipv6 = false;
  uint16_t portCount = 0;
  uint16_t pasvCount = 0;
  uint16_t windowSlots = 18;
  bool udpTransferMode = true;
  uint16_t parallelNumber = 12;
  uint32_t compressionMode = 0;  // KX_ZtDirFile::kCompressMode packs served blocks
  int64_t fileSize = 0;
  ZtHash3 totalHash{};
};

// The records the task thread shares with the core, the net thread and the
// host; each is safe to reach from several threads on its own terms.
struct ZtTaskShared {
  ZtChannel* channels = nullptr;
  uint16_t count = 0;
  KX_ZtDirFile* files = nullptr;
  KX_ZtIpAddr* peers = nullptr;
  ZtThreadState* state = nullptr;        // progress and error codes, kick flag
  const ZtNetShared* net = nullptr;      // the count of established pasv sessions
  std::atomic<uint32_t>* badBlocks = nullptr;
  std::atomic<int64_t>* compressionSaving = nullptr;
  const ZtRelaxed<int64_t>* dataRestartTime = nullptr;  // seconds; the host may change it at any time
};

class ZtTaskContext {
 public:
  ZtTaskContext(ZtTaskEnv& env, const ZtTaskSettings& settings, const ZtTaskShared& shared);
  ZtTaskContext(const ZtTaskContext&) = delete;
  ZtTaskContext& operator=(const ZtTaskContext&) = delete;

  ZtTaskEnv& env;
  const ZtTaskSettings settings;
  const ZtTaskShared shared;
  KX_ZtDirFile& files;
  KX_BlockTaskMgr& blocks;

  ZtChannel& Channel(uint16_t i) { return shared.channels[i]; }
  uint16_t ChannelCount() const { return shared.count; }
  int64_t Now() { return env.Seconds(); }
  void SetProgress(uint32_t code) { shared.state->debugCode = code; }

  // The own side's blocks: counted finished when the manager holds the
  // whole file (seed) or the block itself is finished.
  uint32_t BlockCount() const { return blocks.BlockCount(); }
  bool OwnFinished(uint32_t index);
  uint32_t OwnFinishedCount();
  bool AllOwn();

  // The half's job goes to the net thread.
  void HandOver(ZtChannel& ch, uint16_t i, bool requester);
  // Set by a hand-over of a command or reply line to send or to receive:
  // its acknowledgement, or the line, comes within a round trip.
  bool lineHandedOver = false;
  // Writes a line into the half's buffer as a single message to send (cut
  // to the line limit); false when the half has no buffer.
  static bool PutLine(ZtChannelHalf& h, const std::string& line);
  // A claimed block goes back unfinished, a held hash lock goes back, and
  // the channel is marked for release.
  void Release(ZtChannel& ch, uint16_t i);
  void GiveBackClaim(ZtChannel& ch, uint16_t i);
  void GiveBackHashLock(ZtChannel& ch, uint16_t i);
  // A half whose close was asked for: its buffers go, its job reads as
  // ended with nothing moved, and it counts as closed from now on.
  static void CloseHalf(ZtChannelHalf& h);
  // Gives the half a message buffer of its own, of the one size, when it
  // has none (a larger one that carried a hash list goes); false when
  // memory is short.
  static bool EnsureMessageBuffer(ZtChannelHalf& h);
};

}  // namespace ztp2p
