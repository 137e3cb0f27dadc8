// The thread of one download slot: checks the task's link, starts a transfer
// core for the file, asks the port sessions who holds it ("QFND"), asks the
// candidates to serve it ("ASKS", then "STZT" one by one), feeds every
// announced port to the core as a seed, publishes the progress in the slot
// every second, and at the end writes the result into the task list and
// shares the finished file.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "TorvaneP2p/transfer/NimbResolveThreads.h"
#include "TorvaneP2p/transfer/TaskSlotContext.h"
#include "TorvaneP2p/transfer/transfer_helpers.h"

class TorvaneClientState;
class TorvaneTransfers;

class DownloadThread {
 public:
  DownloadThread(TorvaneTransfers& transfers, TaskSlotContext& slot);
  void Run();

 private:
  bool CheckTask();
  // Nimb tasks: the Zt link through the node's command port, and the
  // node's own transfer port as the first seed.
  bool ResolveNimbLink();
  void WaitForDnsWorker(NimbDnsParam& param);
  void AddNodeAsPeer(const std::string& host);
  void AskNodeToServe();
  bool ClientRunsIpv6() const;
  bool MakeCore();
  // The core's storage fault (see TZT2_GetLastFileFault), empty for none.
  std::string FileFault() const;
  // Ends the task at once when the core met a storage fault; true then.
  bool EndedByFileFault();
  void QuerySeeds();
  // Sends the "QFND" line to the port sessions not asked yet; the number
  // sent.
  uint32_t AskPortSessions(uint32_t pacing);
  void MainLoop();
  void AsksPass(int64_t now);
  int SeedingPass();
  bool NoSourceCheck(int64_t now);
  void StztStep(int64_t now);
  void ProgressPasses();
  void PublishFigures();
  void FinishTransfer();
  void End();
  void Fail(const char* text, uint8_t state);
  void Succeed(const char* text);
  bool SleepUnlessStopped(uint32_t ms);
  void SendOnEntry(const KX_SubMsgData& entry, const std::string& line, bool acked);
  std::string ServeLine(int verb) const;
  int64_t Now() const;

  TorvaneTransfers& transfers_;
  TaskSlotContext& slot_;
  TorvaneClientState& state_;
  ZtLinkFields link_;
  bool ipv6_ = false;
  int64_t start_ref_ = 0;    // S
  int64_t last_answer_ = 0;  // L
  int64_t last_request_ = 0; // R
  int stzt_sent_ = 0;        // n
  // The "QFND" line and, by port channel, the session id it was sent to
  // (kNotAsked: none): until the first data, the nodes that log in later
  // are asked too.
  std::string query_line_;
  std::vector<int32_t> asked_sessions_;
  bool had_data_ = false;
  int64_t counted_received_ = 0;
  int64_t counted_sent_ = 0;
};

// A seed announced by an answer in a download slot's queue.
struct AnsweredSeed {
  std::array<uint8_t, 16> address{};
  uint16_t port = 0;
  bool ipv6 = false;
};
class ClientCore;
// With the slot's lock held: frees every answered entry of the queue and
// gives those of the task's address family whose port session the core
// still holds logged in, with its address and its user id.
std::vector<AnsweredSeed> TakeAnsweredSeeds(ClientCore* core, TaskSlotContext& slot, bool ipv6);

// Thread entry of a download slot.
void RunDownloadThread(TorvaneTransfers& transfers, TaskSlotContext& slot);

// Puts a finished download into the share list: its size, name, folder and
// Zt link, as a Zt share.
void ShareFinishedFile(TorvaneClientState& state, const KX_TorvaneUnionTaskClass& task, const std::string& link);
