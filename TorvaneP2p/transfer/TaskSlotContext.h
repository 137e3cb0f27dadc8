// One transfer slot: the record that one download or upload thread owns
// while it runs, and that the scheduler, the message thread and the window
// read and write under the slot's lock.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "TorvaneP2p/data/client_records.h"
#include "peer_commands/peer_commands.h"
#include "Ztp2p/include/ztp2p_owned.h"
#include "base/KX_Lock.h"
#include "platform/threads.h"

// Progress stages of a slot, as the task list shows them.
enum SlotStage : int32_t {
  kStageIdle = 0,
  kStageResolving = 1,
  kStageMakingCore = 2,
  kStageQuerying = 3,
  kStageWaiting = 4,
  kStageAsking = 5,
  kStageStztSent = 6,
  kStageTransferring = 7,
};

// Entries of a running download's answer queue.
inline constexpr int32_t kDownloadQueueEntries = 500;
// The pending record's used byte after the node asked with "STZT" refused.
inline constexpr uint8_t kPendingRefused = 0xFF;
inline constexpr uint16_t kPendingStztOutstanding = 100;
inline constexpr size_t kExtraSeeds = 6;
// A seed port below this marks a free extra-seed entry.
inline constexpr uint16_t kFirstSeedPort = 1024;

// Upload slot modes (the task copy's type).
inline constexpr uint8_t kUploadZt = 0;
inline constexpr uint8_t kUploadJfile = 1;

struct ExtraSeed {
  std::array<uint8_t, 16> address{};  // IPv4 in the core's host-order form in the first 4 bytes
  uint16_t port = 0;
  uint8_t ipv6 = 0;
};

struct TaskSlotContext {
  // Flags and figures that pollers read without the lock; the slot's thread
  // writes the figures, the stop operations and commands set `stop`.
  std::atomic<uint8_t> running{0};
  std::atomic<uint8_t> stop{0};
  std::atomic<uint8_t> accepting{0};
  std::atomic<uint8_t> busy{0};
  std::atomic<uint16_t> port{0};
  std::atomic<int32_t> stage{kStageIdle};
  std::atomic<int32_t> result{0};
  std::atomic<float> speed{0};
  std::atomic<float> percent{0};
  std::atomic<int32_t> seeds{0};
  std::atomic<int32_t> channels{0};
  std::atomic<int64_t> uploaded{0};
  std::atomic<int64_t> downloaded{0};
  std::atomic<int64_t> lost{0};
  std::atomic<int64_t> start_time{0};

  // The rest is guarded by `lock`, except what the scheduler writes into a
  // free slot under the task list's lock before its thread starts.
  int32_t asker_slot = 0;
  int32_t buffer_size = 0;
  int32_t slot_number = 0;
  uint32_t thread_id = 0;
  uint32_t request_id = 0;
  int32_t queue_size = 0;
  uint64_t serial = 0;
  std::array<ExtraSeed, kExtraSeeds> extra_seeds{};
  KX_TorvaneUnionTaskClass task;
  // Never larger than `queue_size` entries.
  std::vector<KX_SubMsgData> answers;
  KX_UResourceClass share;
  KX_SubMsgData pending;
  // A Jfile upload: how its sending sub-channel meets the asker's, and the
  // request's ninth and tenth fields (kept, not acted on).
  JfileSendParams jfile;
  uint32_t jfile_value9 = 0;
  uint32_t jfile_value10 = 0;
  OwnedTransferCore core;

  // Guards the fields above that are not atomic, the answer queue, the
  // pending record, the extra seeds and the transfer core's handle. Taken by
  // the slot's thread, the message thread (answers, requests), the window
  // thread (commands, scheduler) for short steps; never held while waiting.
  KX_Lock lock;
  // The slot's thread; joined before the slot is assigned again and when the
  // slots are freed (window thread and message thread, never together: the
  // message thread only starts upload slots, the window thread downloads).
  PlatformThread thread;

  bool Free() const { return busy.load() == 0 && running.load() == 0; }
  // The used part of the answer queue.
  size_t QueueLimit() const {
    return std::min(answers.size(), static_cast<size_t>(queue_size < 0 ? 0 : queue_size));
  }
};
