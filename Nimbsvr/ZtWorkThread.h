// A transfer work thread: it owns one ZtWorkSlot. Handed a served file
// (thread message 1142 after the command thread set the slot's file task),
// it checks the file, its hash file and its hashes, starts one seeding
// transfer core for it and publishes the core's UDP port in the slot; it
// keeps the core running until the core's task thread ends, the slot is
// told to stop its task or to exit, or the file is no longer served, then
// frees the core and waits for the next file. Message 1143 (or the exit
// request) ends the thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

#include "Nimbsvr/NimbFileTask.h"
#include "Nimbsvr/PeerTransferQueue.h"
#include "Ztp2p/include/ztp2p.h"
#include "platform/threads.h"

struct NimbConfig;
struct ServedFile;
struct ZtWorkSlot;
class NimbFileTable;


// What the work threads are handed.
struct WorkThreadEnvironment {
  NimbFileTable* files = nullptr;
  const NimbConfig* config = nullptr;
  // May a transfer core start now? (Free memory; null: always.)
  std::function<bool()> memory_ok;
  // Called when a slot's core runs or its task ended, so that sessions
  // waiting for it are answered at once. May be null.
  std::function<void()> changed;
  // Tells an overlay peer that waits for this file the port of the core
  // that now seeds it. May be null.
  std::function<void(const PeerTransferRequest&, const ServedFile&, uint16_t port)> answer_peer;
  // The command port serves the family other than Cmd_ip_protocol too: each
  // file is seeded by a second core in that family.
  bool serve_other_family = false;
};

// The channel counts of an administrator's start (AVOD) after their clamps.
struct SpecialChannels {
  uint16_t port = 0;
  uint16_t pasv = 0;
  uint16_t ext = 0;
  uint16_t memory_mb = 0;
};
// Port above 120 becomes 100; pasv above 156 becomes 156, below 4 becomes
// 8, and at most port it becomes port + 3; ext is held within 2..18; when
// the three exceed 254 together they become port 0, pasv 150, ext 18.
// Memory above 256 MB becomes `default_memory_mb`.
SpecialChannels ClampSpecialChannels(uint16_t port, uint16_t pasv, uint16_t ext, uint16_t memory_mb,
                                     uint16_t default_memory_mb);

class ZtWorkThread {
 public:
  static constexpr size_t kStackBytes = 512 * 1024;
  // How often a serving thread looks at its core, its stop flags and its file.
  static constexpr uint32_t kServeCheckMs = 1000;

  ZtWorkThread() = default;
  ~ZtWorkThread() { Join(); }
  ZtWorkThread(const ZtWorkThread&) = delete;
  ZtWorkThread& operator=(const ZtWorkThread&) = delete;

  // Set before the first start.
  void Bind(ZtWorkSlot* slot, const WorkThreadEnvironment* environment) {
    slot_ = slot;
    environment_ = environment;
  }
  // Starts the thread on its slot (an ended thread is joined first). False
  // when the thread could not be made.
  bool Start();
  // Waits for the thread to end; its slot must have been told to exit.
  void Join();

 private:
  void Run();
  void ServeTask();
  // The served file of the slot's task when the file and its hash file pass
  // every check (each failure logged); null otherwise.
  std::shared_ptr<const ServedFile> CheckServedFile(int32_t file_task);
  // The channel counts of this task (an administrator's special values,
  // clamped, or the defaults); the special values are used up.
  SpecialChannels TakeChannels();
  bool ConfigureCore(ZtCoreHandle* core, const ServedFile& file, int32_t file_task, const SpecialChannels& channels,
                     bool ipv6);
  // Starts the second core of the task, in the family other than the
  // node's own; a core that does not start is logged and left out.
  void StartOtherCore(const ServedFile& file, int32_t file_task, const SpecialChannels& channels);
  // Keeps the running core until it ends or the task must stop.
  void WhileServing(const ServedFile& file, int32_t file_task);
  // Back to idle: the core (if any) stopped and freed, no task.
  void ResetSlot();

  ZtWorkSlot* slot_ = nullptr;
  const WorkThreadEnvironment* environment_ = nullptr;
  PlatformThread thread_;
};
