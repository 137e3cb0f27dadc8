// The threads of the upload slots: UploadServeThread serves one shared file
// to one asking node with a seeding transfer core and announces its port
// ("RPZT"); AutoShareThread serves the auto-share file in the last upload
// slot for as long as the client runs or until its share time ends.
#pragma once

#include <cstdint>
#include <optional>

#include "TorvaneP2p/transfer/TaskSlotContext.h"
#include "TorvaneP2p/transfer/transfer_helpers.h"

class TorvaneClientState;
class TorvaneTransfers;

class UploadServeThread {
 public:
  UploadServeThread(TorvaneTransfers& transfers, TaskSlotContext& slot);
  void Run();

 private:
  void AnnouncePort();
  void Serve();

  TorvaneTransfers& transfers_;
  TaskSlotContext& slot_;
  TorvaneClientState& state_;
  ZtLinkFields link_;
};

class AutoShareThread {
 public:
  AutoShareThread(TorvaneTransfers& transfers, TaskSlotContext& slot);
  void Run();

 private:
  TorvaneTransfers& transfers_;
  TaskSlotContext& slot_;
  TorvaneClientState& state_;
};

// The checks before a share is served: the file is there, its link splits
// into the share's size and a name of the same hash as the share's.
std::optional<ZtLinkFields> ServableShare(const KX_UResourceClass& share);

// The thread's part in a Jfile request: the overlay core sends the asked
// range over a sending sub-channel of the asker's session until the
// transfer ends or the slot is stopped; then the sub-channel and the slot's
// entry in the table of Jfile sessions are freed.
void ServeJfileUpload(TorvaneTransfers& transfers, TaskSlotContext& slot);

void RunUploadServeThread(TorvaneTransfers& transfers, TaskSlotContext& slot);
void RunAutoShareThread(TorvaneTransfers& transfers, TaskSlotContext& slot);
